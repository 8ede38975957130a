#include "bench/systems.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <sstream>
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

} // namespace

bool System::start_hidden(Context &ctx, Launch &l, const std::vector<std::string> &shown,
                          const std::vector<std::string> &hidden, int n)
{
    if (!multi()) {
        last_error = name + " has a single session";
        return false;
    }
    if (!start(ctx, l, shown))
        return false;
    for (int k = 2; k <= n + 1; k++) {
        if (!add_session(ctx, l, hidden, k))
            return false;
    }
    return n == 0 || focus_first(ctx, l);
}

bool System::start_each(Context &, Launch &, const std::vector<std::vector<std::string>> &,
                        const std::function<bool(int)> &)
{
    last_error = name + " cannot start a session for each of several programs here";
    return false;
}

bool System::keys_to_all(Context &, Launch &, bool)
{
    last_error = name + " has no way to send what is typed to every session";
    return false;
}

bool System::record_shown(Context &, Launch &, const std::string &)
{
    last_error = name + " keeps no record of a session";
    return false;
}

namespace
{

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

// The session program's words after its path, as the stand-in passes them on.
std::string program_args(const std::vector<std::string> &prog)
{
    std::string args;
    for (size_t i = 1; i < prog.size(); i++)
        args += (i > 1 ? " " : "") + prog[i];
    return args;
}

// twik: the session program is reached through a telnet stand-in first on
// PATH. name tells two builds apart ("twik", "twik-before").
class Twik : public System
{
  public:
    Twik(const std::string &name, const std::string &path) : System(name, resolve(path)) {}
    bool start(Context &ctx, Launch &l, const std::vector<std::string> &prog) override
    {
        return spawn(ctx, l, prog, {}) && start_session(l, 1, 1);
    }
    // r0 .. r(n-1) run hidden, each left with Ctrl+X; rn, started last, is
    // shown. The stand-in finds a hidden session's program by its port.
    bool start_hidden(Context &ctx, Launch &l, const std::vector<std::string> &shown,
                      const std::vector<std::string> &hidden, int n) override
    {
        if (n > 9) {
            last_error = "twik has ten slots: at most nine hidden sessions beside the shown one";
            return false;
        }
        std::vector<std::string> extra;
        for (int k = 0; k < n; k++)
            extra.push_back("TWIK_BENCH_ARGS_" + std::to_string(2000 + k) + "=" +
                            program_args(hidden));
        if (!spawn(ctx, l, shown, extra))
            return false;
        for (int k = 0; k < n; k++) {
            if (!start_session(l, k, k + 1) || !to_prompt(l))
                return false;
        }
        return start_session(l, n, n + 1);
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
    // Session k runs progs[k] and is started with rk (the stand-in finds its
    // program by its port, 200k); the prompt comes between them with Ctrl+X.
    bool start_each(Context &ctx, Launch &l, const std::vector<std::vector<std::string>> &progs,
                    const std::function<bool(int)> &ready) override
    {
        if (progs.empty() || progs.size() > 10) {
            last_error = "twik has ten slots";
            return false;
        }
        std::vector<std::string> extra;
        for (size_t k = 0; k < progs.size(); k++)
            extra.push_back("TWIK_BENCH_ARGS_" + std::to_string(2000 + k) + "=" +
                            program_args(progs[k]));
        if (!spawn(ctx, l, progs[0], extra))
            return false;
        for (int k = 0; k < static_cast<int>(progs.size()); k++) {
            if ((k > 0 && !to_prompt(l)) || !start_session(l, k, k + 1) || !ready(k))
                return false;
        }
        return true;
    }
    // "all" at the prompt; Ctrl+X ends it. The screen stays on the current session.
    bool keys_to_all(Context &, Launch &l, bool on) override
    {
        if (!on)
            return to_prompt(l);
        if (!to_prompt(l) || !lists_command(l, "all"))
            return false;
        if (!l.out.type("all\n"))
            return false;
        l.out.wait_quiet(200, 2);
        return true;
    }
    bool types_to_all() const override
    {
        return true;
    }
    // "log D FILE" at the prompt, then the session again with "D": the
    // launch's only session, whatever port start() gave it, is in the
    // first free slot, kSlot.
    bool record_shown(Context &, Launch &l, const std::string &file) override
    {
        if (!to_prompt(l))
            return false;
        if (!file.empty()) {
            if (!lists_command(l, "log") ||
                !l.out.type("log " + std::to_string(kSlot) + " " + file + "\n"))
                return false;
            l.out.wait_quiet(200, 2);
        }
        return l.out.type(std::to_string(kSlot) + "\n");
    }
    bool quit(Context &, Launch &l) override
    {
        return l.out.type("\x10", 1, 2);
    }

  private:
    static constexpr const char *kPrompt = "TWIK> ";
    static constexpr int kSlot = 0;
    // At the prompt: whether help lists the command word (a line of its
    // text begins with it). A build without it would take the word as the
    // start of a line and leave it there for what is typed next.
    bool lists_command(Launch &l, const std::string &word)
    {
        l.out.text.clear();
        if (!l.out.type("help\n") ||
            !l.out.wait_for([&] { return l.out.count(kPrompt) >= 1; }, kStartSeconds)) {
            last_error = "help brought no prompt";
            return false;
        }
        std::istringstream lines(l.out.text);
        for (std::string line; std::getline(lines, line);) {
            const size_t at = line.find_first_not_of(' ');
            if (at != std::string::npos && line.compare(at, word.size(), word) == 0 &&
                (line.size() == at + word.size() ||
                 !std::isalnum(static_cast<unsigned char>(line[at + word.size()]))))
                return true;
        }
        last_error = name + "'s help lists no \"" + word + "\" command";
        return false;
    }
    bool spawn(Context &ctx, Launch &l, const std::vector<std::string> &prog,
               const std::vector<std::string> &extra)
    {
        auto env = with(ctx.env, "PATH=" + ctx.standin_dir + ":" + env_value(ctx.env, "PATH"));
        env = with(env, "TWIK_BENCH_HELPER=" + prog[0]);
        env = with(env, "TWIK_BENCH_ARGS=" + program_args(prog));
        for (const auto &kv : extra)
            env = with(env, kv);
        if (exe.empty() || !l.out.spawn({exe}, env)) {
            last_error = "cannot start " + name;
            return false;
        }
        if (!l.out.wait_for([&] { return l.out.count(kPrompt) >= 1; }, kStartSeconds)) {
            last_error = "no prompt from " + name;
            return false;
        }
        return true;
    }
    // Types rD at the prompt; true once the k-th session program has announced itself.
    bool start_session(Launch &l, int digit, int k)
    {
        std::string cmd = "r" + std::to_string(digit);
        if (!l.out.type(cmd + "\n") || !l.wait_ready(static_cast<size_t>(k), kStartSeconds)) {
            last_error = cmd + " did not start session " + std::to_string(k);
            return false;
        }
        return true;
    }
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
    // One window: a pane for each program, the newest one active (it takes
    // the keys), laid out tiled after each split.
    bool start_each(Context &ctx, Launch &l, const std::vector<std::vector<std::string>> &progs,
                    const std::function<bool(int)> &ready) override
    {
        if (progs.empty() || !start(ctx, l, progs[0]) || !ready(0))
            return false;
        for (size_t k = 1; k < progs.size(); k++) {
            const std::vector<std::string> cmd = {exe, "-L", l.handle, "-f", "/dev/null"};
            if (!control(ctx, l, concat(concat(cmd, {"split-window"}), progs[k]), l.env,
                         &last_error) ||
                !control(ctx, l, concat(cmd, {"select-layout", "tiled"}), l.env, &last_error))
                return false;
            if (!l.wait_ready(k + 1, kStartSeconds)) {
                last_error = "tmux pane " + std::to_string(k + 1) + " did not start";
                return false;
            }
            if (!ready(static_cast<int>(k)))
                return false;
        }
        return true;
    }
    // synchronize-panes: what is typed goes to every pane of the window.
    bool keys_to_all(Context &ctx, Launch &l, bool on) override
    {
        return control(ctx, l,
                       {exe, "-L", l.handle, "-f", "/dev/null", "set-window-option",
                        "synchronize-panes", on ? "on" : "off"},
                       l.env, &last_error);
    }
    bool types_to_all() const override
    {
        return true;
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
    explicit Direct(const std::string &name = "direct") : System(name, "") {}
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

// The baselines of hidden sessions: the shown session straight on the outer
// terminal, each hidden one on a terminal of its own. "no reader": its master
// is open but never read, so that its writer blocks once the terminal's buffer
// is full. "bare reader": script(1) reads it and throws the output away, the
// least any reader can do: what reading a flood costs the machine by itself.
class NoReader : public Direct
{
  public:
    NoReader(const char *name, bool bare) : Direct(name), bare_(bare) {}
    bool start_hidden(Context &ctx, Launch &l, const std::vector<std::string> &shown,
                      const std::vector<std::string> &hidden, int n) override
    {
        for (int k = 0; k < n; k++) {
            auto t = std::make_unique<Outer>();
            if (!t->open(80, 24) || !t->spawn(bare_ ? under_script(hidden) : hidden, ctx.env)) {
                last_error = "no terminal for a hidden session";
                return false;
            }
            l.unread.push_back(std::move(t));
            if (!l.wait_ready(static_cast<size_t>(k + 1), kStartSeconds)) {
                last_error = "hidden session " + std::to_string(k + 1) + " did not start";
                return false;
            }
        }
        if (!l.out.spawn(shown, ctx.env) ||
            !l.wait_ready(static_cast<size_t>(n + 1), kStartSeconds)) {
            last_error = "the shown program did not start";
            return false;
        }
        return true;
    }

  private:
    // The program on a terminal of script's, whose output script copies to
    // /dev/null. (The arguments are the driver's own: paths and numbers.)
    static std::vector<std::string> under_script(const std::vector<std::string> &argv)
    {
        std::string command;
        for (const auto &a : argv)
            command += (command.empty() ? "'" : " '") + a + "'";
        return {"/bin/sh", "-c", "exec script -q -c \"$1\" /dev/null >/dev/null", "sh", command};
    }
    bool bare_;
};

} // namespace

std::unique_ptr<System> make_system(const std::string &name, const std::string &twik_path,
                                    const std::string &twik_before_path)
{
    if (name == "twik")
        return std::make_unique<Twik>("twik", twik_path);
    if (name == "twik-before" && !twik_before_path.empty())
        return std::make_unique<Twik>("twik-before", twik_before_path);
    if (name == "no reader")
        return std::make_unique<NoReader>("no reader", false);
    if (name == "bare reader")
        return std::make_unique<NoReader>("bare reader", true);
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
