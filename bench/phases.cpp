// The bench's launches and the phases that measure idle cost, echo latency,
// output (at full speed and to a slow terminal) and paste speed; run() takes
// every phase in turn, the systems interleaved within each.
#include "bench/driver.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>

namespace bench
{

// Nearest rank, without interpolation, so the result is a value that was measured. Of 10 values, q
// 0.5 gives rank 5 and q 0.99 gives rank ceil(9.9) = 10; q 0 gives the smallest. v is a copy
// because it is sorted here. An empty list gives NaN.
double percentile(std::vector<double> v, double q)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    size_t k = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
    return v[std::min(v.size() - 1, k == 0 ? 0 : k - 1)];
}

// Microseconds from typing c until the chunk that holds it was read, or -1 if it did not come
// back. The sink is in place before the key is typed, since type() may read as well. Only the
// first match counts, so a later redraw of the same character does not move the time.
double echo_one(Outer &out, char c)
{
    bool seen = false;
    uint64_t seen_at = 0;
    out.sink = [&](const char *p, size_t len, uint64_t t) {
        if (!seen && std::memchr(p, c, len) != nullptr) {
            seen = true;
            seen_at = t;
        }
    };
    uint64_t t0 = now_ns();
    bool back = out.type(&c, 1) && out.wait_for([&] { return seen; }, 5);
    // Whatever else the key caused (a line break, a redraw) is read before the next.
    out.wait_quiet(1, 0.2);
    // The sink refers to this call's locals, so it must not outlive the call.
    out.sink = nullptr;
    return back ? static_cast<double>(seen_at - t0) / 1000.0 : -1;
}

// lat and ok are indexed like outs. Warm-up keys are typed but not stored, and a deadline of 0
// means none. A terminal that fails once is left out from then on, as each further key could cost
// another 5 s; its earlier values stay in lat, so callers must look at ok first.
void echo_keys(const std::vector<Outer *> &outs, int warm, int keys, uint64_t deadline,
               std::vector<std::vector<double>> &lat, std::vector<bool> &ok)
{
    const size_t n = outs.size();
    lat.assign(n, {});
    ok.assign(n, true);
    for (int k = 0; k < warm + keys && !g_interrupted; k++) {
        if (deadline != 0 && now_ns() >= deadline)
            break;
        const char c = alnum(static_cast<uint64_t>(k));
        for (size_t j = 0; j < n; j++) {
            // With three terminals, key 0 goes to 0, 1, 2, key 1 to 1, 2, 0 and key 2 to 2, 0, 1.
            const size_t i = (j + static_cast<size_t>(k)) % n; // a different first each time
            if (!ok[i])
                continue;
            const double us = echo_one(*outs[i], c);
            if (us < 0)
                ok[i] = false;
            else if (k >= warm)
                lat[i].push_back(us);
        }
    }
}

