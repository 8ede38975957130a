// The hidden flood: a session that is not shown writes as fast as it can
// while the shown one echoes. How fast its writer gets on (against a
// terminal nobody reads, where it blocks once the buffer is full), how long
// one of its writes blocked, what it does to the shown session's echo, and
// the system's memory with nine such sessions, and with nine quiet ones.
#include "bench/driver.h"

#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <sys/inotify.h>
#include <sys/stat.h>

namespace bench
{

namespace
{

// The flood.<pid> files of a launch's directory.
std::vector<std::string> flood_files(const std::string &dir)
{
    std::vector<std::string> v;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return v;
    while (dirent *e = readdir(d)) {
        if (std::string(e->d_name).rfind("flood.", 0) == 0)
            v.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
    return v;
}

// Starts every flooder of the launch at once.
void go(const Launch &l)
{
    std::ofstream(l.dir + "/go") << "go\n";
}

// The number of flooder results, once there are n of them or time is up.
bool wait_floods(Launch &l, size_t n, double seconds)
{
    return l.out.wait_for([&] { return flood_files(l.dir).size() >= n || g_interrupted; }, seconds,
                          l.watch) &&
           flood_files(l.dir).size() >= n;
}

} // namespace

bool Bench::launch_hidden(System &sys, Launch &l, const std::vector<std::string> &hidden, int n,
                          const std::vector<std::string> &shown)
{
    if (!open_launch(sys, l))
        return false;
    auto prog = [&](std::vector<std::string> args) {
        args.insert(args.begin(), ctx_.helper);
        args.push_back("--dir");
        args.push_back(l.dir);
        return args;
    };
    sys.last_error.clear();
    return sys.start_hidden(ctx_, l, prog(shown), prog(hidden), n);
}

void Bench::hidden_flood(System &sys)
{
    char secs[32];
    std::snprintf(secs, sizeof secs, "%g", cfg_.flood_seconds);
    const std::vector<std::string> flood = {"flood", "--seconds", secs};
    const double wait_s = cfg_.flood_seconds + 15;
    {
        Launch l;
        if (!launch_hidden(sys, l, flood, 1) || !echo_sync(l)) {
            problem(sys, "hf_rate", "hidden flood",
                    sys.last_error.empty() ? "typed keys did not come back" : sys.last_error);
            teardown(sys, l);
            return;
        }
        std::vector<Outer *> outs = {&l.out};
        std::vector<std::vector<double>> idle, busy;
        std::vector<bool> ok_idle, ok_busy;
        echo_keys(outs, cfg_.warm_keys, cfg_.keys, 0, idle, ok_idle);
        const uint64_t screen0 = l.out.raw_bytes;
        const auto procs = processes_of(sys.exe);
        const CpuTime c0 = cpu_time(procs);
        const uint64_t t_go = now_ns();
        go(l);
        // Keys for as long as the flood lasts (less its last tenth of a second).
        const uint64_t end =
            now_ns() + static_cast<uint64_t>(std::max(0.1, cfg_.flood_seconds - 0.1) * 1e9);
        echo_keys(outs, cfg_.warm_keys, 1 << 30, end, busy, ok_busy);
        const bool flooded = wait_floods(l, 1, wait_s);
        const uint64_t screen = l.out.raw_bytes - screen0;
        const CpuTime c1 = cpu_time(procs);
        if (!procs.empty())
            res_.add("hf_cpu", sys.name,
                     100.0 * static_cast<double>(c1.ns - c0.ns) /
                         static_cast<double>(now_ns() - t_go));
        FloodResult fr;
        if (!flooded || !read_flood_result(flood_files(l.dir)[0], &fr)) {
            problem(sys, "hf_rate", "hidden flood", "the hidden writer published no result");
        } else {
            const double rate =
                static_cast<double>(fr.bytes) / 1e6 / (static_cast<double>(fr.elapsed_ns) / 1e9);
            res_.add("hf_rate", sys.name, rate);
            res_.add("hf_block", sys.name, static_cast<double>(fr.longest_ns) / 1e6);
            res_.add("hf_blocked", sys.name,
                     100.0 * static_cast<double>(fr.blocked_ns) /
                         static_cast<double>(fr.elapsed_ns));
            // Bytes on the user's screen while it flooded: the echo of the
            // keys, and whatever of the hidden session leaked there.
            res_.add("hf_screen", sys.name, static_cast<double>(screen) / 1e3);
            std::fprintf(
                stderr,
                "  %s hidden writer: %.1f MB/s, %.1f MB in %.1f s, longest write "
                "%.1f ms, blocked %.0f%% of the time; %.1f kB reached the screen\n",
                sys.name.c_str(), rate, static_cast<double>(fr.bytes) / 1e6,
                static_cast<double>(fr.elapsed_ns) / 1e9, static_cast<double>(fr.longest_ns) / 1e6,
                100.0 * static_cast<double>(fr.blocked_ns) / static_cast<double>(fr.elapsed_ns),
                static_cast<double>(screen) / 1e3);
        }
        if (!ok_idle[0] || !ok_busy[0] || idle[0].empty() || busy[0].empty()) {
            problem(sys, "hf_lat_p50", "echo beside a hidden flood",
                    "a typed key did not come back within 5 s");
        } else {
            const double i50 = percentile(idle[0], 0.5), i99 = percentile(idle[0], 0.99);
            const double b50 = percentile(busy[0], 0.5), b99 = percentile(busy[0], 0.99);
            res_.add("hf_idle_p50", sys.name, i50);
            res_.add("hf_idle_p99", sys.name, i99);
            res_.add("hf_lat_p50", sys.name, b50);
            res_.add("hf_lat_p99", sys.name, b99);
            res_.add("hf_x_p50", sys.name, b50 / i50);
            res_.add("hf_x_p99", sys.name, b99 / i99);
            std::fprintf(stderr,
                         "  %s echo: p50 %.0f us, p99 %.0f us idle; p50 %.0f us, p99 %.0f us "
                         "while the hidden session floods (%zu keys)\n",
                         sys.name.c_str(), i50, i99, b50, b99, busy[0].size());
        }
        teardown(sys, l);
    }
    // Memory with nine hidden sessions beside the shown one (twik has ten
    // slots), flooding and quiet; the shown one must still echo afterwards.
    constexpr int kHidden = 9;
    for (bool flooding : {true, false}) {
        if (g_interrupted || sys.exe.empty())
            return;
        const std::string what =
            std::string("ten sessions, nine hidden ") + (flooding ? "flooding" : "quiet");
        const std::string key = flooding ? "hf_rss_flood" : "hf_rss_quiet";
        Launch l;
        if (!launch_hidden(sys, l, flooding ? flood : std::vector<std::string>{"echo"}, kHidden) ||
            !echo_sync(l)) {
            problem(sys, key, what,
                    sys.last_error.empty() ? "typed keys did not come back" : sys.last_error);
            teardown(sys, l);
            continue;
        }
        if (flooding) {
            go(l);
            if (!wait_floods(l, kHidden, wait_s)) {
                problem(sys, key, what, "the hidden writers published no result");
                teardown(sys, l);
                continue;
            }
            double mb = 0;
            for (const auto &f : flood_files(l.dir)) {
                FloodResult fr;
                if (read_flood_result(f, &fr))
                    mb += static_cast<double>(fr.bytes) / 1e6;
            }
            res_.add("hf_rate9", sys.name, mb / cfg_.flood_seconds);
        } else {
            l.out.pump_for(0.5);
        }
        const auto procs = processes_of(sys.exe);
        const double kib = static_cast<double>(peak_rss_kib(procs));
        if (!echo_sync(l)) {
            problem(sys, key, what, "the shown session did not echo after the flood");
        } else {
            res_.add(key, sys.name, kib);
            std::fprintf(stderr, "  %s %s: peak RSS %.0f KiB\n", sys.name.c_str(), what.c_str(),
                         kib);
        }
        teardown(sys, l);
    }
}

// Every system that has hidden sessions, the terminal nobody reads and the
// one only script reads; the first one goes round from run to run.
void Bench::hidden_flood_round(int run)
{
    if (!no_reader_)
        no_reader_ = make_system("no reader", "");
    if (!bare_reader_)
        bare_reader_ = make_system("bare reader", "");
    std::vector<System *> order;
    for (auto &s : systems_) {
        if (s->multi())
            order.push_back(s.get());
    }
    order.push_back(no_reader_.get());
    order.push_back(bare_reader_.get());
    std::rotate(order.begin(), order.begin() + run % static_cast<int>(order.size()), order.end());
    for (System *s : order) {
        if (!g_interrupted)
            hidden_flood(*s);
    }
}

} // namespace bench
