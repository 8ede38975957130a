#include "bench/systems.h"

#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bench
{

Launch::~Launch()
{
    if (watch >= 0)
        close(watch);
}

size_t Launch::ready() const
{
    size_t n = 0;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return 0;
    while (dirent *e = readdir(d)) {
        if (std::string(e->d_name).rfind("ready.", 0) == 0)
            n++;
    }
    closedir(d);
    return n;
}

bool Launch::wait_ready(size_t n, double seconds)
{
    return out.wait_for([&] { return ready() >= n; }, seconds, watch);
}

bool Launch::file_exists(const std::string &name) const
{
    struct stat st;
    return stat((dir + "/" + name).c_str(), &st) == 0;
}

namespace
{

constexpr double kStartSeconds = 15;

std::string resolve(const std::string &prog)
{
    if (prog.find('/') == std::string::npos) {
        const char *path = std::getenv("PATH");
        std::string p = path != nullptr ? path : "/usr/bin:/bin";
        size_t at = 0;
        while (at <= p.size()) {
            size_t colon = p.find(':', at);
            std::string dir =
                p.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
            std::string cand = (dir.empty() ? "." : dir) + "/" + prog;
            if (access(cand.c_str(), X_OK) == 0)
                return resolve(cand);
            if (colon == std::string::npos)
                break;
            at = colon + 1;
        }
        return "";
    }
    char buf[PATH_MAX];
    if (realpath(prog.c_str(), buf) == nullptr)
        return "";
    return buf;
}

std::vector<std::string> with(std::vector<std::string> env, const std::string &kv)
{
    std::string key = kv.substr(0, kv.find('=') + 1);
    for (auto &e : env) {
        if (e.rfind(key, 0) == 0) {
            e = kv;
            return env;
        }
    }
    env.push_back(kv);
    return env;
}

std::string env_value(const std::vector<std::string> &env, const std::string &key)
{
    for (const auto &e : env) {
        if (e.rfind(key + "=", 0) == 0)
            return e.substr(key.size() + 1);
    }
    return "";
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Runs a control command of a system, again a few times if the system was not
// ready to take it yet.
bool control(Context &ctx, Launch &l, const std::vector<std::string> &argv,
             const std::vector<std::string> &env, std::string *err)
{
    std::string log = ctx.base + "/control.log";
    for (int attempt = 0; attempt < 5; attempt++) {
        int st = run_command(argv, env, log, 10);
        if (st == 0)
            return true;
        // Give the system a moment (and keep its screen read) before trying again.
        l.out.pump_for(0.1 * (attempt + 1));
    }
    *err = argv[0] + " " + argv[argv.size() > 3 ? 3 : 1] + " failed (see " + log + ")";
    return false;
}

// twik: the session program is reached through a telnet stand-in first on PATH.
class Twik : public System
{
  public:
    explicit Twik(const std::string &path) : System("twik", resolve(path)) {}
    bool start(Context &ctx, Launch &l, const std::vector<std::string> &prog) override
    {
        std::string args;
        for (size_t i = 1; i < prog.size(); i++)
            args += (i > 1 ? " " : "") + prog[i];
        auto env = with(ctx.env, "PATH=" + ctx.standin_dir + ":" + env_value(ctx.env, "PATH"));
        env = with(env, "TWIK_BENCH_HELPER=" + prog[0]);
        env = with(env, "TWIK_BENCH_ARGS=" + args);
        if (exe.empty() || !l.out.spawn({exe}, env)) {
            last_error = "cannot start twik";
            return false;
        }
        if (!l.out.wait_for([&] { return l.out.count(kPrompt) >= 1; }, kStartSeconds)) {
            last_error = "no prompt from twik";
            return false;
        }
        if (!l.out.type("r1\n") || !l.wait_ready(1, kStartSeconds)) {
            last_error = "r1 did not start a session";
            return false;
        }
        return true;
    }
    bool add_session(Context &, Launch &l, const std::vector<std::string> &, int k) override
    {
        if (!to_prompt(l))
            return false;
        if (!l.out.type("r1\n") || !l.wait_ready(static_cast<size_t>(k), kStartSeconds)) {
            last_error = "r1 did not start session " + std::to_string(k);
            return false;
        }
        return true;
    }
    bool focus_first(Context &, Launch &l) override
    {
        return to_prompt(l) && l.out.type("0\n");
    }
    bool quit(Context &, Launch &l) override
    {
        return l.out.type("\x10", 1, 2);
    }

  private:
    static constexpr const char *kPrompt = "TWIK> ";
    bool to_prompt(Launch &l)
    {
        size_t before = l.out.count(kPrompt);
        if (!l.out.type("\x18", 1) ||
            !l.out.wait_for([&] { return l.out.count(kPrompt) > before; }, kStartSeconds)) {
            last_error = "Ctrl+X brought no prompt";
            return false;
        }
        return true;
    }
};

class Tmux : public System
{
  public:
    Tmux() : System("tmux", resolve("tmux")) {}
    bool start(Context &ctx, Launch &l, const std::vector<std::string> &prog) override
    {
        l.handle = "bench" + std::to_string(getpid()) + "-" + std::to_string(l.id);
        l.env = with(ctx.env, "TMUX_TMPDIR=" + ctx.base);
        auto argv = concat(
            {exe, "-L", l.handle, "-f", "/dev/null", "new-session", "-x", "80", "-y", "24"}, prog);
        if (exe.empty() || !l.out.spawn(argv, l.env) || !l.wait_ready(1, kStartSeconds)) {
            last_error = "tmux did not start its session";
            return false;
        }
        return true;
    }
    bool add_session(Context &ctx, Launch &l, const std::vector<std::string> &prog, int k) override
    {
        auto argv = concat({exe, "-L", l.handle, "-f", "/dev/null", "new-window", "-d"}, prog);
        if (!control(ctx, l, argv, l.env, &last_error))
            return false;
        if (!l.wait_ready(static_cast<size_t>(k), kStartSeconds)) {
            last_error = "tmux window " + std::to_string(k) + " did not start";
            return false;
        }
        return true;
    }
    bool focus_first(Context &, Launch &) override
    {
        return true; // new-window -d left the first window current
    }
    bool quit(Context &ctx, Launch &l) override
    {
        std::string err;
        return control(ctx, l, {exe, "-L", l.handle, "kill-server"}, l.env, &err);
    }
};

class Screen : public System
{
  public:
    Screen() : System("screen", resolve("screen")) {}
    bool start(Context &ctx, Launch &l, const std::vector<std::string> &prog) override
    {
        l.handle = "bench" + std::to_string(getpid()) + "-" + std::to_string(l.id);
        std::string dir = ctx.base + "/screens";
        mkdir(dir.c_str(), 0700);
        chmod(dir.c_str(), 0700);
        l.env = with(ctx.env, "SCREENDIR=" + dir);
        l.env = with(l.env, "SCREENRC=/dev/null");
        l.env = with(l.env, "SYSSCREENRC=/dev/null");
        auto argv = concat({exe, "-q", "-S", l.handle}, prog);
        if (exe.empty() || !l.out.spawn(argv, l.env) || !l.wait_ready(1, kStartSeconds)) {
            last_error = "screen did not start its session";
            return false;
        }
        return true;
    }
    bool add_session(Context &ctx, Launch &l, const std::vector<std::string> &prog, int k) override
    {
        if (!control(ctx, l, concat({exe, "-S", l.handle, "-X", "screen"}, prog), l.env,
                     &last_error))
            return false;
        if (!l.wait_ready(static_cast<size_t>(k), kStartSeconds)) {
            last_error = "screen window " + std::to_string(k) + " did not start";
            return false;
        }
        return true;
    }
    bool focus_first(Context &ctx, Launch &l) override
    {
        return control(ctx, l, {exe, "-S", l.handle, "-X", "select", "0"}, l.env, &last_error);
    }
    bool quit(Context &ctx, Launch &l) override
    {
        std::string err;
        return control(ctx, l, {exe, "-S", l.handle, "-X", "quit"}, l.env, &err);
    }
};

// dtach: one master per session; the first is attached to the outer terminal,
// the others run detached.
class Dtach : public System
{
  public:
    Dtach() : System("dtach", resolve("dtach")) {}
    bool start(Context &ctx, Launch &l, const std::vector<std::string> &prog) override
    {
        auto argv = concat({exe, "-c", l.dir + "/s1", "-E", "-r", "none", "-z"}, prog);
        if (exe.empty() || !l.out.spawn(argv, ctx.env) || !l.wait_ready(1, kStartSeconds)) {
            last_error = "dtach did not start its session";
            return false;
        }
        return true;
    }
    bool add_session(Context &ctx, Launch &l, const std::vector<std::string> &prog, int k) override
    {
        auto argv = concat({exe, "-n", l.dir + "/s" + std::to_string(k), "-E", "-z"}, prog);
        if (!control(ctx, l, argv, ctx.env, &last_error))
            return false;
        if (!l.wait_ready(static_cast<size_t>(k), kStartSeconds)) {
            last_error = "dtach session " + std::to_string(k) + " did not start";
            return false;
        }
        return true;
    }
    bool focus_first(Context &, Launch &) override
    {
        return true;
    }
    bool quit(Context &, Launch &) override
    {
        return false; // no key ends dtach (-E): its sessions end when their programs do
    }
};

// The session program straight on the outer terminal: the baseline.
class Direct : public System
{
  public:
    Direct() : System("direct", "") {}
    bool start(Context &ctx, Launch &l, const std::vector<std::string> &prog) override
    {
        if (!l.out.spawn(prog, ctx.env) || !l.wait_ready(1, kStartSeconds)) {
            last_error = "the program did not start";
            return false;
        }
        return true;
    }
    bool add_session(Context &, Launch &, const std::vector<std::string> &, int) override
    {
        return false;
    }
    bool focus_first(Context &, Launch &) override
    {
        return true;
    }
    bool quit(Context &, Launch &) override
    {
        return false;
    }
    bool multi() const override
    {
        return false;
    }
};

} // namespace

std::unique_ptr<System> make_system(const std::string &name, const std::string &twik_path)
{
    if (name == "twik")
        return std::make_unique<Twik>(twik_path);
    if (name == "tmux")
        return std::make_unique<Tmux>();
    if (name == "screen")
        return std::make_unique<Screen>();
    if (name == "dtach")
        return std::make_unique<Dtach>();
    if (name == "direct")
        return std::make_unique<Direct>();
    return nullptr;
}

} // namespace bench
