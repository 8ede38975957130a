// twik-bench: measures twik against tmux, screen, dtach and the bare terminal,
// each driven from an outer pseudo-terminal of 80x24 as a user's terminal
// would drive it. Runs are interleaved (A B C D E, A B C D E, ...) so that
// drift of the machine falls on every system alike. Prints one table of
// medians with their ratios to the bare terminal and to tmux, and writes it
// as markdown (and the medians as a data file for a plot).
//
// The same program also plays the session programs: "twik-bench
// echo|gen|count|telnet".
#include "bench/bench.h"
#include "bench/systems.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

using namespace bench;

namespace
{

std::atomic<bool> g_interrupted{false};

void on_signal(int)
{
    g_interrupted = true;
}

struct Config {
    int runs = 5;
    int idle_runs = 3;
    int slow_runs = 3;
    int router_runs = 3;
    int keys = 300;
    int warm_keys = 20;
    int out_mib = 32;
    int slow_mib = 4;
    int paste_kib = 1024;
    double idle_seconds = 3;
    // The router console of the router paste: twik-lab's intake rate and time per line.
    int console_rate = 3000;
    int line_time_ms = 5;
    bool quick = false;
    std::vector<std::string> systems = {"twik", "tmux", "screen", "dtach", "direct"};
    std::set<std::string> tests = {"idle", "latency", "throughput", "slow", "paste", "router"};
    std::string twik;
    std::string lab;    // twik-lab
    std::string telnet; // the real telnet client
    std::string out_md;
    std::string data_tsv;
    std::string twik_rev;
    std::string command;
    // Filled in by the run, for the report.
    std::string load_before, load_after;
    double elapsed_s = 0;
};

std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> v;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, sep)) {
        if (!item.empty())
            v.push_back(item);
    }
    return v;
}

void usage()
{
    std::fprintf(stderr,
                 "usage: twik-bench [--quick] [--runs N] [--idle-runs N] [--slow-runs N]\n"
                 "                  [--router-runs N] [--systems twik,tmux,screen,dtach,direct]\n"
                 "                  [--tests idle,latency,throughput,slow,paste,router]\n"
                 "                  [--keys N] [--output-mib N] [--slow-mib N] [--paste-kib N]\n"
                 "                  [--console-rate BYTES_PER_S] [--line-time MS]\n"
                 "                  [--idle-seconds S] [--twik PATH] [--lab PATH]\n"
                 "                  [--telnet PATH] [--out FILE.md] [--data FILE.tsv]\n"
                 "                  [--twik-rev TEXT] [--command TEXT]\n");
}

bool parse_args(int argc, char **argv, Config *c)
{
    // --quick first, so that explicit numbers given with it still win.
    for (int i = 1; i < argc; i++) {
        if (std::string(argv[i]) == "--quick") {
            c->quick = true;
            c->runs = 1;
            c->idle_runs = 1;
            c->slow_runs = 1;
            c->router_runs = 1;
            c->keys = 100;
            c->warm_keys = 10;
            c->out_mib = 8;
            c->slow_mib = 2;
            c->paste_kib = 256;
            c->idle_seconds = 1;
        }
    }
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--quick")
            continue;
        if (a == "-h" || a == "--help") {
            usage();
            std::exit(0);
        }
        if (i + 1 >= argc) {
            usage();
            return false;
        }
        std::string v = argv[++i];
        if (a == "--runs")
            c->runs = std::atoi(v.c_str());
        else if (a == "--idle-runs")
            c->idle_runs = std::atoi(v.c_str());
        else if (a == "--slow-runs")
            c->slow_runs = std::atoi(v.c_str());
        else if (a == "--router-runs")
            c->router_runs = std::atoi(v.c_str());
        else if (a == "--console-rate")
            c->console_rate = std::atoi(v.c_str());
        else if (a == "--line-time")
            c->line_time_ms = std::atoi(v.c_str());
        else if (a == "--systems")
            c->systems = split(v, ',');
        else if (a == "--tests") {
            auto t = split(v, ',');
            c->tests = std::set<std::string>(t.begin(), t.end());
        } else if (a == "--keys")
            c->keys = std::atoi(v.c_str());
        else if (a == "--output-mib")
            c->out_mib = std::atoi(v.c_str());
        else if (a == "--slow-mib")
            c->slow_mib = std::atoi(v.c_str());
        else if (a == "--paste-kib")
            c->paste_kib = std::atoi(v.c_str());
        else if (a == "--idle-seconds")
            c->idle_seconds = std::atof(v.c_str());
        else if (a == "--twik")
            c->twik = v;
        else if (a == "--lab")
            c->lab = v;
        else if (a == "--telnet")
            c->telnet = v;
        else if (a == "--out")
            c->out_md = v;
        else if (a == "--data")
            c->data_tsv = v;
        else if (a == "--twik-rev")
            c->twik_rev = v;
        else if (a == "--command")
            c->command = v;
        else {
            usage();
            return false;
        }
    }
    if (c->runs < 1 || c->keys < 1 || c->out_mib < 1 || c->slow_mib < 1 || c->paste_kib < 1 ||
        c->idle_seconds <= 0 || c->router_runs < 1 || c->console_rate < 1 || c->line_time_ms < 0) {
        usage();
        return false;
    }
    return true;
}

std::string self_path()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return "";
    buf[n] = 0;
    return buf;
}

// ---------------------------------------------------------------- results

struct Integrity {
    int runs = 0;
    uint64_t lost_max = 0; // lines (output) or bytes (paste) missing or damaged, worst run
    uint64_t total = 0;
    bool all_exact = true;
    std::string error;
    void add(uint64_t lost, uint64_t of, bool exact, const std::string &err)
    {
        runs++;
        lost_max = std::max(lost_max, lost);
        total = of;
        if (!exact) {
            all_exact = false;
            if (error.empty())
                error = err;
        }
    }
};

struct Results {
    std::map<std::string, std::map<std::string, std::vector<double>>> values;
    std::map<std::string, std::map<std::string, Integrity>> integrity;
    std::vector<std::string> problems;
    std::map<std::string, std::map<std::string, int>> failed; // runs that could not measure
    int failures(const std::string &metric, const std::string &sys) const
    {
        auto m = failed.find(metric);
        if (m == failed.end() || m->second.count(sys) == 0)
            return 0;
        return m->second.at(sys);
    }
    void add(const std::string &metric, const std::string &sys, double v)
    {
        values[metric][sys].push_back(v);
    }
    bool has(const std::string &metric, const std::string &sys) const
    {
        auto m = values.find(metric);
        return m != values.end() && m->second.count(sys) > 0 && !m->second.at(sys).empty();
    }
    double worst(const std::string &metric, const std::string &sys) const
    {
        if (!has(metric, sys))
            return NAN;
        const auto &v = values.at(metric).at(sys);
        return *std::max_element(v.begin(), v.end());
    }
    double median(const std::string &metric, const std::string &sys) const
    {
        if (!has(metric, sys))
            return NAN;
        std::vector<double> v = values.at(metric).at(sys);
        std::sort(v.begin(), v.end());
        size_t n = v.size();
        return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
};

double percentile(std::vector<double> v, double q)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    size_t k = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
    return v[std::min(v.size() - 1, k == 0 ? 0 : k - 1)];
}

// Reads every terminal for this long (the shared idle window).
void pump_all(size_t n, const std::function<Outer &(size_t)> &at, double seconds)
{
    uint64_t deadline = now_ns() + static_cast<uint64_t>(seconds * 1e9);
    std::vector<pollfd> pfds(n);
    for (;;) {
        uint64_t t = now_ns();
        if (t >= deadline || g_interrupted)
            return;
        for (size_t i = 0; i < n; i++)
            pfds[i] = {at(i).master, POLLIN, 0};
        int r = poll(pfds.data(), n, static_cast<int>((deadline - t) / 1000000));
        if (r < 0 && errno != EINTR)
            return;
        bool gone = false;
        for (size_t i = 0; i < n && r > 0; i++) {
            if (pfds[i].revents != 0 && !at(i).pump(0))
                gone = true;
        }
        if (gone) { // a hung-up terminal stays readable: do not spin on it
            timespec ts = {0, 10000000};
            nanosleep(&ts, nullptr);
        }
    }
}

