// The slow screen: the user's terminal takes output slowly (a link of a few
// KB/s, or output stopped with Ctrl+S) while the shown session streams more
// than it takes and a hidden one logs. How late the keys typed into the shown
// session reach it (timed where they arrive, since the screen is behind), and
// how long the hidden logger's writes block.
#include "bench/driver.h"

#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <termios.h>

namespace bench
{

std::vector<ScreenCase> screen_cases(const Config &cfg)
{
    std::vector<ScreenCase> v;
    for (int kb : cfg.screen_rates)
        v.push_back({"ss" + std::to_string(kb), "read at " + std::to_string(kb) + " KB/s",
                     kb * 1000.0, false});
    char label[64];
    std::snprintf(label, sizeof label, "Ctrl+S for %g s", cfg.screen_seconds * 0.6);
    v.push_back({"ssx", label, 0, true});
    return v;
}

int slow_screen_rounds(const Config &cfg)
{
    return cfg.screen_runs > 0 ? cfg.screen_runs : std::min(cfg.runs, 3);
}

namespace
{

// The first file of dir whose name begins with prefix, "" when none does.
std::string first_file(const std::string &dir, const std::string &prefix)
{
    std::string found;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return found;
    while (dirent *e = readdir(d)) {
        if (found.empty() && std::string(e->d_name).rfind(prefix, 0) == 0)
            found = dir + "/" + e->d_name;
    }
    closedir(d);
    return found;
}

bool arrived(const std::string &keys, unsigned char c)
{
    for (const KeyArrival &a : read_key_arrivals(keys)) {
        if (a.c == c)
            return true;
    }
    return false;
}

uint64_t ns(double seconds)
{
    return static_cast<uint64_t>(seconds * 1e9);
}

} // namespace

void Bench::slow_screen(System &sys, const ScreenCase &c)
{
    char secs[32];
    std::snprintf(secs, sizeof secs, "%g", cfg_.screen_seconds);
    const std::vector<std::string> stream = {"stream", "--seconds", secs, "--rate",
                                             std::to_string(static_cast<long>(SCREEN_OUTPUT))};
    const std::vector<std::string> log = {"log", "--seconds", secs, "--rate",
                                          std::to_string(static_cast<long>(SCREEN_LOG_LINES))};
    const std::string what = "slow screen, " + c.label;
    const bool hidden = sys.multi(); // the bare terminal has no hidden session
    Launch l;
    sys.last_error.clear();
    bool up = hidden ? launch_hidden(sys, l, log, 1, stream) : launch(sys, l, stream, 1);
    // The keyboard reaches the shown session: a key typed arrives there.
    const std::string keys = up ? first_file(l.dir, "keys.") : "";
    up = up && !keys.empty() && l.out.type("#") &&
         l.out.wait_for([&] { return arrived(keys, '#'); }, 10);
    if (!up) {
        problem(sys, c.key + "_key_p50", what,
                sys.last_error.empty() ? "a key typed did not reach the shown session"
                                       : sys.last_error);
        if (hidden)
            res_.failed[c.key + "_log_block"][sys.name]++;
        teardown(sys, l);
        return;
    }
    l.out.wait_quiet(20, 1);
    l.out.sink = [](const char *, size_t, uint64_t) {}; // counted, not kept
    l.out.set_rate(c.rate);
    const uint64_t screen0 = l.out.raw_bytes;
    std::ofstream(l.dir + "/go") << "go\n";
    const uint64_t t0 = now_ns();
    const uint64_t end = t0 + ns(cfg_.screen_seconds);
    const uint64_t until = end + ns(1); // late keys may still come, none is typed
    // Ctrl+S from the first fifth to the last. A system that turned IXON off
    // takes it as a key: then the driver stops reading instead, so that every
    // system meets a terminal that takes nothing.
    const uint64_t stop_at = t0 + ns(cfg_.screen_seconds * 0.2);
    const uint64_t resume_at = t0 + ns(cfg_.screen_seconds * 0.8);
    bool stop_done = false;
    int ixon = -1;
    uint64_t screen = 0; // bytes read while the session wrote
    std::vector<KeyArrival> typed;
    uint64_t next_key = t0 + ns(SCREEN_KEY_EVERY / 2);
    for (uint64_t k = 0; !g_interrupted;) {
        uint64_t t = now_ns();
        if (t >= end && screen == 0)
            screen = l.out.raw_bytes - screen0;
        if (t >= until)
            break;
        if (c.xoff && !stop_done && !l.out.stopped && t >= stop_at) {
            termios tio;
            ixon = tcgetattr(l.out.master, &tio) == 0 && (tio.c_iflag & IXON) != 0 ? 1 : 0;
            l.out.type("\x13", 1, 1);
            l.out.stopped = true;
        }
        if (c.xoff && l.out.stopped && t >= resume_at) {
            l.out.stopped = false;
            l.out.type("\x11", 1, 1);
            stop_done = true;
        }
        if (t >= next_key && next_key < end) {
            const char ch = alnum(k++);
            const uint64_t at = now_ns();
            if (l.out.type(&ch, 1, 1))
                typed.push_back({static_cast<unsigned char>(ch), at});
            next_key += ns(SCREEN_KEY_EVERY);
        }
        uint64_t wake = until;
        if (next_key < end)
            wake = std::min(wake, next_key);
        if (c.xoff && !stop_done)
            wake = std::min(wake, l.out.stopped ? resume_at : stop_at);
        l.out.pump(std::min(50, remaining_ms(wake)));
    }
    if (l.out.stopped) { // interrupted: the terminal goes on again before the end
        l.out.stopped = false;
        l.out.type("\x11", 1, 1);
    }
    const uint64_t t_end = now_ns();
    const double screen_kbs = static_cast<double>(screen) / 1e3 / cfg_.screen_seconds;
    l.out.set_rate(0);
    // With Ctrl+S, the keys typed while output was stopped.
    std::vector<KeyArrival> counted;
    for (const KeyArrival &k : typed) {
        if (!c.xoff || (k.t >= stop_at && k.t < resume_at))
            counted.push_back(k);
    }
    const KeyDelays d = match_keys(counted, read_key_arrivals(keys), t_end);
    if (d.ms.empty()) {
        problem(sys, c.key + "_key_p50", what, "no key was typed");
    } else {
        bool p50_low, most_low;
        const double p50 = key_percentile(d, 0.5, &p50_low);
        const double most = key_percentile(d, 1, &most_low);
        res_.add(c.key + "_key_p50", sys.name, p50);
        res_.add(c.key + "_key_p50_low", sys.name, p50_low);
        res_.add(c.key + "_key_max", sys.name, most);
        res_.add(c.key + "_key_max_low", sys.name, most_low);
        res_.add(c.key + "_key_missing", sys.name, d.missing);
        res_.add(c.key + "_keys", sys.name, static_cast<double>(d.ms.size()));
        res_.add(c.key + "_screen", sys.name, screen_kbs);
        if (c.xoff && ixon >= 0)
            res_.add(c.key + "_ixon", sys.name, ixon);
        std::fprintf(stderr,
                     "  %s %s: keys p50 %s%.1f ms, slowest %s%.1f ms, %d of %zu not arrived; "
                     "screen read %.1f KB/s%s\n",
                     sys.name.c_str(), c.label.c_str(), p50_low ? "≥ " : "", p50,
                     most_low ? "≥ " : "", most, d.missing, d.ms.size(), screen_kbs,
                     ixon < 0 ? ""
                     : ixon   ? "; IXON on"
                              : "; IXON off: Ctrl+S was a key");
    }
    if (hidden) {
        std::string file;
        LogResult lr;
        const bool logged = l.out.wait_for(
            [&] { return !(file = first_file(l.dir, "log.")).empty() || g_interrupted; }, 10,
            l.watch);
        if (!logged || file.empty() || !read_log_result(file, &lr)) {
            problem(sys, c.key + "_log_block", what, "the hidden logger published no result");
        } else {
            const double block = static_cast<double>(lr.longest_ns) / 1e6;
            const double share = static_cast<double>(lr.lines) / static_cast<double>(lr.due);
            res_.add(c.key + "_log_block", sys.name, block);
            res_.add(c.key + "_log_share", sys.name, share);
            std::fprintf(
                stderr, "  %s %s: hidden logger's longest write %.1f ms, %llu of %llu lines\n",
                sys.name.c_str(), c.label.c_str(), block, static_cast<unsigned long long>(lr.lines),
                static_cast<unsigned long long>(lr.due));
        }
    }
    teardown(sys, l);
}

// Every case on every system; the first system goes round from run to run.
void Bench::slow_screen_round(int run)
{
    std::vector<System *> order;
    for (auto &s : systems_)
        order.push_back(s.get());
    if (order.empty())
        return;
    std::rotate(order.begin(), order.begin() + run % static_cast<int>(order.size()), order.end());
    for (const ScreenCase &c : screen_cases(cfg_)) {
        for (System *s : order) {
            if (!g_interrupted)
                slow_screen(*s, c);
        }
    }
}

} // namespace bench
