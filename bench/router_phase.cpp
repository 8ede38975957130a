// The router paste phase: a router configuration pasted through each system
// into twik-lab's dropping console, and what the console kept.
#include "bench/driver.h"

#include <cstdio>
#include <string>
#include <sys/stat.h>

namespace bench
{

bool type_until(Launch &l, const std::string &keys, const std::string &prompt, int attempts)
{
    for (int i = 0; i < attempts; i++) {
        l.out.text.clear();
        if (!l.out.type(keys))
            return false;
        if (l.out.wait_for([&] { return l.out.text.find(prompt) != std::string::npos; }, 3))
            return true;
    }
    return false;
}

// Brings the router's console to configuration mode: an empty line until its
// prompt shows (the client has connected), then enable and configure
// terminal, each answered by its prompt. When enable asks for a password, the
// console stays in user mode: the paste itself begins with enable.
bool Bench::router_sync(Launch &l)
{
    const bool ok =
        type_until(l, "\r", "R0>", 5) &&
        (cfg_.enable_password || (type_until(l, "enable\r", "R0#", 1) &&
                                  type_until(l, "configure terminal\r", "R0(config)#", 1)));
    l.out.wait_quiet(200, 2);
    return ok;
}

// A router configuration pasted into a console that drops what it cannot
// take: the text goes to the outer terminal at once, as a terminal emulator
// pastes it; the console's log shows which lines it kept intact and its
// counters what it dropped. Timed from the first byte typed to the last
// output on the outer terminal (the echo of the last byte the console took),
// once nothing came for a while and, when the router generates keys, after
// it said it was done.
void Bench::router_phase(System &sys, const RouterVariant &v)
{
    const std::string &what = v.label;
    const std::string metric = v.key + "_s";
    const std::vector<std::string> &config = v.config;
    const std::string data = router_paste_text(config);
    const double intake = intake_seconds(cfg_, data.size(), config.size());
    const double expected = intake + v.busy_s;

    RouterLab lab;
    lab.dir = ctx_.base + "/lab" + std::to_string(++labs_);
    mkdir(lab.dir.c_str(), 0755);
    std::string err;
    if (!start_lab(cfg_, lab, labs_, v.lab_args, &err)) {
        problem(sys, metric, what, err);
        return;
    }
    Launch l;
    if (!launch(sys, l, {"telnet", "--telnet", cfg_.telnet, "--port", std::to_string(lab.port)},
                1) ||
        !router_sync(l)) {
        problem(sys, metric, what,
                sys.last_error.empty() ? "the router's console did not answer with its prompts "
                                         "(configuration mode)"
                                       : sys.last_error);
        teardown(sys, l); // ends the lab too
        stop_lab(lab);
        return;
    }
    const uint64_t kept0 = file_size(lab.log());
    const uint64_t answers0 = l.out.position_answers;
    uint64_t last_out = 0;
    // What the router says when key generation starts and when it ends.
    std::string tail;
    bool generating = false, generated = false;
    l.out.sink = [&](const char *p, size_t n, uint64_t t) {
        if (n > 0)
            last_out = t;
        if (v.busy_s > 0) {
            tail.append(p, n);
            generating = generating || tail.find("% Generating") != std::string::npos;
            generated = generated || tail.find("[OK] (elapsed time was") != std::string::npos;
            if (tail.size() > 64)
                tail.erase(0, tail.size() - 64);
        }
    };
    const uint64_t t0 = now_ns();
    const double stall = 10;
    const size_t taken = l.out.type_until_stall(data.data(), data.size(), stall);
    // The console has taken all it will once its echo has been quiet this long
    // and the router is no longer busy: it said the keys were done, or it
    // never started on them and their time is over.
    const uint64_t quiet = 1500000000ull;
    const uint64_t busy = static_cast<uint64_t>(v.busy_s) * 1000000000ull;
    const double limit = 3 * expected + 15;
    const uint64_t since = now_ns();
    const bool settled = l.out.wait_for(
        [&] {
            const uint64_t now = now_ns();
            const bool idle = generated || (!generating && now - t0 >= busy + quiet);
            return (now - std::max(since, last_out) >= quiet && idle) || g_interrupted;
        },
        std::max(0.0, limit - static_cast<double>(since - t0) / 1e9));
    l.out.sink = nullptr;
    const uint64_t answers = l.out.position_answers - answers0;
    const std::string kept = file_text(lab.log(), kept0);
    // The lab ends after the system, once the connection has closed (or when
    // nothing closes it: dtach, direct): its counters are final by then.
    quit(sys, l);
    stop_lab(lab);
    end_descendants(3);
    l.out.close_master();
    reap();
    unsigned long long received = 0, dropped = 0, lab_lines = 0;
    long long waiting = -1;
    const bool counted = lab_counters(lab, &received, &dropped, &lab_lines, &waiting);
    if (taken < data.size()) {
        char why[160];
        std::snprintf(why, sizeof why, "the terminal took no key for %.0f s after %zu of %zu bytes",
                      stall, taken, data.size());
        problem(sys, metric, what, why);
        return;
    }
    if (!settled || last_out < t0) {
        const std::string after = std::to_string(static_cast<int>(limit)) + " s";
        problem(sys, metric, what,
                last_out < t0 ? "the console echoed nothing of the paste"
                : generating && !generated
                    ? "the router's key generation had not ended after " + after
                    : "the console was still echoing after " + after);
        return;
    }
    if (!counted) {
        problem(sys, metric, what, "twik-lab wrote no counters for R0 (see " + lab.err() + ")");
        return;
    }
    const ConfigCheck c = check_config(kept, config);
    const double secs = static_cast<double>(last_out - t0) / 1e9;
    const uint32_t lines = static_cast<uint32_t>(config.size());
    res_.add(v.key + "_s", sys.name, secs);
    res_.add(v.key + "_x", sys.name, secs / expected);
    res_.add(v.key + "_lines", sys.name, c.intact);
    res_.add(v.key + "_drop", sys.name, static_cast<double>(dropped));
    if (waiting >= 0)
        res_.add(v.key + "_wait", sys.name, static_cast<double>(waiting));
    std::string e = std::to_string(c.intact) + " of " + std::to_string(lines) + " lines intact, " +
                    std::to_string(dropped) + " bytes dropped";
    if (!c.first_damaged.empty())
        e += ", first damaged: \"" + c.first_damaged + "\"";
    res_.integrity[v.key][sys.name].add(lines - std::min(c.intact, lines), lines,
                                        c.intact == lines && c.damaged == 0 && dropped == 0, e);
    std::string busy_note, answer_note, wait_note;
    if (v.busy_s > 0)
        busy_note = " + " + std::to_string(v.busy_s) + " s busy" +
                    (generating ? "" : "; the router never generated keys");
    if (answers > 0)
        answer_note = ", " + std::to_string(answers) + " cursor positions answered by the terminal";
    if (waiting >= 0)
        wait_note = ", at most " + std::to_string(waiting) + " bytes waiting in the console";
    std::fprintf(stderr,
                 "  %s %s: %.2f s (%.2fx the console's %.2f s%s), %u/%u lines intact, "
                 "%u damaged, %llu bytes dropped of %llu received%s%s\n",
                 sys.name.c_str(), what.c_str(), secs, secs / expected, intake, busy_note.c_str(),
                 c.intact, lines, c.damaged, dropped, received, answer_note.c_str(),
                 wait_note.c_str());
}

} // namespace bench
