// twik-bench's entry point: its options, the scratch directory and the telnet
// stand-in, the run, and where the table goes.
//
// The driver measures twik against tmux, screen, dtach and the bare terminal,
// each driven from an outer pseudo-terminal of 80x24 as a user's terminal
// would drive it. Runs are interleaved (A B C D E, A B C D E, ...) so that
// drift of the machine falls on every system alike. It prints one table of
// medians with their ratios to the bare terminal and to tmux, and writes it
// as markdown (and the medians as a data file for a plot).
//
// The same program also plays the session programs: "twik-bench
// echo|gen|count|flood|stream|log|telnet".
#include "bench/driver.h"

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace bench;

// Set by the signal handler and read by the phase loops, which then start no further work; main
// turns it into exit status 130 once the daemons are ended and the tables printed.
std::atomic<bool> bench::g_interrupted{false};

namespace
{

// Only sets the flag, because hardly anything else may be done inside a handler. The clean-up
// stays on main's normal path, so an interrupted run still ends its daemons and prints what it
// has.
void on_signal(int)
{
    g_interrupted = true;
}

// Drops empty items: "a,,b" gives a and b, and an empty string gives an empty list, which callers
// must allow for. For PATH this also leaves out empty entries, which a shell would read as the
// current directory.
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
                 "                  [--router-runs N] [--flood-runs N]\n"
                 "                  [--systems twik,twik-before,tmux,screen,dtach,direct]\n"
                 "                  [--tests idle,latency,throughput,slow,paste,router,\n"
                 "                           router-keygen,router-ask,modes,hidden-flood,\n"
                 "                           slow-screen,all,output-log]\n"
                 "                  [--twik-before PATH] [--twik-before-rev TEXT]\n"
                 "                  [--flood-seconds S] [--slow-screen-seconds S]\n"
                 "                  [--slow-screen-rates KB_PER_S,...] [--slow-screen-runs N]\n"
                 "                  [--keys N] [--output-mib N] [--slow-mib N] [--paste-kib N]\n"
                 "                  [--console-rate BYTES_PER_S] [--line-time MS]\n"
                 "                  [--keygen-time SECONDS] [--enable-password]\n"
                 "                  [--all-lines N]\n"
                 "                  [--idle-seconds S] [--twik PATH] [--lab PATH]\n"
                 "                  [--telnet PATH] [--out FILE.md] [--data FILE.tsv]\n"
                 "                  [--twik-rev TEXT] [--command TEXT]\n");
}

// Returns false, with the usage printed, for an unknown option, a missing value or a number out of
// range; main then exits with 2. Options not given keep what Config started with. atoi and atof
// give 0 for text, so "--runs x" gets through the loop as 0 and is refused by the range check
// after it.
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
            c->flood_seconds = 2;
            c->flood_runs = 1;
            c->screen_seconds = 5;
        }
    }
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Applied by the first pass already; skipped here so that it does not take the next
        // argument as its value.
        if (a == "--quick")
            continue;
        if (a == "--enable-password") {
            c->enable_password = true;
            continue;
        }
        if (a == "-h" || a == "--help") {
            usage();
            std::exit(0);
        }
        // A last argument has no value after it; without this test the read below would reach
        // argv[argc], a null pointer. The options without a value are handled above, so they may
        // stand last.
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
        else if (a == "--flood-runs")
            c->flood_runs = std::atoi(v.c_str());
        else if (a == "--flood-seconds")
            c->flood_seconds = std::atof(v.c_str());
        else if (a == "--slow-screen-seconds")
            c->screen_seconds = std::atof(v.c_str());
        else if (a == "--slow-screen-runs")
            c->screen_runs = std::atoi(v.c_str());
        else if (a == "--slow-screen-rates") {
            // A given list replaces the rates instead of adding to them. "64,,256" gives 64 and
            // 256; an empty list, or an item that atoi turns into 0, is refused below.
            c->screen_rates.clear();
            for (const auto &r : split(v, ','))
                c->screen_rates.push_back(std::atoi(r.c_str()));
        } else if (a == "--twik-before")
            c->twik_before = v;
        else if (a == "--twik-before-rev")
            c->twik_before_rev = v;
        else if (a == "--console-rate")
            c->console_rate = std::atoi(v.c_str());
        else if (a == "--line-time")
            c->line_time_ms = std::atoi(v.c_str());
        else if (a == "--keygen-time")
            c->keygen_s = std::atoi(v.c_str());
        else if (a == "--all-lines")
            c->all_lines = std::atoi(v.c_str());
        else if (a == "--systems")
            c->systems = split(v, ',');
        else if (a == "--tests") {
            // A set, so order and repeats do not matter: the phases only ask whether a name is in
            // it.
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
    // Runs after both passes, so it covers --quick and explicit numbers alike. Zero is allowed
    // where it has a meaning, as for the line time, the key generation time and the slow-screen
    // runs. The test for an empty rate list must stand before min_element, whose result may not be
    // dereferenced for an empty range.
    if (c->runs < 1 || c->keys < 1 || c->out_mib < 1 || c->slow_mib < 1 || c->paste_kib < 1 ||
        c->idle_seconds <= 0 || c->router_runs < 1 || c->console_rate < 1 || c->line_time_ms < 0 ||
        c->keygen_s < 0 || c->all_lines < 1 || c->flood_runs < 1 || c->flood_seconds <= 0 ||
        c->screen_seconds <= 0 || c->screen_runs < 0 || c->screen_rates.empty() ||
        *std::min_element(c->screen_rates.begin(), c->screen_rates.end()) < 1) {
        usage();
        return false;
    }
    // A second twik build is measured beside the first.
    auto &sys = c->systems;
    // Giving --twik-before is enough to have it measured. It goes right after twik, so "twik,tmux"
    // becomes twik, twik-before, tmux; without twik in the list it goes first. A place the user
    // gave it is kept.
    if (!c->twik_before.empty() && std::find(sys.begin(), sys.end(), "twik-before") == sys.end()) {
        auto at = std::find(sys.begin(), sys.end(), "twik");
        sys.insert(at == sys.end() ? sys.begin() : at + 1, "twik-before");
    }
    return true;
}

