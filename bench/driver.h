// The driver's shared declarations: the run's settings, the results, the
// router lab it starts, the bench that runs the phases, and the report.
#pragma once

#include "bench/bench.h"
#include "bench/systems.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace bench
{

// Set by SIGINT, SIGTERM and SIGHUP: the phases stop early.
extern std::atomic<bool> g_interrupted;

// What the run measures and where it writes, from the command line.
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
    // The hidden flood: how long the hidden sessions write, and its runs.
    double flood_seconds = 10;
    int flood_runs = 3;
    // The router console of the router paste: twik-lab's intake rate and time per line.
    int console_rate = 3000;
    int line_time_ms = 5;
    // How long key generation keeps the router from taking input.
    int keygen_s = 20;
    // The paste typed into ten routers at once ("all"): its lines.
    int all_lines = 1000;
    // The slow screen: how long each of its cases lasts, the rates (KB/s) the
    // outer terminal is read at, and its runs (0: as many as --runs, at most 3).
    double screen_seconds = 10;
    std::vector<int> screen_rates = {20, 200};
    int screen_runs = 0;
    // The router pastes go to a lab whose enable asks for a password: the
    // console is left in user mode, and the pasted text begins with enable,
    // the password and configure terminal.
    bool enable_password = false;
    bool quick = false;
    std::vector<std::string> systems = {"twik", "tmux", "screen", "dtach", "direct"};
    // Not in the full run unless asked for: "modes" (echo and output of a
    // plain session against one that sets terminal modes), "hidden-flood",
    // "slow-screen", "all" (one paste typed into ten routers at once) and
    // "output-log" (the output with a record of the session kept).
    std::set<std::string> tests = {"idle",  "latency", "throughput",    "slow",
                                   "paste", "router",  "router-keygen", "router-ask"};
    std::string twik;
    std::string twik_before; // a second twik build, the system "twik-before"
    std::string twik_before_rev;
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

// ---------------------------------------------------------------- the router lab

// The configuration as pasted: every line ended by a CR, as a terminal sends Enter.
std::string router_paste_text(const std::vector<std::string> &config);
// The lines a paste begins with when enable asks for a password: enable, the
// password (which the console does not echo) and configure terminal.
std::vector<std::string> enable_password_lines();
// The time the console itself needs to take the text in: its bytes at the
// console's rate, and the time it spends on each line.
double intake_seconds(const Config &cfg, size_t bytes, size_t lines);

// A router paste: what is pasted, how the router's console behaves, and
// where its results go.
struct RouterVariant {
    std::string test;  // its name in --tests
    std::string key;   // the prefix of its results: KEY_s, KEY_x, KEY_lines, KEY_drop
    std::string label; // its name in the table and in messages
    std::string where; // what the configuration is pasted into, for the table
    std::vector<std::string> config;
    std::vector<std::string> lab_args; // twik-lab's options beyond the console's rate
    int busy_s = 0;                    // time the router takes no input (key generation)
};
// The router pastes, in the order they run: the plain one, one with key
// generation, one into a console that asks for the cursor position.
std::vector<RouterVariant> router_variants(const Config &cfg);
// Whether the run includes any router paste, or the paste into ten routers
// (and so needs twik-lab and telnet).
bool runs_router(const Config &cfg);

// twik-lab serving count router consoles, R0, R1, ..., on free ports from
// port on, with their logs (the bytes each console kept) and its counters
// (stderr) in a directory of its own.
struct RouterLab {
    pid_t pid = -1;
    int port = 0;
    int count = 1;
    std::string dir;
    std::string log(int router = 0) const
    {
        return dir + "/R" + std::to_string(router) + ".log";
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

// A file's bytes from offset from on ("" when it cannot be read), and its size.
std::string file_text(const std::string &path, uint64_t from = 0);
uint64_t file_size(const std::string &path);

// Starts the lab (lab.count routers) on ports of 21000..28999 that nothing
// listens on (never the lab ports 2000..2009 a user may have taken), trying
// others when it cannot listen. Its stdin is /dev/null, its stdout and stderr
// files in lab.dir. args are further options for twik-lab.
bool start_lab(const Config &cfg, RouterLab &lab, int seq, const std::vector<std::string> &args,
               std::string *err);
// Ends the lab (TERM: it writes its counters and exits) and collects it.
void stop_lab(RouterLab &lab);
// The counters twik-lab wrote for a router's connection ("R0: bytes received
// N, bytes dropped D, lines received M, most bytes waiting W", one line per
// connection when it closes or the lab stops); should there be more than one,
// the one that saw most. *waiting is -1 when the lab does not report it.
// Types keys into a session until its console answers with prompt (up to 3 s
// each time), at most attempts times; false when it never did.
bool type_until(Launch &l, const std::string &keys, const std::string &prompt, int attempts);
bool lab_counters(const RouterLab &lab, unsigned long long *received, unsigned long long *dropped,
                  unsigned long long *lines, long long *waiting, int router = 0);

// The bytes sent so far by the TCP sockets (IPv4 and IPv6) whose local port
// is in [lo, hi], added up per port; false when the kernel does not tell.
bool tcp_sent_by_port(int lo, int hi, std::map<int, uint64_t> &sent);
// Watches the bytes a lab's consoles send (their echo and prompts), from a
// thread of its own every few milliseconds: when each port last sent.
class PortWatch
{
  public:
    PortWatch() = default;
    PortWatch(const PortWatch &) = delete;
    PortWatch &operator=(const PortWatch &) = delete;
    ~PortWatch();
    bool start(int lo, int hi, int every_ms);
    void stop();
    // The now_ns() time port last sent more, 0 when it has sent nothing since start.
    uint64_t changed_ns(int port) const;
    // The latest of these over every port.
    uint64_t last_change_ns() const;

  private:
    struct Seen {
        uint64_t bytes = 0;
        uint64_t changed_ns = 0;
    };
    int lo_ = 0, hi_ = 0;
    uint64_t started_ = 0;
    std::map<int, Seen> ports_;
    mutable std::mutex mu_;
    std::atomic<bool> run_{false};
    std::thread thread_;
};

// What the console kept, against the configuration: a line is intact when its
// text and its line end arrived, byte for byte. Lines are matched in order
// (the "!" lines repeat); a line that matches none is damaged. The terminal's
// answers to the console's requests for the cursor position (ESC [ row ; col
// R), which the router takes unseen, are not part of any line; a part of one
// is.
struct ConfigCheck {
    uint32_t intact = 0;
    uint32_t damaged = 0;
    std::string first_damaged;
};

ConfigCheck check_config(const std::string &kept, const std::vector<std::string> &config);

// ---------------------------------------------------------------- the slow screen

// The shown session's output (bytes/s), far more than the slow terminal takes;
// the hidden session's log lines a second; a key typed every so often.
constexpr double SCREEN_OUTPUT = 1e6;
constexpr double SCREEN_LOG_LINES = 200;
constexpr double SCREEN_KEY_EVERY = 0.5;
// One case of the slow screen: the outer terminal read at a fixed rate, or
// read at full speed and stopped with Ctrl+S for the middle three fifths.
struct ScreenCase {
    std::string key;   // the prefix of its results
    std::string label; // its name in the table and in messages
    double rate = 0;   // bytes/s the outer terminal is read at; 0: no limit
    bool xoff = false;
};
// The rate-limited cases in the order of --slow-screen-rates, then Ctrl+S.
std::vector<ScreenCase> screen_cases(const Config &cfg);
// The slow screen's runs.
int slow_screen_rounds(const Config &cfg);

// ---------------------------------------------------------------- keys at the session

// Keys typed into a session (each byte and when it was typed) against the
// bytes the session read: each key in turn goes with the first arrival of
// its byte, not earlier than it was typed, after the previous key's; other
// bytes (flow control passed on, a sync key) are passed over. A key that did
// not arrive counts the time it waited until end_ns, as a lower bound.
struct KeyDelays {
    std::vector<double> ms; // one per key typed, in order
    std::vector<bool> came; // whether it arrived, likewise
    int missing = 0;        // keys that did not arrive
};
KeyDelays match_keys(const std::vector<KeyArrival> &typed, const std::vector<KeyArrival> &arrived,
                     uint64_t end_ns);
// The q-quantile of the delays (as percentile() takes it), and whether it is
// only a lower bound (a key that did not arrive); NAN when there are none.
double key_percentile(const KeyDelays &d, double q, bool *lower_bound);

// ---------------------------------------------------------------- the bench

// The q-quantile of v (0.5: the median), NAN when v is empty.
double percentile(std::vector<double> v, double q);
// Types one key on the terminal and waits until its echo is back: the time it
// took in µs, or -1 when it did not come back within 5 s. What else the key
// caused is read before it returns.
double echo_one(Outer &out, char c);
// Types keys on the terminals round-robin, warm ones first, each until its
// echo is back (a different terminal first each time); the times of the keys
// after the warm ones go to lat[i], in µs. A terminal whose key did not come
// back within 5 s drops out (ok[i] false). deadline (a now_ns() time, 0 for
// none) stops it early.
void echo_keys(const std::vector<Outer *> &outs, int warm, int keys, uint64_t deadline,
               std::vector<std::vector<double>> &lat, std::vector<bool> &ok);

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
    // A launch's directory (watched for the session programs' files) and its
    // outer terminal.
    bool open_launch(System &sys, Launch &l);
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
    // as: the key of its results when not the usual one; modes: the session
    // sets terminal modes first; record: before the output, the steps that
    // start a record of the session (Record::Detour: the same steps without
    // the record), and after it the record checked against the output.
    enum class Record { None, Detour, Kept };
    void output_phase(System &sys, bool slow, const std::string &as = "", bool modes = false,
                      Record record = Record::None);
    void modes_round(int run);
    // One shown session (the echoer unless shown names another program) and
    // n hidden ones running hidden.
    bool launch_hidden(System &sys, Launch &l, const std::vector<std::string> &hidden, int n,
                       const std::vector<std::string> &shown = {"echo"});
    void hidden_flood_round(int run);
    void hidden_flood(System &sys);
    // The shown session streaming to a slow outer terminal, a hidden one
    // logging, keys typed into the shown one.
    void slow_screen_round(int run);
    void slow_screen(System &sys, const ScreenCase &c);
    void paste_phase(System &sys);
    void router_phase(System &sys, const RouterVariant &v);
    bool router_sync(Launch &l);
    // One paste typed into ten routers at once, each system in turn (and
    // twik's into one router alone).
    void all_round(int run);
    void all_phase(System &sys, int routers);
    // The output with and without a record of the session, in turn.
    void output_log_round(int run);
    // The record of an output of lines numbered lines (in file from offset
    // from on) against what the session wrote: byte for byte, its results
    // under key.
    void check_record(System &sys, Launch &l, const std::string &file, uint64_t from,
                      uint32_t lines, const std::string &key);

    Config cfg_;
    Context ctx_;
    Results res_;
    std::vector<std::unique_ptr<System>> systems_;
    std::map<std::string, double> rss_run_; // peak RSS of the current run, 1 session
    int labs_ = 0;                          // router labs started so far
    std::unique_ptr<System> no_reader_;     // the hidden flood's baselines
    std::unique_ptr<System> bare_reader_;
};

// ---------------------------------------------------------------- report

// The output of a command's stdout, without the trailing line end.
std::string capture(const std::string &cmd);

class Report
{
  public:
    Report(const Config &cfg, const Results &res, const std::vector<std::string> &names)
        : cfg_(cfg), res_(res), names_(names)
    {
    }
    std::string table() const;
    // The hidden flood's figures, a column per system and the terminal
    // nobody reads; "" when it did not run.
    std::string hidden_table() const;
    // The slow screen's figures, a column per system; "" when it did not run.
    std::string screen_table() const;
    // The paste into ten routers at once, a column per system; "" when it did not run.
    std::string all_table() const;
    // The output with and without a record, a column each; "" when it did not run.
    std::string output_log_table() const;
    std::string goals() const;
    std::string markdown() const;
    std::string tsv() const;
    std::string router_method() const;

  private:
    double med(const std::string &k, const std::string &s) const
    {
        return res_.median(k, s);
    }
    // The smallest value of the runs (the worst for a count of lines kept).
    double lowest(const std::string &k, const std::string &s) const
    {
        if (!res_.has(k, s))
            return NAN;
        const auto &v = res_.values.at(k).at(s);
        return *std::min_element(v.begin(), v.end());
    }
    const Config &cfg_;
    const Results &res_;
    const std::vector<std::string> &names_;
};

} // namespace bench