// ---------------------------------------------------------------- the router lab

// The configuration as pasted: every line ended by a CR, as a terminal sends Enter.
std::string router_paste_text(const std::vector<std::string> &config)
{
    std::string text;
    for (const auto &line : config)
        text += line + "\r";
    return text;
}

// The time the console itself needs to take the text in: its bytes at the
// console's rate, and the time it spends on each line.
double intake_seconds(const Config &cfg, size_t bytes, size_t lines)
{
    return static_cast<double>(bytes) / cfg.console_rate +
           static_cast<double>(lines) * cfg.line_time_ms / 1e3;
}

// twik-lab serving one router console, R0, on a free port, with its log (the
// bytes the console kept) and its counters (stderr) in a directory of its own.
struct RouterLab {
    pid_t pid = -1;
    int port = 0;
    std::string dir;
    std::string log() const
    {
        return dir + "/R0.log";
    }
    std::string err() const
    {
        return dir + "/lab.err";
    }
    std::string out() const
    {
        return dir + "/lab.out";
    }
};

// Whether a listening socket could take port on 127.0.0.1 (as twik-lab's does).
bool port_free(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

std::string file_text(const std::string &path, uint64_t from = 0)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return "";
    f.seekg(static_cast<std::streamoff>(from));
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

uint64_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Starts the lab on a port of 21000..28999 that nothing listens on (never the
// lab ports 2000..2009 a user may have taken), trying others when it cannot
// listen. Its stdin is /dev/null, its stdout and stderr files in lab.dir.
bool start_lab(const Config &cfg, RouterLab &lab, int seq, std::string *err)
{
    for (int attempt = 0; attempt < 8; attempt++) {
        const int port = 21000 + (getpid() * 131 + seq * 17 + attempt * 1009) % 8000;
        if (!port_free(port))
            continue;
        std::vector<std::string> argv = {cfg.lab,
                                         "--base-port",
                                         std::to_string(port),
                                         "--count",
                                         "1",
                                         "--console-rate",
                                         std::to_string(cfg.console_rate),
                                         "--line-time",
                                         std::to_string(cfg.line_time_ms),
                                         "--log",
                                         lab.dir + "/%r.log"};
        std::vector<char *> av;
        for (auto &a : argv)
            av.push_back(a.data());
        av.push_back(nullptr);
        unlink(lab.out().c_str());
        pid_t p = fork();
        if (p < 0)
            break;
        if (p == 0) {
            int in = open("/dev/null", O_RDONLY);
            int out = open(lab.out().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int er = open(lab.err().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0 || er < 0)
                _exit(127);
            dup2(in, 0);
            dup2(out, 1);
            dup2(er, 2);
            signal(SIGPIPE, SIG_DFL);
            execv(av[0], av.data());
            _exit(127);
        }
        // It announces itself on stdout once it listens; it exits when it cannot.
        const uint64_t deadline = now_ns() + 5000000000ull;
        bool up = false, gone = false;
        while (!up && !gone && now_ns() < deadline) {
            up = file_text(lab.out()).find("listening") != std::string::npos;
            gone = !up && reap(p);
            if (!up && !gone) {
                timespec ts = {0, 10000000};
                nanosleep(&ts, nullptr);
            }
        }
        if (up) {
            lab.pid = p;
            lab.port = port;
            return true;
        }
        if (!gone) {
            kill(p, SIGKILL);
            while (!reap(p)) {
                timespec ts = {0, 5000000};
                nanosleep(&ts, nullptr);
            }
        }
        std::string said = file_text(lab.err());
        said = said.substr(0, said.find('\n'));
        *err = cfg.lab + (gone ? " exited" : " did not listen within 5 s") + " (port " +
               std::to_string(port) + ")" + (said.empty() ? "" : ": " + said);
    }
    if (err->empty())
        *err = "no free port for twik-lab";
    return false;
}

// Ends the lab (TERM: it writes its counters and exits) and collects it.
void stop_lab(RouterLab &lab)
{
    if (lab.pid <= 0)
        return;
    if (!reap(lab.pid)) {
        kill(lab.pid, SIGTERM);
        const uint64_t deadline = now_ns() + 3000000000ull;
        while (!reap(lab.pid) && now_ns() < deadline) {
            timespec ts = {0, 5000000};
            nanosleep(&ts, nullptr);
        }
        if (!reap(lab.pid)) {
            kill(lab.pid, SIGKILL);
            while (!reap(lab.pid)) {
                timespec ts = {0, 5000000};
                nanosleep(&ts, nullptr);
            }
        }
    }
    lab.pid = -1;
}

// The counters twik-lab wrote for R0's connection ("R0: bytes received N,
// bytes dropped D, lines received M", one line per connection when it closes
// or the lab stops); should there be more than one, the one that saw most.
bool lab_counters(const RouterLab &lab, unsigned long long *received, unsigned long long *dropped,
                  unsigned long long *lines)
{
    std::istringstream in(file_text(lab.err()));
    std::string line;
    bool found = false;
    while (std::getline(in, line)) {
        unsigned long long r, d, m;
        if (std::sscanf(line.c_str(),
                        "R0: bytes received %llu, bytes dropped %llu, lines received %llu", &r, &d,
                        &m) == 3 &&
            (!found || r > *received)) {
            *received = r;
            *dropped = d;
            *lines = m;
            found = true;
        }
    }
    return found;
}

// What the console kept, against the configuration: a line is intact when its
// text and its line end arrived, byte for byte. Lines are matched in order
// (the "!" lines repeat); a line that matches none is damaged.
struct ConfigCheck {
    uint32_t intact = 0;
    uint32_t damaged = 0;
    std::string first_damaged;
};

ConfigCheck check_config(const std::string &kept, const std::vector<std::string> &config)
{
    ConfigCheck c;
    size_t next = 0;
    std::string cur;
    auto finish = [&] {
        for (size_t j = next; j < config.size(); j++) {
            if (config[j] == cur) {
                c.intact++;
                next = j + 1;
                return;
            }
        }
        c.damaged++;
        if (c.first_damaged.empty())
            c.first_damaged = cur.substr(0, 80);
    };
    for (char ch : kept) {
        // A telnet client sends Enter as CR NUL or CR LF: the CR ends the line.
        if (ch == '\n' || ch == '\0')
            continue;
        if (ch == '\r') {
            finish();
            cur.clear();
        } else {
            cur.push_back(ch);
        }
    }
    if (!cur.empty()) { // the last line's end never came
        c.damaged++;
        if (c.first_damaged.empty())
            c.first_damaged = cur.substr(0, 80);
    }
    return c;
}

// ---------------------------------------------------------------- the bench

class Bench
{
  public:
    Bench(Config cfg, Context ctx) : cfg_(std::move(cfg)), ctx_(std::move(ctx)) {}
    void run();
    const Results &results() const
    {
        return res_;
    }
    const std::vector<std::unique_ptr<System>> &systems() const
    {
        return systems_;
    }
    bool add_systems();

  private:
    bool launch(System &sys, Launch &l, const std::vector<std::string> &prog_args, int sessions);
    void quit(System &sys, Launch &l);
    void teardown(System &sys, Launch &l);
    bool echo_sync(Launch &l);
    bool probe(Launch &l);
    // Notes a measurement that could not be made; metric names the table row
    // (and goal) it leaves a run short of.
    void problem(const System &sys, const std::string &metric, const std::string &what,
                 const std::string &why);
    void note_rss(System &sys, Launch &l);

    void echo_round(int run);
    void output_phase(System &sys, bool slow);
    void paste_phase(System &sys);
    void router_phase(System &sys);
    bool router_sync(Launch &l);

    Config cfg_;
    Context ctx_;
    Results res_;
    std::vector<std::unique_ptr<System>> systems_;
    std::map<std::string, double> rss_run_; // peak RSS of the current run, 1 session
    int labs_ = 0;                          // router labs started so far
};

bool Bench::add_systems()
{
    for (const auto &name : cfg_.systems) {
        auto s = make_system(name, cfg_.twik);
        if (!s) {
            std::fprintf(stderr, "twik-bench: unknown system %s\n", name.c_str());
            return false;
        }
        if (name != "direct" && s->exe.empty()) {
            std::fprintf(stderr, "twik-bench: %s not found\n", name.c_str());
            return false;
        }
        systems_.push_back(std::move(s));
    }
    return true;
}

void Bench::problem(const System &sys, const std::string &metric, const std::string &what,
                    const std::string &why)
{
    std::string line = sys.name + ", " + what + ": " + why;
    std::fprintf(stderr, "  PROBLEM %s\n", line.c_str());
    res_.problems.push_back(line);
    res_.failed[metric][sys.name]++;
}

bool Bench::launch(System &sys, Launch &l, const std::vector<std::string> &prog_args, int sessions)
{
    l.id = ++ctx_.launches;
    l.dir = ctx_.base + "/L" + std::to_string(l.id);
    mkdir(l.dir.c_str(), 0755);
    l.watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (l.watch >= 0)
        inotify_add_watch(l.watch, l.dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    if (!l.out.open(80, 24)) {
        sys.last_error = "no pseudo-terminal";
        return false;
    }
    std::vector<std::string> prog = {ctx_.helper};
    prog.insert(prog.end(), prog_args.begin(), prog_args.end());
    prog.push_back("--dir");
    prog.push_back(l.dir);
    sys.last_error.clear();
    if (!sys.start(ctx_, l, prog))
        return false;
    for (int k = 2; k <= sessions; k++) {
        if (!sys.add_session(ctx_, l, prog, k))
            return false;
    }
    if (sessions > 1 && !sys.focus_first(ctx_, l))
        return false;
    return true;
}

// Asks the system to quit and waits a little for its first process to end.
void Bench::quit(System &sys, Launch &l)
{
    l.out.sink = nullptr;
    l.out.read_size = 64 * 1024;
    l.out.pause_ns = 0;
    pid_t child = l.out.child;
    if (sys.quit(ctx_, l) && child > 0)
        l.out.wait_for([&] { return reap(child); }, 3);
}

// Ends the only launch there is, and everything it left.
void Bench::teardown(System &sys, Launch &l)
{
    quit(sys, l);
    end_descendants(3);
    l.out.close_master();
    reap();
}

// Types a character the echoing session gives back, until it comes back: the
// whole path, keyboard to session to screen, is up.
bool Bench::echo_sync(Launch &l)
{
    for (int attempt = 0; attempt < 3; attempt++) {
        l.out.text.clear();
        if (!l.out.type("#"))
            return false;
        if (l.out.wait_for([&] { return l.out.text.find('#') != std::string::npos; }, 5)) {
            l.out.wait_quiet(20, 1);
            return true;
        }
    }
    return false;
}

// The same for the generator and the counter, which answer PROBE_KEY.
bool Bench::probe(Launch &l)
{
    l.out.text.clear();
    if (!l.out.type(std::string(1, PROBE_KEY)))
        return false;
    if (!l.out.wait_for([&] { return l.out.text.find(PONG_MARKER) != std::string::npos; }, 10))
        return false;
    l.out.wait_quiet(20, 1);
    return true;
}

void Bench::note_rss(System &sys, Launch &l)
{
    (void)l;
    auto procs = processes_of(sys.exe);
    if (procs.empty())
        return;
    double kib = static_cast<double>(peak_rss_kib(procs));
    rss_run_[sys.name] = std::max(rss_run_[sys.name], kib);
}

// Idle CPU and echo latency. Every system runs at once, with one and with ten
// echoing sessions, each on its own outer terminal; the idle window is shared
// and keys go round-robin from one terminal to the next, so that whatever
// else the machine does falls on all of them alike.
void Bench::echo_round(int run)
{
    const bool idle = cfg_.tests.count("idle") && run < cfg_.idle_runs;
    const bool latency = cfg_.tests.count("latency") && run < cfg_.runs;
    if (!idle && !latency)
        return;
    struct Setup {
        System *sys;
        int sessions;
        std::unique_ptr<Launch> l;
        std::vector<pid_t> procs; // the processes this launch added
        std::vector<double> lat;
        bool ok = true;
        std::string what;
    };
    std::vector<Setup> setups;
    std::vector<std::unique_ptr<Launch>> failed;
    // One run sets up one session first, the next ten: neither always goes first.
    const int order[2] = {run % 2 == 0 ? 1 : 10, run % 2 == 0 ? 10 : 1};
    for (auto &s : systems_) {
        for (int sessions : order) {
            if (sessions > 1 && !s->multi())
                continue;
            Setup st{s.get(),
                     sessions,
                     std::make_unique<Launch>(),
                     {},
                     {},
                     true,
                     "echo, " + std::to_string(sessions) + " session(s)"};
            auto before = processes_of(s->exe);
            if (g_interrupted || !launch(*s, *st.l, {"echo"}, sessions) || !echo_sync(*st.l)) {
                problem(*s, sessions == 1 ? "lat1_p50" : "lat10_p50", st.what,
                        s->last_error.empty() ? "typed keys did not come back" : s->last_error);
                quit(*s, *st.l);
                failed.push_back(std::move(st.l)); // ended with the others
                continue;
            }
            for (pid_t p : processes_of(s->exe)) {
                if (std::find(before.begin(), before.end(), p) == before.end())
                    st.procs.push_back(p);
            }
            setups.push_back(std::move(st));
        }
    }
    auto sfx = [](const Setup &st) { return std::string(st.sessions == 1 ? "1" : "10"); };
    if (idle) {
        for (auto &st : setups)
            st.l->out.wait_quiet(200, 2);
        std::vector<CpuTime> c0;
        for (auto &st : setups)
            c0.push_back(cpu_time(st.procs));
        uint64_t t0 = now_ns();
        pump_all(
            setups.size(), [&](size_t i) -> Outer & { return setups[i].l->out; },
            cfg_.idle_seconds);
        double secs = static_cast<double>(now_ns() - t0) / 1e9;
        for (size_t i = 0; i < setups.size(); i++) {
            auto &st = setups[i];
            if (st.procs.empty()) {
                if (!st.sys->exe.empty())
                    problem(*st.sys, "idle" + sfx(st), st.what,
                            "no process of " + st.sys->exe + " found");
                continue;
            }
            CpuTime c1 = cpu_time(st.procs);
            double pct = static_cast<double>(c1.ns - c0[i].ns) / 1e9 / secs * 100;
            double wakes = static_cast<double>(c1.slices - c0[i].slices) / secs;
            res_.add("idle" + sfx(st), st.sys->name, pct);
            res_.add("wake" + sfx(st), st.sys->name, wakes);
            std::fprintf(
                stderr,
                "  %s idle, %d session(s): %.4f%% of a core, %.1f wake-ups/s (%zu processes)\n",
                st.sys->name.c_str(), st.sessions, pct, wakes, st.procs.size());
        }
    }
    if (latency) {
        const size_t n = setups.size();
        std::vector<CpuTime> k0;
        for (auto &st : setups)
            k0.push_back(cpu_time(st.procs));
        for (int k = 0; k < cfg_.warm_keys + cfg_.keys && !g_interrupted; k++) {
            const char c = alnum(static_cast<uint64_t>(k));
            for (size_t j = 0; j < n; j++) {
                auto &st = setups[(j + static_cast<size_t>(k)) % n]; // a different first each time
                if (!st.ok)
                    continue;
                Outer &out = st.l->out;
                bool seen = false;
                uint64_t seen_at = 0;
                out.sink = [&](const char *p, size_t len, uint64_t t) {
                    if (!seen && std::memchr(p, c, len) != nullptr) {
                        seen = true;
                        seen_at = t;
                    }
                };
                uint64_t t0 = now_ns();
                if (!out.type(&c, 1) || !out.wait_for([&] { return seen; }, 5)) {
                    st.ok = false;
                    problem(*st.sys, "lat" + sfx(st) + "_p50", st.what,
                            "a typed key did not come back within 5 s");
                } else if (k >= cfg_.warm_keys) {
                    st.lat.push_back(static_cast<double>(seen_at - t0) / 1000.0);
                }
                // Whatever else the key caused (a line break, a redraw) is read before the next.
                out.wait_quiet(1, 0.2);
                out.sink = nullptr;
            }
        }
        for (size_t i = 0; i < n; i++) {
            auto &st = setups[i];
            if (!st.ok || st.lat.empty())
                continue;
            if (!st.procs.empty()) {
                // Every key typed, warm-up included, went through these processes.
                CpuTime k1 = cpu_time(st.procs);
                double keys = cfg_.warm_keys + cfg_.keys;
                res_.add("key_cpu" + sfx(st), st.sys->name,
                         static_cast<double>(k1.ns - k0[i].ns) / 1e3 / keys);
                res_.add("key_wake" + sfx(st), st.sys->name,
                         static_cast<double>(k1.slices - k0[i].slices) / keys);
            }
            double p50 = percentile(st.lat, 0.5), p99 = percentile(st.lat, 0.99);
            res_.add("lat" + sfx(st) + "_p50", st.sys->name, p50);
            res_.add("lat" + sfx(st) + "_p99", st.sys->name, p99);
            std::fprintf(stderr, "  %s echo, %d session(s): p50 %.0f us, p99 %.0f us\n",
                         st.sys->name.c_str(), st.sessions, p50, p99);
        }
    }
    for (auto &st : setups) {
        if (!st.procs.empty()) {
            double kib = static_cast<double>(peak_rss_kib(st.procs));
            if (st.sessions == 1)
                rss_run_[st.sys->name] = std::max(rss_run_[st.sys->name], kib);
            else
                res_.add("rss10", st.sys->name, kib);
        }
        quit(*st.sys, *st.l);
    }
    // Only now: ending what is left ends every launch of the round.
    end_descendants(3);
    reap();
}

// Numbered lines printed by the session, read at full speed or slowly.
void Bench::output_phase(System &sys, bool slow)
{
    const uint64_t bytes = static_cast<uint64_t>(slow ? cfg_.slow_mib : cfg_.out_mib) << 20;
    const uint32_t lines = static_cast<uint32_t>(bytes / LINE_LEN);
    const std::string what = slow ? "slow terminal" : "output";
    const std::string key = slow ? "slow" : "tput";
    Launch l;
    if (!launch(sys, l, {"gen", "--bytes", std::to_string(bytes)}, 1) || !probe(l)) {
        problem(sys, slow ? "slow_s" : "tput", what,
                sys.last_error.empty() ? "no answer to the probe" : sys.last_error);
        teardown(sys, l);
        return;
    }
    LineCheck check(lines);
    l.out.sink = [&](const char *p, size_t n, uint64_t t) { check.feed(p, n, t); };
    if (slow) {
        l.out.read_size = 4096;
        l.out.pause_ns = 1000000;
    }
    uint64_t raw0 = l.out.raw_bytes;
    const auto procs = processes_of(sys.exe);
    const CpuTime c0 = cpu_time(procs);
    // A slow reader takes 4 KiB a millisecond at best.
    double limit = slow ? 30 + static_cast<double>(bytes) / 1e6 : 120;
    uint64_t t0 = now_ns();
    bool ok = l.out.type(std::string(1, START_KEY)) &&
              l.out.wait_for([&] { return check.end_seen() || g_interrupted; }, limit);
    ok = ok && check.end_seen();
    double secs = static_cast<double>(check.end_time() - t0) / 1e9;
    uint64_t delivered = l.out.raw_bytes - raw0;
    const CpuTime c1 = cpu_time(procs);
    l.out.sink = nullptr;
    l.out.read_size = 64 * 1024;
    l.out.pause_ns = 0;
    if (!ok) {
        problem(sys, slow ? "slow_s" : "tput", what,
                "end of output not seen within " + std::to_string(static_cast<int>(limit)) +
                    " s (" + std::to_string(check.intact()) + " of " + std::to_string(lines) +
                    " lines)");
    } else {
        double mib = static_cast<double>(static_cast<uint64_t>(lines) * LINE_LEN) / 1048576.0;
        if (slow)
            res_.add("slow_s", sys.name, secs);
        else
            res_.add("tput", sys.name, mib / secs);
        res_.add(key + "_mib", sys.name, static_cast<double>(delivered) / 1048576.0);
        if (!slow && !procs.empty())
            res_.add("tput_cpu", sys.name, static_cast<double>(c1.ns - c0.ns) / 1e6 / mib);
        res_.integrity[key][sys.name].add(lines - check.intact(), lines, check.exact(),
                                          check.first_error());
        std::fprintf(stderr, "  %s %s: %.3f s, %.2f MiB/s, %.1f MiB delivered, %u/%u lines%s\n",
                     sys.name.c_str(), what.c_str(), secs, mib / secs,
                     static_cast<double>(delivered) / 1048576.0, check.intact(), lines,
                     check.exact() ? ", exact" : "");
    }
    note_rss(sys, l);
    teardown(sys, l);
}

// 1 MiB typed as fast as the outer terminal takes it; the session counts.
void Bench::paste_phase(System &sys)
{
    const uint64_t bytes = static_cast<uint64_t>(cfg_.paste_kib) << 10;
    Launch l;
    if (!launch(sys, l, {"count", "--bytes", std::to_string(bytes), "--quiet-ms", "1500"}, 1) ||
        !probe(l)) {
        problem(sys, "paste_ms", "paste",
                sys.last_error.empty() ? "no answer to the probe" : sys.last_error);
        teardown(sys, l);
        return;
    }
    std::string data(bytes - bytes % PASTE_LINE, 0);
    for (uint64_t i = 0; i < data.size(); i++)
        data[i] = paste_byte(i);
    l.out.sink = [](const char *, size_t, uint64_t) {};
    const auto procs = processes_of(sys.exe);
    const CpuTime c0 = cpu_time(procs);
    uint64_t t0 = now_ns();
    const double stall = 10;
    const size_t taken = l.out.type_until_stall(data.data(), data.size(), stall);
    const bool typed = taken == data.size();
    bool done =
        typed &&
        l.out.wait_for([&] { return l.file_exists("count.result") || g_interrupted; }, 60, l.watch);
    const CpuTime c1 = cpu_time(procs);
    l.out.sink = nullptr;
    unsigned long long total = 0, got = 0, intact = 0, damaged = 0, disorder = 0, lf = 0, first = 0,
                       last = 0;
    int complete = 0;
    if (done) {
        std::ifstream in(l.dir + "/count.result");
        in >> total >> got >> intact >> damaged >> disorder >> lf >> first >> last >> complete;
    }
    if (!typed || !done || last == 0) {
        char why[160];
        std::snprintf(why, sizeof why,
                      "the terminal took no key for %.0f s after %zu of %zu bytes (the system "
                      "stopped reading its keyboard)",
                      stall, taken, data.size());
        problem(sys, "paste_ms", "paste", !typed ? why : "no count came");
    } else {
        const uint64_t lines = bytes / PASTE_LINE;
        double secs = static_cast<double>(last - t0) / 1e9;
        uint64_t lost = (lines - std::min<uint64_t>(intact, lines)) * PASTE_LINE;
        bool exact = intact == lines && damaged == 0 && disorder == 0 && got == bytes;
        std::string err = std::to_string(got) + " of " + std::to_string(bytes) + " bytes came, " +
                          std::to_string(damaged) + " lines damaged, " + std::to_string(disorder) +
                          " out of order";
        res_.add("paste_ms", sys.name, secs * 1000);
        if (!procs.empty())
            res_.add("paste_cpu", sys.name,
                     static_cast<double>(c1.ns - c0.ns) / 1e6 /
                         (static_cast<double>(bytes) / 1048576.0));
        res_.integrity["paste"][sys.name].add(lost, bytes, exact, err);
        std::fprintf(stderr,
                     "  %s paste: %.1f ms, %llu of %llu bytes, %llu/%llu lines intact, %llu "
                     "damaged, %llu LF added\n",
                     sys.name.c_str(), secs * 1000, got, static_cast<unsigned long long>(bytes),
                     intact, static_cast<unsigned long long>(lines), damaged, lf);
    }
    note_rss(sys, l);
    teardown(sys, l);
}

// Brings the router's console to configuration mode: an empty line until its
// prompt shows (the client has connected), then enable and configure
// terminal, each answered by its prompt.
bool Bench::router_sync(Launch &l)
{
    auto step = [&](const char *keys, const char *prompt, int attempts) {
        for (int i = 0; i < attempts; i++) {
            l.out.text.clear();
            if (!l.out.type(keys))
                return false;
            if (l.out.wait_for([&] { return l.out.text.find(prompt) != std::string::npos; }, 3))
                return true;
        }
        return false;
    };
    const bool ok = step("\r", "R0>", 5) && step("enable\r", "R0#", 1) &&
                    step("configure terminal\r", "R0(config)#", 1);
    l.out.wait_quiet(200, 2);
    return ok;
}

// A router configuration pasted into a console that drops what it cannot
// take: the text goes to the outer terminal at once, as a terminal emulator
// pastes it; the console's log shows which lines it kept intact and its
// counters what it dropped. Timed from the first byte typed to the last
// output on the outer terminal (the echo of the last byte the console took),
// once nothing came for a while.
void Bench::router_phase(System &sys)
{
    const std::string what = "router paste";
    const std::vector<std::string> config = router_config();
    const std::string data = router_paste_text(config);
    const double intake = intake_seconds(cfg_, data.size(), config.size());

    RouterLab lab;
    lab.dir = ctx_.base + "/lab" + std::to_string(++labs_);
    mkdir(lab.dir.c_str(), 0755);
    std::string err;
    if (!start_lab(cfg_, lab, labs_, &err)) {
        problem(sys, "router_s", what, err);
        return;
    }
    Launch l;
    if (!launch(sys, l, {"telnet", "--telnet", cfg_.telnet, "--port", std::to_string(lab.port)},
                1) ||
        !router_sync(l)) {
        problem(sys, "router_s", what,
                sys.last_error.empty() ? "the router's console did not answer with its prompts "
                                         "(configuration mode)"
                                       : sys.last_error);
        teardown(sys, l); // ends the lab too
        stop_lab(lab);
        return;
    }
    const uint64_t kept0 = file_size(lab.log());
    uint64_t last_out = 0;
    l.out.sink = [&](const char *, size_t n, uint64_t t) {
        if (n > 0)
            last_out = t;
    };
    const uint64_t t0 = now_ns();
    const double stall = 10;
    const size_t taken = l.out.type_until_stall(data.data(), data.size(), stall);
    // The console has taken all it will once its echo has been quiet this long.
    const uint64_t quiet = 1500000000ull;
    const double limit = 3 * intake + 15;
    const uint64_t since = now_ns();
    const bool settled = l.out.wait_for(
        [&] { return now_ns() - std::max(since, last_out) >= quiet || g_interrupted; },
        std::max(0.0, limit - static_cast<double>(since - t0) / 1e9));
    l.out.sink = nullptr;
    const std::string kept = file_text(lab.log(), kept0);
    // The lab ends after the system, once the connection has closed (or when
    // nothing closes it: dtach, direct): its counters are final by then.
    quit(sys, l);
    stop_lab(lab);
    end_descendants(3);
    l.out.close_master();
    reap();
    unsigned long long received = 0, dropped = 0, lab_lines = 0;
    const bool counted = lab_counters(lab, &received, &dropped, &lab_lines);
    if (taken < data.size()) {
        char why[160];
        std::snprintf(why, sizeof why, "the terminal took no key for %.0f s after %zu of %zu bytes",
                      stall, taken, data.size());
        problem(sys, "router_s", what, why);
        return;
    }
    if (!settled || last_out < t0) {
        problem(sys, "router_s", what,
                last_out < t0 ? "the console echoed nothing of the paste"
                              : "the console was still echoing after " +
                                    std::to_string(static_cast<int>(limit)) + " s");
        return;
    }
    if (!counted) {
        problem(sys, "router_s", what, "twik-lab wrote no counters for R0 (see " + lab.err() + ")");
        return;
    }
    const ConfigCheck c = check_config(kept, config);
    const double secs = static_cast<double>(last_out - t0) / 1e9;
    const uint32_t lines = static_cast<uint32_t>(config.size());
    res_.add("router_s", sys.name, secs);
    res_.add("router_x", sys.name, secs / intake);
    res_.add("router_lines", sys.name, c.intact);
    res_.add("router_drop", sys.name, static_cast<double>(dropped));
    std::string e = std::to_string(c.intact) + " of " + std::to_string(lines) + " lines intact, " +
                    std::to_string(dropped) + " bytes dropped";
    if (!c.first_damaged.empty())
        e += ", first damaged: \"" + c.first_damaged + "\"";
    res_.integrity["router"][sys.name].add(lines - std::min(c.intact, lines), lines,
                                           c.intact == lines && c.damaged == 0 && dropped == 0, e);
    std::fprintf(stderr,
                 "  %s router paste: %.2f s (%.2fx the console's %.2f s), %u/%u lines intact, "
                 "%u damaged, %llu bytes dropped of %llu received\n",
                 sys.name.c_str(), secs, secs / intake, intake, c.intact, lines, c.damaged, dropped,
                 received);
}

void Bench::run()
{
    const int rounds = std::max({cfg_.runs, cfg_.tests.count("idle") ? cfg_.idle_runs : 0,
                                 cfg_.tests.count("slow") ? cfg_.slow_runs : 0,
                                 cfg_.tests.count("router") ? cfg_.router_runs : 0});
    for (int r = 0; r < rounds && !g_interrupted; r++) {
        std::fprintf(stderr, "run %d of %d\n", r + 1, rounds);
        rss_run_.clear();
        const bool main_run = r < cfg_.runs;
        echo_round(r);
        if (cfg_.tests.count("throughput") && main_run) {
            for (auto &s : systems_) {
                if (!g_interrupted)
                    output_phase(*s, false);
            }
        }
        if (cfg_.tests.count("slow") && r < cfg_.slow_runs) {
            for (auto &s : systems_) {
                if (!g_interrupted)
                    output_phase(*s, true);
            }
        }
        if (cfg_.tests.count("paste") && main_run) {
            for (auto &s : systems_) {
                if (!g_interrupted)
                    paste_phase(*s);
            }
        }
        if (cfg_.tests.count("router") && r < cfg_.router_runs) {
            for (auto &s : systems_) {
                if (!g_interrupted)
                    router_phase(*s);
            }
        }
        for (auto &[name, kib] : rss_run_)
            res_.add("rss1", name, kib);
    }
}

// ---------------------------------------------------------------- report

struct MetricDef {
    const char *key;
    const char *label;
    int better;         // -1: lower is better, +1: higher is better
    bool ratios = true; // with better != 0: ratios to direct and tmux
    bool worst = false; // the largest value of the runs rather than the median
};

std::string fmt(double v)
{
    char b[64];
    if (std::isnan(v))
        return "—";
    double a = std::fabs(v);
    if (a >= 1000)
        std::snprintf(b, sizeof b, "%.0f", v);
    else if (a >= 100)
        std::snprintf(b, sizeof b, "%.0f", v);
    else if (a >= 10)
        std::snprintf(b, sizeof b, "%.1f", v);
    else if (a >= 1)
        std::snprintf(b, sizeof b, "%.2f", v);
    else if (a == 0)
        std::snprintf(b, sizeof b, "0");
    else
        std::snprintf(b, sizeof b, "%.3g", v);
    return b;
}

std::string ratio(double v, double base)
{
    if (std::isnan(v) || std::isnan(base) || base == 0)
        return "–";
    char b[32];
    double r = v / base;
    std::snprintf(b, sizeof b, r >= 10 ? "%.0f" : (r >= 0.095 ? "%.2f" : "%.3f"), r);
    return b;
}

std::string capture(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

std::string integrity_cell(const Integrity &in, const std::string &unit,
                           const std::string &whole = "every byte")
{
    if (in.runs == 0)
        return "—";
    if (in.all_exact)
        return whole;
    if (in.lost_max == 0)
        return "all " + unit + ", not exact";
    char b[96];
    std::snprintf(b, sizeof b, "lost %llu %s (%.1f%%)",
                  static_cast<unsigned long long>(in.lost_max), unit.c_str(),
                  100.0 * static_cast<double>(in.lost_max) / static_cast<double>(in.total));
    return b;
}

class Report
{
  public:
    Report(const Config &cfg, const Results &res, const std::vector<std::string> &names)
        : cfg_(cfg), res_(res), names_(names)
    {
    }
    std::string table() const;
    std::string goals() const;
    std::string markdown() const;
    std::string tsv() const;
    std::string router_method() const;

  private:
    double med(const std::string &k, const std::string &s) const
    {
        return res_.median(k, s);
    }
    const Config &cfg_;
    const Results &res_;
    const std::vector<std::string> &names_;
};

std::string Report::table() const
{
    char out_label[96], slow_label[96], paste_label[96];
    std::snprintf(out_label, sizeof out_label, "output %d MiB: MiB/s", cfg_.out_mib);
    std::snprintf(slow_label, sizeof slow_label, "slow terminal, %d MiB: seconds", cfg_.slow_mib);
    std::snprintf(paste_label, sizeof paste_label, "paste %d KiB: ms", cfg_.paste_kib);
    const std::vector<std::string> config = router_config();
    const size_t router_bytes = router_paste_text(config).size();
    char router_label[128], router_x_label[128];
    std::snprintf(router_label, sizeof router_label,
                  "router paste, %zu lines (%.1f KB) into a dropping console: s", config.size(),
                  static_cast<double>(router_bytes) / 1000);
    std::snprintf(router_x_label, sizeof router_x_label,
                  "router paste: time ÷ the console's intake time (%.2f s)",
                  intake_seconds(cfg_, router_bytes, config.size()));
    const MetricDef defs[] = {
        {"idle1", "idle CPU, 1 session: % of a core", -1},
        {"idle10", "idle CPU, 10 sessions: % of a core", -1},
        {"wake1", "idle wake-ups/s, 1 session", -1},
        {"wake10", "idle wake-ups/s, 10 sessions", -1},
        {"lat1_p50", "echo latency p50, 1 session: µs", -1},
        {"lat1_p99", "echo latency p99, 1 session: µs", -1},
        {"lat10_p50", "echo latency p50, 10 sessions: µs", -1},
        {"lat10_p99", "echo latency p99, 10 sessions: µs", -1},
        {"key_wake1", "echo: wake-ups of the system per key, 1 session", -1},
        {"key_cpu1", "echo: CPU µs of the system per key, 1 session", -1},
        {"key_cpu10", "echo: CPU µs of the system per key, 10 sessions", -1},
        {"tput", out_label, 1},
        {"tput_cpu", "output: CPU ms per MiB (system's processes)", -1},
        {"tput_mib", "output: MiB reaching the terminal", 0},
        {"@tput", "output: lines intact (worst run)", 0},
        {"slow_s", slow_label, -1},
        {"slow_mib", "slow terminal: MiB reaching it", 0},
        {"@slow", "slow terminal: lines intact (worst run)", 0},
        {"paste_ms", paste_label, -1},
        {"paste_cpu", "paste: CPU ms per MiB (system's processes)", -1},
        {"@paste", "paste: bytes intact (worst run)", 0},
        {"router_s", router_label, 0},
        {"router_x", router_x_label, 0},
        {"@router", "router paste: lines intact (worst run)", 0},
        {"router_drop", "router paste: bytes dropped by the console (worst run)", -1, false, true},
        {"rss1", "peak RSS, 1 session: KiB", -1},
        {"rss10", "peak RSS, 10 sessions: KiB", -1},
    };
    std::string t = "| metric |";
    for (const auto &n : names_)
        t += " " + n + " |";
    t += "\n|---|";
    for (size_t i = 0; i < names_.size(); i++)
        t += "---|";
    t += "\n";
    for (const auto &d : defs) {
        std::string key = d.key;
        bool any = false;
        std::string row =
            std::string("| ") + d.label + (d.better < 0 ? " ↓" : (d.better > 0 ? " ↑" : "")) + " |";
        for (const auto &n : names_) {
            std::string cell;
            if (key[0] == '@') {
                auto m = res_.integrity.find(key.substr(1));
                if (m != res_.integrity.end() && m->second.count(n)) {
                    cell = key == "@router" ? integrity_cell(m->second.at(n), "lines", "every line")
                                            : integrity_cell(m->second.at(n),
                                                             key == "@paste" ? "bytes" : "lines");
                    any = true;
                } else {
                    cell = "—";
                }
            } else {
                double v = d.worst ? res_.worst(key, n) : med(key, n);
                if (std::isnan(v)) {
                    cell = "—";
                } else {
                    any = true;
                    cell = fmt(v);
                    // For ten sessions the bare terminal compares with its only session.
                    std::string base_key = key;
                    if (key.find("10") != std::string::npos && std::isnan(med(key, "direct")))
                        base_key.replace(base_key.find("10"), 2, "1");
                    std::vector<std::string> parts;
                    double vd = med(base_key, "direct"), vt = med(key, "tmux");
                    if (d.better != 0 && d.ratios && n != "direct" && !std::isnan(vd) && vd != 0)
                        parts.push_back(ratio(v, vd) + "d");
                    if (d.better != 0 && d.ratios && n != "tmux" && !std::isnan(vt) && vt != 0)
                        parts.push_back(ratio(v, vt) + "t");
                    if (!parts.empty()) {
                        cell += " (" + parts[0];
                        for (size_t i = 1; i < parts.size(); i++)
                            cell += " " + parts[i];
                        cell += ")";
                    }
                }
            }
            // A run that failed is shown, never hidden behind the others' median.
            std::string fkey = key == "@tput"    ? "tput"
                               : key == "@slow"  ? "slow_s"
                               : key == "@paste" ? "paste_ms"
                                                 : key;
            if (key.rfind("router", 0) == 0 || key == "@router")
                fkey = "router_s";
            if (fkey.rfind("lat", 0) == 0)
                fkey = fkey.substr(0, fkey.find('_')) + "_p50";
            if (fkey.rfind("key_", 0) == 0)
                fkey = "lat" + fkey.substr(fkey.find_first_of("0123456789")) + "_p50";
            if (int f = res_.failures(fkey, n); f > 0) {
                cell = (cell == "—" ? "" : cell + " ") + "⚠ " + std::to_string(f) + " run" +
                       (f > 1 ? "s" : "") + " failed";
                any = true;
            }
            row += " " + cell + " |";
        }
        if (any)
            t += row + "\n";
    }
    return t;
}

std::string Report::goals() const
{
    if (std::find(names_.begin(), names_.end(), "twik") == names_.end())
        return "";
    std::string g;
    // A goal is met only when every run of twik behind it succeeded.
    auto line = [&](bool measured, bool met, const std::string &text,
                    std::initializer_list<const char *> metrics) {
        int failed = 0;
        for (const char *k : metrics)
            failed += res_.failures(k, "twik");
        std::string status = failed > 0  ? "[NOT met] "
                             : !measured ? "[not measured] "
                             : met       ? "[met] "
                                         : "[NOT met] ";
        g += "- " + status + text;
        if (failed > 0)
            g += "; " + std::to_string(failed) + " run(s) of twik failed";
        g += "\n";
    };
    auto m = [&](const std::string &k, const std::string &s) { return med(k, s); };
    auto ok = [](double v) { return !std::isnan(v); };
    char b[512];

    double i1 = m("idle1", "twik"), i10 = m("idle10", "twik");
    std::snprintf(b, sizeof b, "idle CPU < 0.1%% of a core: %s%% with 1 session, %s%% with 10",
                  fmt(i1).c_str(), fmt(i10).c_str());
    line(ok(i1) && ok(i10), i1 < 0.1 && i10 < 0.1, b, {"idle1", "idle10"});

    double tp = m("tput", "twik"), td = m("tput", "direct");
    auto it = res_.integrity.find("tput");
    auto is = res_.integrity.find("slow");
    bool exact =
        it != res_.integrity.end() && it->second.count("twik") && it->second.at("twik").all_exact;
    bool exact_slow =
        is != res_.integrity.end() && is->second.count("twik") && is->second.at("twik").all_exact;
    std::snprintf(b, sizeof b,
                  "output ≥ 0.9x direct: %s MiB/s vs %s (%sx); every byte at full speed: %s, "
                  "with a slow terminal: %s",
                  fmt(tp).c_str(), fmt(td).c_str(), ratio(tp, td).c_str(), exact ? "yes" : "no",
                  exact_slow ? "yes" : "no");
    line(ok(tp) && ok(td), tp >= 0.9 * td && exact && exact_slow, b, {"tput", "slow_s"});

    double l1 = m("lat1_p50", "twik"), ld = m("lat1_p50", "direct");
    std::snprintf(b, sizeof b, "echo p50 ≤ 1.5x direct: %s µs vs %s µs (%sx)", fmt(l1).c_str(),
                  fmt(ld).c_str(), ratio(l1, ld).c_str());
    line(ok(l1) && ok(ld), l1 <= 1.5 * ld, b, {"lat1_p50"});
    std::string others;
    bool below = ok(l1);
    for (const char *o : {"tmux", "screen", "dtach"}) {
        double lo = m("lat1_p50", o);
        if (!ok(lo))
            continue;
        others += std::string(others.empty() ? "" : ", ") + o + " " + fmt(lo);
        below = below && l1 < lo;
    }
    line(ok(l1) && !others.empty(), below,
         "echo p50 below tmux/screen/dtach: twik " + fmt(l1) + " µs; " + others + " µs",
         {"lat1_p50"});
    double l10 = m("lat10_p50", "twik");
    std::snprintf(b, sizeof b,
                  "echo p50 with 10 sessions no worse than with 1 (within 10%%): %s µs vs %s "
                  "µs (%sx)",
                  fmt(l10).c_str(), fmt(l1).c_str(), ratio(l10, l1).c_str());
    line(ok(l10) && ok(l1), l10 <= 1.1 * l1, b, {"lat1_p50", "lat10_p50"});

    double pt = m("paste_ms", "twik"), pm = m("paste_ms", "tmux");
    auto ip = res_.integrity.find("paste");
    bool pexact =
        ip != res_.integrity.end() && ip->second.count("twik") && ip->second.at("twik").all_exact;
    std::snprintf(b, sizeof b,
                  "paste: every byte (%s) and ≥ 2x as fast as tmux: %s ms vs %s ms (%sx the "
                  "time)",
                  pexact ? "yes" : "no", fmt(pt).c_str(), fmt(pm).c_str(), ratio(pt, pm).c_str());
    line(ok(pt) && ok(pm), pexact && pt * 2 <= pm, b, {"paste_ms"});

    {
        const std::vector<std::string> config = router_config();
        const double intake = intake_seconds(cfg_, router_paste_text(config).size(), config.size());
        auto ir = res_.integrity.find("router");
        const Integrity *tw = ir != res_.integrity.end() && ir->second.count("twik")
                                  ? &ir->second.at("twik")
                                  : nullptr;
        double rs = m("router_s", "twik"), rx = m("router_x", "twik");
        double rd = res_.worst("router_drop", "twik");
        double rl = res_.has("router_lines", "twik")
                        ? *std::min_element(res_.values.at("router_lines").at("twik").begin(),
                                            res_.values.at("router_lines").at("twik").end())
                        : NAN;
        std::snprintf(b, sizeof b,
                      "router paste: every line, 0 dropped, ≤ 1.3x the console's intake time: "
                      "%s of %zu lines and %s bytes dropped (worst run), %s s vs %.2f s (%sx)",
                      fmt(rl).c_str(), config.size(), fmt(rd).c_str(), fmt(rs).c_str(), intake,
                      fmt(rx).c_str());
        line(tw != nullptr && ok(rx) && ok(rd),
             tw != nullptr && tw->all_exact && rd == 0 && rx <= 1.3, b, {"router_s"});
        std::string lost;
        bool all_lose = true, measured = true;
        for (const char *o : {"tmux", "direct"}) {
            double lo = m("router_lines", o);
            if (!ok(lo)) {
                measured = false;
                continue;
            }
            lost += std::string(lost.empty() ? "" : ", ") + o + " " + fmt(lo);
            all_lose = all_lose && lo < static_cast<double>(config.size());
        }
        line(measured, all_lose,
             "router paste: tmux and direct lose lines: lines intact (median) " +
                 (lost.empty() ? std::string("—") : lost) + " of " + std::to_string(config.size()),
             {});
    }

    double rt = m("rss1", "twik"), rdt = m("rss1", "dtach"), rm = m("rss1", "tmux");
    std::snprintf(b, sizeof b,
                  "peak RSS ≤ dtach (client+master) and < 1/4 of tmux: %s KiB vs dtach %s, "
                  "tmux %s",
                  fmt(rt).c_str(), fmt(rdt).c_str(), fmt(rm).c_str());
    line(ok(rt) && ok(rdt) && ok(rm), rt <= rdt && rt * 4 < rm, b, {});
    return g;
}

// How the router paste was measured, with this run's figures.
std::string Report::router_method() const
{
    const std::vector<std::string> config = router_config();
    char b[2048];
    std::snprintf(b, sizeof b,
                  "- Router paste: `twik-lab` (one router, on a free port) with its console in\n"
                  "  its default mode: it reads the connection eagerly into a 4 KiB buffer,\n"
                  "  drops the bytes that find it full, and takes bytes out at %d bytes/s and\n"
                  "  %d ms per line, echoing each. Every system's session runs the real\n"
                  "  `telnet 127.0.0.1 PORT` (twik through its `telnet` stand-in); the console\n"
                  "  is put in configuration mode (`enable`, `configure terminal`), then a\n"
                  "  configuration of %zu lines and %zu bytes (interfaces, OSPF, static\n"
                  "  routes; CR line ends) is written to the outer master at once, as a\n"
                  "  terminal emulator pastes. Lines intact: the console's `--log` (the bytes\n"
                  "  it kept) against the configuration, line by line, a line counting when\n"
                  "  its text and its line end arrived byte for byte; bytes dropped: the\n"
                  "  counters twik-lab writes for the connection. Time: from the first byte\n"
                  "  typed to the last output on the outer terminal (the console's echo of the\n"
                  "  last byte it took), found once nothing came for 1.5 s; compared with the\n"
                  "  time the console itself needs to take the text in (bytes ÷ rate + lines ×\n"
                  "  time per line, counting the bytes pasted: not the NUL or LF that a telnet\n"
                  "  client or a multiplexer sends after a CR).\n",
                  cfg_.console_rate, cfg_.line_time_ms, config.size(),
                  router_paste_text(config).size());
    return b;
}

std::string Report::markdown() const
{
    std::string md = "# twik benchmark\n\n";
    struct utsname u;
    uname(&u);
    char date[64];
    time_t now = time(nullptr);
    strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", gmtime(&now));
    md += "| machine | |\n|---|---|\n";
    md += "| date | " + std::string(date) + " |\n";
    md += "| nproc | " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " |\n";
    md += "| CPU | " + capture("grep -m1 'model name' /proc/cpuinfo 2>/dev/null | sed 's/.*: //'") +
          " |\n";
    md += "| kernel | " + std::string(u.sysname) + " " + u.release + " " + u.machine + " |\n";
    if (!cfg_.twik_rev.empty())
        md += "| twik | " + cfg_.twik_rev + " |\n";
    md += "| tmux | " + capture("tmux -V 2>/dev/null") + " |\n";
    md += "| screen | " + capture("screen -v 2>/dev/null | head -1") + " |\n";
    md += "| dtach | " +
          capture("dpkg-query -W -f='${Version}' dtach 2>/dev/null || dtach --help 2>&1 | "
                  "head -1") +
          " |\n";
    char runs[256];
    std::snprintf(runs, sizeof runs,
                  "| runs | %d (latency, output, paste), %d (idle, %.0f s each), %d (slow "
                  "terminal), %d (router paste); %d keys per latency run |\n",
                  cfg_.runs, cfg_.idle_runs, cfg_.idle_seconds, cfg_.slow_runs, cfg_.router_runs,
                  cfg_.keys);
    md += runs;
    if (!cfg_.command.empty())
        md += "| command | `" + cfg_.command + "` |\n";
    char took[64];
    std::snprintf(took, sizeof took, "%.0f s", cfg_.elapsed_s);
    md += "| duration | " + std::string(took) + " |\n";
    md += "| load average (1, 5, 15 min) | before: " + cfg_.load_before +
          "; after: " + cfg_.load_after + " |\n";
    md += "\n## Results\n\nMedians over the runs; in brackets the ratio to `direct` (d) and to "
          "`tmux` (t). ↓ lower is better, ↑ higher is better.\n\n";
    md += table();
    std::string g = goals();
    if (!g.empty())
        md += "\n## twik's goals\n\n" + g;
    if (!res_.problems.empty()) {
        md += "\n## Problems during the run\n\n";
        for (const auto &p : res_.problems)
            md += "- " + p + "\n";
    }
    md += R"(
## How it was measured

- Every system runs on an outer pseudo-terminal of 80x24 whose master the
  driver reads and writes like a terminal emulator; `direct` is the session
  program straight on that terminal. twik reaches the session program through
  a `telnet` stand-in first on PATH; tmux runs it with `new-session`/
  `new-window -d`, screen with `screen -q -S` / `-X screen`, dtach with
  `-c sock -E -r none -z` (further sessions as detached masters, `-n`).
- Idle CPU: time on CPU (from `/proc/PID/task/*/schedstat`) of every process of
  the system (client and server or master) over one idle window that all
  launches share, with echoing sessions that print nothing; wake-ups are
  times scheduled in.
- Echo latency: one key typed on the outer terminal, time until the echo of
  that character appears on it (the session program echoes in raw mode). All
  systems run at once, each with one and with ten sessions on its own
  terminal; keys go round-robin from one to the next (1 ms of quiet after
  each echo), so a busy machine delays all of them alike. Wake-ups and CPU per
  key count the system's own processes only and hardly depend on the load.
- Output: the session writes numbered 64-byte lines; timed from the start key
  to the end marker on the outer terminal. Every line is checked (escape
  sequences and CRs removed); tmux and screen re-render the screen, so they
  show only part of the lines by design. The slow terminal reads 4 KiB, then
  pauses 1 ms.
- Paste: printable characters and CR line ends written to the outer master in
  64 KiB writes; the session program counts and checks what arrives (an LF
  that a multiplexer adds after a CR is not counted as data) and notes the time
  of the last byte.
)";
    md += router_method();
    md += R"(- CPU per MiB: time on CPU of the system's processes while the output or the
  paste went through, per MiB of data; less sensitive to a busy machine than
  the rates.
- Latency on a virtual machine depends on whether its CPUs are idle (waking
  an idle virtual CPU is slow) and on the load; compare systems within one
  run, not across runs.
- Peak RSS: VmHWM summed over the system's processes, the largest of the
  single-session launches of a run; with 10 sessions from the 10-session launch.
)";
    return md;
}

std::string Report::tsv() const
{
    const char *keys[] = {"lat1_p50", "lat1_p99",     "lat10_p50", "lat10_p99", "tput",
                          "paste_ms", "rss1",         "rss10",     "idle1",     "idle10",
                          "slow_s",   "router_lines", "router_x"};
    std::string t = "system";
    for (const char *k : keys)
        t += std::string("\t") + k;
    t += "\n";
    for (const auto &n : names_) {
        t += n;
        for (const char *k : keys) {
            double v = med(k, n);
            char b[64];
            if (std::isnan(v))
                std::snprintf(b, sizeof b, "\t?");
            else
                std::snprintf(b, sizeof b, "\t%.6g", v);
            t += b;
        }
        t += "\n";
    }
    return t;
}

bool write_text(const std::string &path, const std::string &text)
{
    std::ofstream f(path);
    f << text;
    return static_cast<bool>(f);
}

// The telnet that twik finds first on PATH.
bool write_standin(const std::string &dir)
{
    std::string path = dir + "/telnet";
    bool ok = write_text(path, "#!/bin/sh\n"
                               "# twik starts \"telnet localhost 200N\": run the benchmark's\n"
                               "# session program instead (its mode and options come from\n"
                               "# TWIK_BENCH_ARGS).\n"
                               "exec \"$TWIK_BENCH_HELPER\" $TWIK_BENCH_ARGS\n");
    return ok && chmod(path.c_str(), 0755) == 0;
}

std::vector<std::string> base_env()
{
    std::vector<std::string> env;
    const char *drop[] = {
        "TMUX=",    "TMUX_PANE=", "STY=",        "WINDOW=",    "TERM=",       "LC_ALL=",
        "COLUMNS=", "LINES=",     "TWIK_BENCH_", "SCREENDIR=", "TMUX_TMPDIR="};
    for (char **e = environ; *e != nullptr; e++) {
        std::string s = *e;
        bool keep = true;
        for (const char *d : drop)
            keep = keep && s.rfind(d, 0) != 0;
        if (keep)
            env.push_back(s);
    }
    env.push_back("TERM=xterm-256color");
    env.push_back("LC_ALL=C.UTF-8");
    bool has_path = false;
    for (const auto &e : env)
        has_path = has_path || e.rfind("PATH=", 0) == 0;
    if (!has_path)
        env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    return env;
}

// The first prog on the PATH of env outside skip (the stand-in's directory).
std::string find_program(const std::string &prog, const std::vector<std::string> &env,
                         const std::string &skip)
{
    std::string path;
    for (const auto &e : env) {
        if (e.rfind("PATH=", 0) == 0)
            path = e.substr(5);
    }
    for (const auto &dir : split(path, ':')) {
        if (dir == skip)
            continue;
        std::string cand = dir + "/" + prog;
        if (access(cand.c_str(), X_OK) == 0)
            return cand;
    }
    return "";
}

} // namespace

int main(int argc, char **argv)
{
    int prog = program_main(argc, argv);
    if (prog >= 0)
        return prog;

    Config cfg;
    if (!parse_args(argc, argv, &cfg))
        return 2;
    std::string self = self_path();
    if (cfg.twik.empty())
        cfg.twik = std::filesystem::path(self).parent_path() / "twik";
    if (cfg.lab.empty())
        cfg.lab = std::filesystem::path(self).parent_path() / "twik-lab";

    // Daemons a system forks (tmux's server, screen's backend, dtach's masters)
    // stay below this process, where they can be found, measured and ended.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);

    char tmpl[] = "/tmp/twik-bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    Context ctx;
    ctx.helper = self;
    ctx.base = tmpl;
    ctx.standin_dir = ctx.base + "/bin";
    mkdir(ctx.standin_dir.c_str(), 0755);
    ctx.env = base_env();
    // Before anything ran, the scratch directory goes with a failure.
    auto give_up = [&](int status) {
        std::error_code ec;
        std::filesystem::remove_all(ctx.base, ec);
        return status;
    };
    if (!write_standin(ctx.standin_dir)) {
        std::fprintf(stderr, "twik-bench: cannot write the telnet stand-in\n");
        return give_up(1);
    }
    if (cfg.tests.count("router")) {
        // The real client: twik's sessions find the stand-in first on their PATH.
        if (cfg.telnet.empty())
            cfg.telnet = find_program("telnet", ctx.env, ctx.standin_dir);
        if (cfg.telnet.empty() || access(cfg.telnet.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "twik-bench: no telnet client found (--telnet PATH)\n");
            return give_up(2);
        }
        if (access(cfg.lab.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "twik-bench: %s not found (build twik-lab, or --lab PATH)\n",
                         cfg.lab.c_str());
            return give_up(2);
        }
    }

    cfg.load_before = capture("cut -d' ' -f1-3 /proc/loadavg");
    const uint64_t started = now_ns();
    Bench bench(cfg, ctx);
    if (!bench.add_systems())
        return give_up(2);
    bench.run();
    end_descendants(3);
    cfg.load_after = capture("cut -d' ' -f1-3 /proc/loadavg");
    cfg.elapsed_s = static_cast<double>(now_ns() - started) / 1e9;

    std::vector<std::string> names;
    for (const auto &s : bench.systems())
        names.push_back(s->name);
    Report report(cfg, bench.results(), names);
    std::printf("\n%s", report.table().c_str());
    std::string g = report.goals();
    if (!g.empty())
        std::printf("\ntwik's goals:\n%s", g.c_str());
    if (!cfg.out_md.empty() && !write_text(cfg.out_md, report.markdown()))
        std::fprintf(stderr, "twik-bench: cannot write %s\n", cfg.out_md.c_str());
    if (!cfg.data_tsv.empty() && !write_text(cfg.data_tsv, report.tsv()))
        std::fprintf(stderr, "twik-bench: cannot write %s\n", cfg.data_tsv.c_str());

    std::error_code ec;
    if (bench.results().problems.empty())
        std::filesystem::remove_all(ctx.base, ec);
    else
        std::fprintf(stderr, "twik-bench: logs kept in %s\n", ctx.base.c_str());
    if (g_interrupted)
        return 130;
    return bench.results().problems.empty() ? 0 : 3;
}