namespace
{

// Reads every terminal for this long (the shared idle window).
void pump_all(size_t n, const std::function<Outer &(size_t)> &at, double seconds)
{
    uint64_t deadline = now_ns() + static_cast<uint64_t>(seconds * 1e9);
    std::vector<pollfd> pfds(n);
    for (;;) {
        uint64_t t = now_ns();
        if (t >= deadline || g_interrupted)
            return;
        // The descriptors are fetched anew on each turn; a closed terminal has -1, which poll
        // passes over.
        for (size_t i = 0; i < n; i++)
            pfds[i] = {at(i).master, POLLIN, 0};
        // Sleeps to the end of the window unless something arrives, so the driver itself adds next
        // to no load while idle cost is measured.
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

} // namespace

// Keeps the order of the list, which is the order the phases go through. An unknown or missing
// system ends the bench before anything is launched. direct has no program of its own, so an empty
// exe is right for it alone.
bool Bench::add_systems()
{
    for (const auto &name : cfg_.systems) {
        auto s = make_system(name, cfg_.twik, cfg_.twik_before);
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

// Notes a failure and lets the run go on. The line in problems makes main keep the logs and exit
// with 3. failed is counted per metric and system, so metric should be the name under which the
// missing value would have been stored.
void Bench::problem(const System &sys, const std::string &metric, const std::string &what,
                    const std::string &why)
{
    std::string line = sys.name + ", " + what + ": " + why;
    std::fprintf(stderr, "  PROBLEM %s\n", line.c_str());
    res_.problems.push_back(line);
    res_.failed[metric][sys.name]++;
}

// The id goes up over the whole bench and is not used again, so a file such as count.result from
// an earlier launch cannot be taken for this one's.
bool Bench::open_launch(System &sys, Launch &l)
{
    l.id = ++ctx_.launches;
    l.dir = ctx_.base + "/L" + std::to_string(l.id);
    mkdir(l.dir.c_str(), 0755);
    // Non-blocking because Outer::pump reads the watch until it is empty. Without a watch the
    // bench still works, as wait_for looks again at least every 50 ms.
    l.watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // These events come when a file is renamed into place or closed after writing, not when it is
    // created, so a wake-up points to a finished file.
    if (l.watch >= 0)
        inotify_add_watch(l.watch, l.dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    if (!l.out.open(80, 24)) {
        sys.last_error = "no pseudo-terminal";
        return false;
    }
    return true;
}

// Starts the first session, adds numbers 2 to sessions and goes back to the first. On false the
// launch may be half up, so the caller must still quit or tear it down; the reason is in
// last_error if the system gave one.
bool Bench::launch(System &sys, Launch &l, const std::vector<std::string> &prog_args, int sessions)
{
    if (!open_launch(sys, l))
        return false;
    std::vector<std::string> prog = {ctx_.helper};
    prog.insert(prog.end(), prog_args.begin(), prog_args.end());
    prog.push_back("--dir");
    prog.push_back(l.dir);
    // Cleared so that a reason left by an earlier launch is not reported for this one.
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
    // The terminal goes back to a plain, fast reader first. The sink may refer to a phase's
    // locals, and a slow or stopped reader could hold up the system's last output and with it its
    // end.
    l.out.sink = nullptr;
    l.out.read_size = 64 * 1024;
    l.out.pause_ns = 0;
    l.out.set_rate(0);
    l.out.stopped = false;
    pid_t child = l.out.child;
    // Waits at most 3 s, and only if the system could be asked. Whatever survives is left to
    // end_descendants, which the callers run.
    if (sys.quit(ctx_, l) && child > 0)
        l.out.wait_for([&] { return reap(child); }, 3);
}

// Ends the only launch there is, and everything it left.
void Bench::teardown(System &sys, Launch &l)
{
    // end_descendants takes every process below the driver, not just this launch's. Rounds with
    // several launches up therefore call quit for each and end the rest once, after the last.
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
        // Drops a # that was on the screen before, so that only a new one counts. No sink may be
        // set here, or text would stay empty.
        l.out.text.clear();
        if (!l.out.type("#"))
            return false;
        if (l.out.wait_for([&] { return l.out.text.find('#') != std::string::npos; }, 5)) {
            // Reads the echo's trailing output now, so that it does not run into the first
            // measured key.
            l.out.wait_quiet(20, 1);
            return true;
        }
    }
    return false;
}

// The same for the generator and the counter, which answer PROBE_KEY.
bool Bench::probe(Launch &l)
{
    // One attempt with a longer limit. As in echo_sync, text must be cleared first, or the marker
    // of an earlier probe would be found at once.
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
    // Keeps the highest value over the phases of one run; run() stores it as a single rss1 per
    // system. The processes must still be alive, so phases call this before teardown.
    rss_run_[sys.name] = std::max(rss_run_[sys.name], kib);
}

// Idle CPU and echo latency. Every system runs at once, with one and with ten
// echoing sessions, each on its own outer terminal; the idle window is shared
// and keys go round-robin from one terminal to the next, so that whatever
// else the machine does falls on all of them alike.
void Bench::echo_round(int run)
{
    // run() goes on for the longest of all the counts, so each test checks its own. With 5 runs
    // and 2 idle runs, rounds 0 and 1 measure both and rounds 2 to 4 latency only.
    const bool idle = cfg_.tests.count("idle") && run < cfg_.idle_runs;
    const bool latency = cfg_.tests.count("latency") && run < cfg_.runs;
    if (!idle && !latency)
        return;
    struct Setup {
        System *sys;
        int sessions;
        // Held by pointer, so that the terminal stays where it is when setups grows and its
        // elements move.
        std::unique_ptr<Launch> l;
        std::vector<pid_t> procs; // the processes this launch added
        std::vector<double> lat;
        bool ok = true;
        std::string what;
    };
    std::vector<Setup> setups;
    // Holds the failed launches, and so their terminals, until the processes are ended at the
    // bottom of the round.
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
            // A system's one-session and ten-session launches are up together, so each one's
            // processes are found as those that are new since this point.
            auto before = processes_of(s->exe);
            if (g_interrupted || !launch(*s, *st.l, {"echo"}, sessions) || !echo_sync(*st.l)) {
                problem(*s, sessions == 1 ? "lat1_p50" : "lat10_p50", st.what,
                        s->last_error.empty() ? "typed keys did not come back" : s->last_error);
                // Not teardown, which would end the launches already up as well.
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
        // Lets start-up output die down, so that it is not counted as idle cost.
        for (auto &st : setups)
            st.l->out.wait_quiet(200, 2);
        std::vector<CpuTime> c0;
        // One reading per setup, in the same order: c0[i] belongs to setups[i], so setups must not
        // change before the second reading.
        for (auto &st : setups)
            c0.push_back(cpu_time(st.procs));
        uint64_t t0 = now_ns();
        pump_all(
            setups.size(), [&](size_t i) -> Outer & { return setups[i].l->out; },
            cfg_.idle_seconds);
        // The time that really passed, as an interruption can cut the window short.
        double secs = static_cast<double>(now_ns() - t0) / 1e9;
        for (size_t i = 0; i < setups.size(); i++) {
            auto &st = setups[i];
            // Right for direct, which has no processes of its own; for a system with a program it
            // is a problem, because a cost of zero would be false.
            if (st.procs.empty()) {
                if (!st.sys->exe.empty())
                    problem(*st.sys, "idle" + sfx(st), st.what,
                            "no process of " + st.sys->exe + " found");
                continue;
            }
            CpuTime c1 = cpu_time(st.procs);
            // Share of one core: 30 ms of CPU time in 10 s is 0.3%. Several busy processes
            // together can pass 100%.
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
        // The same rotation as in echo_keys, but here a failure is noted at once and the terminal
        // is left out for the rest of the round.
        for (int k = 0; k < cfg_.warm_keys + cfg_.keys && !g_interrupted; k++) {
            const char c = alnum(static_cast<uint64_t>(k));
            for (size_t j = 0; j < n; j++) {
                auto &st = setups[(j + static_cast<size_t>(k)) % n]; // a different first each time
                if (!st.ok)
                    continue;
                const double us = echo_one(st.l->out, c);
                if (us < 0) {
                    st.ok = false;
                    problem(*st.sys, "lat" + sfx(st) + "_p50", st.what,
                            "a typed key did not come back within 5 s");
                } else if (k >= cfg_.warm_keys) {
                    st.lat.push_back(us);
                }
            }
        }
        for (size_t i = 0; i < n; i++) {
            auto &st = setups[i];
            // A terminal that failed gives no figures at all, not even from the keys that did come
            // back.
            if (!st.ok || st.lat.empty())
                continue;
            if (!st.procs.empty()) {
                // Every key typed, warm-up included, went through these processes.
                CpuTime k1 = cpu_time(st.procs);
                double keys = cfg_.warm_keys + cfg_.keys;
                // Microseconds of CPU per key: 2200000 ns over 10 warm-up and 100 measured keys is
                // 20 us.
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
        // Read while the processes still live, before quit. One session joins the run's maximum
        // with the other phases; ten sessions have a row of their own, since they would always
        // lift that maximum.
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
void Bench::output_phase(System &sys, bool slow, const std::string &as, bool modes, Record record)
{
    // Sizes are given in MiB, and the shift by 20 makes them bytes, widened to 64 bits first. Only
    // whole lines are sent, so the speed below is worked out from lines times LINE_LEN, not from
    // bytes.
    const uint64_t bytes = static_cast<uint64_t>(slow ? cfg_.slow_mib : cfg_.out_mib) << 20;
    const uint32_t lines = static_cast<uint32_t>(bytes / LINE_LEN);
    const std::string what =
        std::string(slow ? "slow terminal" : "output") + (modes ? ", session that sets modes" : "");
    // as: the results' key instead of tput (the mode comparison's own rows).
    const std::string key = !as.empty() ? as : slow ? "slow" : "tput";
    // metric holds the main figure, and key is the stem for its companions, such as key_mib and
    // the integrity entry. They differ only for the slow terminal, whose main figure is in
    // seconds.
    const std::string metric = !as.empty() ? as : slow ? "slow_s" : "tput";
    std::vector<std::string> args = {"gen", "--bytes", std::to_string(bytes)};
    if (modes)
        args.push_back("--modes");
    Launch l;
    // The probe shows that the generator is up and reading, so start-up is not part of the
    // measured time.
    if (!launch(sys, l, args, 1) || !probe(l)) {
        problem(sys, metric, what,
                sys.last_error.empty() ? "no answer to the probe" : sys.last_error);
        teardown(sys, l);
        return;
    }
    // The record goes to the launch's scratch directory; what the session
    // wrote before the start key (the probes' answers) is left out of the check.
    const std::string record_file = record == Record::Kept ? l.dir + "/record.log" : "";
    // Record::Detour goes the same way with an empty file name, so nothing is checked in a record
    // afterwards. The second probe shows that the session answers again after the detour.
    if (record != Record::None && (!sys.record_shown(ctx_, l, record_file) || !probe(l))) {
        problem(sys, metric, what,
                sys.last_error.empty() ? "no answer to the probe after the prompt"
                                       : sys.last_error);
        teardown(sys, l);
        return;
    }
    // The record may trail the screen: the probe's answer is in it before the start.
    if (!record_file.empty()) {
        const std::string pong = std::string(PONG_MARKER) + "\r\n";
        // Done when the file ends in the marker and a line end. The size is tested first, since
        // the subtraction would wrap for a file shorter than that. This wait also keeps the
        // terminal read.
        l.out.wait_for(
            [&] {
                const uint64_t n = file_size(record_file);
                return (n >= pong.size() && file_text(record_file, n - pong.size()) == pong) ||
                       g_interrupted;
            },
            5);
    }
    // Where the output under test starts in the record; check_record gets it to leave out what
    // came before.
    const uint64_t record0 = record_file.empty() ? 0 : file_size(record_file);
    LineCheck check(lines);
    // Set only now, so that the probes' answers never reach the check.
    l.out.sink = [&](const char *p, size_t n, uint64_t t) { check.feed(p, n, t); };
    if (slow) {
        // 4 KiB and then a pause of 1 ms: 2 MiB takes 512 reads, so at least about half a second.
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
    // The wait also ends on an interruption, so the marker has to be tested again before its time
    // is used.
    ok = ok && check.end_seen();
    // Ends when the chunk with the marker was read, not when the loop noticed it. The value means
    // something only if ok.
    double secs = static_cast<double>(check.end_time() - t0) / 1e9;
    // Counts raw bytes with their escape sequences: redrawing puts it above the size of the text,
    // and output that was skipped puts it below.
    uint64_t delivered = l.out.raw_bytes - raw0;
    const CpuTime c1 = cpu_time(procs);
    l.out.sink = nullptr;
    l.out.read_size = 64 * 1024;
    l.out.pause_ns = 0;
    if (!ok) {
        problem(sys, metric, what,
                "end of output not seen within " + std::to_string(static_cast<int>(limit)) +
                    " s (" + std::to_string(check.intact()) + " of " + std::to_string(lines) +
                    " lines)");
    } else {
        double mib = static_cast<double>(static_cast<uint64_t>(lines) * LINE_LEN) / 1048576.0;
        if (slow)
            res_.add(metric, sys.name, secs);
        else
            res_.add(metric, sys.name, mib / secs);
        res_.add(key + "_mib", sys.name, static_cast<double>(delivered) / 1048576.0);
        // Milliseconds of CPU per MiB of text: 160 ms for 8 MiB gives 20. Left out for the slow
        // terminal and for systems without processes.
        if (!slow && !procs.empty())
            res_.add(key + "_cpu", sys.name, static_cast<double>(c1.ns - c0.ns) / 1e6 / mib);
        // Lost lines do not make the run a problem. The speed is stored all the same and the loss
        // beside it, so that a system which drops output does not merely look fast.
        res_.integrity[key][sys.name].add(lines - check.intact(), lines, check.exact(),
                                          check.first_error());
        std::fprintf(stderr, "  %s %s%s: %.3f s, %.2f MiB/s, %.1f MiB delivered, %u/%u lines%s\n",
                     sys.name.c_str(), what.c_str(),
                     record == Record::Kept     ? ", record kept"
                     : record == Record::Detour ? ", no record"
                                                : "",
                     secs, mib / secs, static_cast<double>(delivered) / 1048576.0, check.intact(),
                     lines, check.exact() ? ", exact" : "");
        if (!record_file.empty())
            check_record(sys, l, record_file, record0, lines, key);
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
    // Cut to whole lines and filled before the clock starts, so that making the data is not part
    // of the time.
    std::string data(bytes - bytes % PASTE_LINE, 0);
    for (uint64_t i = 0; i < data.size(); i++)
        data[i] = paste_byte(i);
    // Throws the echo away; without a sink, read_some would append it to text.
    l.out.sink = [](const char *, size_t, uint64_t) {};
    const auto procs = processes_of(sys.exe);
    const CpuTime c0 = cpu_time(procs);
    uint64_t t0 = now_ns();
    const double stall = 10;
    const size_t taken = l.out.type_until_stall(data.data(), data.size(), stall);
    const bool typed = taken == data.size();
    // The count comes as a file, and the watch ends the wait as soon as it is there. After a stall
    // it is not waited for, since the session never got all its input.
    bool done =
        typed &&
        l.out.wait_for([&] { return l.file_exists("count.result") || g_interrupted; }, 60, l.watch);
    const CpuTime c1 = cpu_time(procs);
    l.out.sink = nullptr;
    unsigned long long total = 0, got = 0, intact = 0, damaged = 0, disorder = 0, lf = 0, first = 0,
                       last = 0;
    int complete = 0;
    if (done) {
        // The order of the fields is that of the file. If the file is missing or short, last stays
        // 0, which is taken below as no count; an interrupted wait ends there too.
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
        // last was noted by the session and t0 here, so both must come from the same system-wide
        // clock. The session's own wait for quiet before it reports is not part of the time.
        double secs = static_cast<double>(last - t0) / 1e9;
        // Loss is counted in whole lines: three missing lines are 3 * PASTE_LINE bytes, even if
        // some of their bytes came. The min keeps the subtraction from wrapping should more lines
        // be counted than were sent.
        uint64_t lost = (lines - std::min<uint64_t>(intact, lines)) * PASTE_LINE;
        // All four are needed: intact lines alone would not show extra bytes, damaged lines or a
        // changed order.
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

// A plain session against one that starts by setting terminal modes
// (MODES_ON): echo latency, every system and both kinds of session at once
// with keys round-robin, then output, the two kinds one after the other in
// turn (which goes first alternates between runs).
void Bench::modes_round(int run)
{
    struct Setup {
        System *sys;
        bool modes;
        std::unique_ptr<Launch> l;
    };
    std::vector<Setup> setups;
    std::vector<std::unique_ptr<Launch>> failed;
    // Round 0 starts with the plain session, round 1 with the one that sets modes.
    const bool order[2] = {run % 2 == 1, run % 2 == 0};
    // Makes the names of the rows: mlat_p50 and mtput for the plain session, mlatm_p50 and mtputm
    // for the one with modes.
    auto sfx = [](bool modes) { return std::string(modes ? "m" : ""); };
    for (auto &s : systems_) {
        for (bool modes : order) {
            Setup st{s.get(), modes, std::make_unique<Launch>()};
            std::vector<std::string> args = {"echo"};
            if (modes)
                args.push_back("--modes");
            if (g_interrupted || !launch(*s, *st.l, args, 1) || !echo_sync(*st.l)) {
                problem(*s, "mlat" + sfx(modes) + "_p50",
                        modes ? "echo, session that sets modes" : "echo, plain session",
                        s->last_error.empty() ? "typed keys did not come back" : s->last_error);
                quit(*s, *st.l);
                failed.push_back(std::move(st.l));
                continue;
            }
            setups.push_back(std::move(st));
        }
    }
    std::vector<Outer *> outs;
    // The pointers lead into launches held by setups, which must not be emptied before echo_keys
    // returns.
    for (auto &st : setups)
        outs.push_back(&st.l->out);
    std::vector<std::vector<double>> lat;
    std::vector<bool> ok;
    echo_keys(outs, cfg_.warm_keys, cfg_.keys, 0, lat, ok);
    for (size_t i = 0; i < setups.size(); i++) {
        auto &st = setups[i];
        const std::string what = st.modes ? "session that sets modes" : "plain session";
        if (!ok[i] || lat[i].empty()) {
            problem(*st.sys, "mlat" + sfx(st.modes) + "_p50", "echo, " + what,
                    "a typed key did not come back within 5 s");
            continue;
        }
        double p50 = percentile(lat[i], 0.5), p99 = percentile(lat[i], 0.99);
        res_.add("mlat" + sfx(st.modes) + "_p50", st.sys->name, p50);
        res_.add("mlat" + sfx(st.modes) + "_p99", st.sys->name, p99);
        std::fprintf(stderr, "  %s echo, %s: p50 %.0f us, p99 %.0f us\n", st.sys->name.c_str(),
                     what.c_str(), p50, p99);
    }
    // The echo launches must be gone before the output part: output_phase looks up processes by
    // program and would count theirs, and its teardown ends every descendant.
    for (auto &st : setups)
        quit(*st.sys, *st.l);
    end_descendants(3);
    reap();
    for (auto &s : systems_) {
        for (bool modes : order) {
            if (!g_interrupted)
                output_phase(*s, false, "mtput" + sfx(modes), modes);
        }
    }
}

void Bench::run()
{
    // The longest count among the tests sets the number of rounds, and each phase below checks its
    // own, so shorter tests drop out of the later rounds. Counts of tests that were not chosen are
    // left out, except runs, which is always taken in.
    const int rounds = std::max({cfg_.runs, cfg_.tests.count("idle") ? cfg_.idle_runs : 0,
                                 cfg_.tests.count("hidden-flood") ? cfg_.flood_runs : 0,
                                 cfg_.tests.count("slow-screen") ? slow_screen_rounds(cfg_) : 0,
                                 cfg_.tests.count("slow") ? cfg_.slow_runs : 0,
                                 runs_router(cfg_) ? cfg_.router_runs : 0});
    for (int r = 0; r < rounds && !g_interrupted; r++) {
        std::fprintf(stderr, "run %d of %d\n", r + 1, rounds);
        // Collects the memory peaks of this run's phases. Cleared here, so that a high peak in one
        // run does not carry over into the next.
        rss_run_.clear();
        const bool main_run = r < cfg_.runs;
        echo_round(r);
        if (cfg_.tests.count("throughput") && main_run) {
            for (auto &s : systems_) {
                // Tested before each system, so that after a signal the remaining launches are
                // skipped rather than started and reported as failures.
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
        for (const auto &v : router_variants(cfg_)) {
            // Each variant has a test name of its own, so one can run without the others; they
            // share router_runs.
            if (!cfg_.tests.count(v.test) || r >= cfg_.router_runs)
                continue;
            for (auto &s : systems_) {
                if (!g_interrupted)
                    router_phase(*s, v);
            }
        }
        if (cfg_.tests.count("all") && r < cfg_.router_runs)
            all_round(r);
        if (cfg_.tests.count("output-log") && main_run)
            output_log_round(r);
        if (cfg_.tests.count("modes") && main_run)
            modes_round(r);
        if (cfg_.tests.count("hidden-flood") && r < cfg_.flood_runs)
            hidden_flood_round(r);
        if (cfg_.tests.count("slow-screen") && r < slow_screen_rounds(cfg_))
            slow_screen_round(r);
        // One value per system and run, the highest over the phases that noted it, so the number
        // of samples does not depend on how many phases ran.
        for (auto &[name, kib] : rss_run_)
            res_.add("rss1", name, kib);
    }
}

} // namespace bench