// Path of the running binary, or an empty string on failure. main uses it twice: as the helper
// that sessions run, and to find twik and twik-lab beside it.
std::string self_path()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return "";
    // readlink writes no closing zero; the size passed to it was one less than the buffer to leave
    // room for this one.
    buf[n] = 0;
    return buf;
}

// Replaces the file. A stream that could not be opened stays in the failed state, so the one test
// at the end reports that too.
bool write_text(const std::string &path, const std::string &text)
{
    std::ofstream f(path);
    f << text;
    return static_cast<bool>(f);
}

// The telnet that twik finds first on PATH.
bool write_standin(const std::string &dir)
{
    // For "telnet localhost 2003" the script takes TWIK_BENCH_ARGS_2003 if that is set and not
    // empty, else TWIK_BENCH_ARGS. The digits test stands before eval so that only a number is
    // built into the evaluated text. $args is unquoted on purpose: the shell must split it into
    // words, so no single argument can contain a space.
    std::string path = dir + "/telnet";
    bool ok =
        write_text(path, "#!/bin/sh\n"
                         "# twik starts \"telnet localhost 200N\": run the benchmark's\n"
                         "# session program instead (its mode and options come from\n"
                         "# TWIK_BENCH_ARGS_200N when set, else TWIK_BENCH_ARGS).\n"
                         "args=$TWIK_BENCH_ARGS\n"
                         "case \"$2\" in\n"
                         "'' | *[!0-9]*) ;;\n"
                         "*) eval \"a=\\${TWIK_BENCH_ARGS_$2-}\"; [ -n \"$a\" ] && args=$a ;;\n"
                         "esac\n"
                         "exec \"$TWIK_BENCH_HELPER\" $args\n");
    // A search of PATH passes over files without the executable bit, which a newly written file
    // does not have.
    return ok && chmod(path.c_str(), 0755) == 0;
}

// Starts from the driver's own environment and removes what would make results depend on where the
// bench was started. With TMUX or STY left in, tmux and screen would take themselves to be nested
// in another session, and COLUMNS or LINES could override the size of the outer terminal.
std::vector<std::string> base_env()
{
    std::vector<std::string> env;
    // These are prefixes of whole entries: "TERM=" matches TERM but not TERMINFO, while
    // "TWIK_BENCH_", without the equals sign, drops the whole family.
    const char *drop[] = {
        "TMUX=",    "TMUX_PANE=", "STY=",        "WINDOW=",    "TERM=",       "LC_ALL=",
        "COLUMNS=", "LINES=",     "TWIK_BENCH_", "SCREENDIR=", "TMUX_TMPDIR="};
    for (char **e = environ; *e != nullptr; e++) {
        std::string s = *e;
        bool keep = true;
        // rfind from position 0 can match only at the start, which makes it a prefix test.
        for (const char *d : drop)
            keep = keep && s.rfind(d, 0) != 0;
        if (keep)
            env.push_back(s);
    }
    // Added after the filter, so TERM and LC_ALL each occur once; with duplicates it would be up
    // to the reading program which one counts.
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
    // Searches the PATH the sessions will get, not the driver's own. Gives an empty string when no
    // directory has an executable prog.
    std::string path;
    for (const auto &e : env) {
        if (e.rfind("PATH=", 0) == 0)
            path = e.substr(5);
    }
    for (const auto &dir : split(path, ':')) {
        // Compared as text, so skip must be spelled as it stands in PATH.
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
    // A negative result means that the arguments name no session program. This must come before
    // parse_args, which would refuse a word such as "echo".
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
    // A write to something whose reader is gone then fails with an error instead of killing the
    // driver. Ignored signals stay ignored across exec, so Outer::spawn sets the default again in
    // the child.
    signal(SIGPIPE, SIG_IGN);
    // The zeroed flags leave out SA_RESTART: a signal breaks off blocking calls with EINTR, so the
    // loops soon come round to g_interrupted.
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
    // mkdtemp has filled in the Xs in place, so tmpl now holds the directory's real name.
    ctx.base = tmpl;
    ctx.standin_dir = ctx.base + "/bin";
    mkdir(ctx.standin_dir.c_str(), 0755);
    ctx.env = base_env();
    // Before anything ran, the scratch directory goes with a failure.
    auto give_up = [&](int status) {
        // The overload with an error_code does not throw, so a failed removal cannot take the
        // place of the status.
        std::error_code ec;
        std::filesystem::remove_all(ctx.base, ec);
        return status;
    };
    if (!write_standin(ctx.standin_dir)) {
        std::fprintf(stderr, "twik-bench: cannot write the telnet stand-in\n");
        return give_up(1);
    }
    // Checked before the first measurement, so that a missing client or twik-lab does not cost a
    // long run. Without a router test neither is needed.
    if (runs_router(cfg)) {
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
    // Ends what the phases left running, before the load is read again and before the directory
    // holding their launches may be removed.
    end_descendants(3);
    // This and the elapsed time must be in cfg before Report is built from it.
    cfg.load_after = capture("cut -d' ' -f1-3 /proc/loadavg");
    cfg.elapsed_s = static_cast<double>(now_ns() - started) / 1e9;

    std::vector<std::string> names;
    for (const auto &s : bench.systems())
        names.push_back(s->name);
    Report report(cfg, bench.results(), names);
    if (std::string t = report.table(); !t.empty())
        std::printf("\n%s", t.c_str());
    if (std::string h = report.hidden_table(); !h.empty())
        std::printf("\n%s", h.c_str());
    if (std::string h = report.screen_table(); !h.empty())
        std::printf("\n%s", h.c_str());
    if (std::string h = report.all_table(); !h.empty())
        std::printf("\n%s", h.c_str());
    if (std::string h = report.output_log_table(); !h.empty())
        std::printf("\n%s", h.c_str());
    std::string g = report.goals();
    if (!g.empty())
        std::printf("\ntwik's goals:\n%s", g.c_str());
    // A report that cannot be written is only a warning: the tables are on stdout by now, and the
    // exit status stays as it is.
    if (!cfg.out_md.empty() && !write_text(cfg.out_md, report.markdown()))
        std::fprintf(stderr, "twik-bench: cannot write %s\n", cfg.out_md.c_str());
    if (!cfg.data_tsv.empty() && !write_text(cfg.data_tsv, report.tsv()))
        std::fprintf(stderr, "twik-bench: cannot write %s\n", cfg.data_tsv.c_str());

    std::error_code ec;
    if (bench.results().problems.empty())
        std::filesystem::remove_all(ctx.base, ec);
    else
        std::fprintf(stderr, "twik-bench: logs kept in %s\n", ctx.base.c_str());
    // Tested before the problems, since an interruption can cause some itself. 130 is the shell's
    // 128 plus SIGINT, given here for SIGTERM and SIGHUP too.
    if (g_interrupted)
        return 130;
    return bench.results().problems.empty() ? 0 : 3;
}
