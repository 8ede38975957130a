// One paste typed into ten routers at once: ten consoles of one twik-lab (as
// dropping as the router paste's), a session on each, the system told to send
// what is typed to every session (twik: "all" at its prompt; tmux: ten panes
// with synchronize-panes), then a configuration pasted once. What each
// console kept, and when each sent its last echo, seen from the kernel's
// counters of the lab's sockets rather than through the system's screen
// (which shows one session, or ten small panes).
#include "bench/driver.h"

#include <cstdio>
#include <sys/stat.h>

namespace bench
{

namespace
{

// Brings router k's console to configuration mode, the keyboard on its
// session: an empty line until its prompt shows, then enable and configure
// terminal, each answered by its prompt.
bool to_config(Launch &l, int k)
{
    const std::string name = "R" + std::to_string(k);
    const bool ok = type_until(l, "\r", name + ">", 5) &&
                    type_until(l, "enable\r", name + "#", 1) &&
                    type_until(l, "configure terminal\r", name + "(config)#", 1);
    l.out.wait_quiet(100, 1);
    return ok;
}

} // namespace

void Bench::all_round(int run)
{
    std::vector<System *> order;
    for (auto &s : systems_) {
        if (s->types_to_all())
            order.push_back(s.get());
    }
    if (order.empty())
        return;
    std::rotate(order.begin(), order.begin() + run % static_cast<int>(order.size()), order.end());
    auto count = [&](const std::string &k, const std::string &n) {
        return res_.has(k, n) ? res_.values.at(k).at(n).size() : 0;
    };
    for (System *s : order) {
        // twik also pastes into one router alone, the same text the same
        // way: what sending to ten costs beside it, in the same run.
        const bool alone = s->name.rfind("twik", 0) == 0;
        const size_t ten0 = count("all_s", s->name), one0 = count("all1_s", s->name);
        for (int i = 0; i < (alone ? 2 : 1) && !g_interrupted; i++)
            all_phase(*s, (i + run) % 2 == 1 && alone ? 1 : 10);
        if (count("all_s", s->name) > ten0 && count("all1_s", s->name) > one0)
            res_.add("all_vs1", s->name,
                     res_.values.at("all_s").at(s->name).back() /
                         res_.values.at("all1_s").at(s->name).back());
    }
}

void Bench::all_phase(System &sys, int routers)
{
    // Ten routers' results go under "all_", one router's under "all1_".
    const std::string pre = routers == 1 ? "all1" : "all";
    const std::string what = routers == 1 ? "paste into one router" : "paste into ten routers";
    const std::string metric = pre + "_s";
    const std::vector<std::string> config =
        router_config_lines(static_cast<size_t>(cfg_.all_lines));
    const std::string data = router_paste_text(config);
    const double intake = intake_seconds(cfg_, data.size(), config.size());

    RouterLab lab;
    lab.count = routers;
    lab.dir = ctx_.base + "/lab" + std::to_string(++labs_);
    mkdir(lab.dir.c_str(), 0755);
    std::string err;
    if (!start_lab(cfg_, lab, labs_, {}, &err)) {
        problem(sys, metric, what, err);
        return;
    }
    Launch l;
    auto fail = [&](const std::string &why) {
        problem(sys, metric, what, why);
        teardown(sys, l); // ends the lab's connections too
        stop_lab(lab);
    };
    if (!open_launch(sys, l)) {
        fail(sys.last_error);
        return;
    }
    std::vector<std::vector<std::string>> progs;
    for (int k = 0; k < routers; k++)
        progs.push_back({ctx_.helper, "telnet", "--telnet", cfg_.telnet, "--port",
                         std::to_string(lab.port + k), "--dir", l.dir});
    sys.last_error.clear();
    if (!sys.start_each(ctx_, l, progs, [&](int k) {
            if (to_config(l, k))
                return true;
            sys.last_error = "router R" + std::to_string(k) +
                             "'s console did not answer with its prompts (configuration mode)";
            return false;
        })) {
        fail(sys.last_error);
        return;
    }
    if (routers > 1 && !sys.keys_to_all(ctx_, l, true)) {
        fail(sys.last_error);
        return;
    }
    std::vector<uint64_t> kept0(routers);
    for (int k = 0; k < routers; k++)
        kept0[k] = file_size(lab.log(k));
    PortWatch watch;
    if (!watch.start(lab.port, lab.port + routers - 1, 5)) {
        fail("the kernel's socket counters (sock_diag) cannot be read");
        return;
    }
    uint64_t last_out = 0;
    l.out.sink = [&](const char *, size_t n, uint64_t t) {
        if (n > 0)
            last_out = t;
    };
    const uint64_t t0 = now_ns();
    const double stall = 10;
    const size_t taken = l.out.type_until_stall(data.data(), data.size(), stall);
    // Every console has taken all it will once none has sent anything for
    // this long, nor has the screen changed.
    const uint64_t quiet = 1500000000ull;
    const double limit = 3 * intake + 15;
    const uint64_t since = now_ns();
    const bool settled = l.out.wait_for(
        [&] {
            const uint64_t last = std::max({since, last_out, watch.last_change_ns()});
            return now_ns() - last >= quiet || g_interrupted;
        },
        std::max(0.0, limit - static_cast<double>(since - t0) / 1e9));
    watch.stop();
    l.out.sink = nullptr;
    if (routers > 1)
        sys.keys_to_all(ctx_, l, false);
    std::vector<std::string> kept(routers);
    for (int k = 0; k < routers; k++)
        kept[k] = file_text(lab.log(k), kept0[k]);
    // The lab ends after the system, once the connections have closed: its
    // counters are final by then.
    quit(sys, l);
    stop_lab(lab);
    end_descendants(3);
    l.out.close_master();
    reap();
    if (taken < data.size()) {
        char why[160];
        std::snprintf(why, sizeof why, "the terminal took no key for %.0f s after %zu of %zu bytes",
                      stall, taken, data.size());
        problem(sys, metric, what, why);
        return;
    }
    if (!settled) {
        problem(sys, metric, what,
                "the consoles were still echoing after " + std::to_string(static_cast<int>(limit)) +
                    " s");
        return;
    }
    const uint32_t lines = static_cast<uint32_t>(config.size());
    double last_s = 0, first_s = NAN;
    uint32_t fewest = lines;
    uint64_t lost = 0, dropped_all = 0;
    bool exact = true;
    std::string per, first_damage;
    for (int k = 0; k < routers; k++) {
        const std::string r = "R" + std::to_string(k);
        unsigned long long received = 0, dropped = 0, lab_lines = 0;
        long long waiting = -1;
        if (!lab_counters(lab, &received, &dropped, &lab_lines, &waiting, k)) {
            problem(sys, metric, what,
                    "twik-lab wrote no counters for " + r + " (see " + lab.err() + ")");
            return;
        }
        const ConfigCheck c = check_config(kept[k], config);
        // A console that sent nothing since the paste began took nothing of
        // it: it has no time.
        const uint64_t end = watch.changed_ns(lab.port + k);
        const double secs = end > t0 ? static_cast<double>(end - t0) / 1e9 : NAN;
        if (!std::isnan(secs)) {
            last_s = std::max(last_s, secs);
            first_s = std::isnan(first_s) ? secs : std::min(first_s, secs);
            res_.add(pre + "_s_r" + std::to_string(k), sys.name, secs);
        }
        fewest = std::min(fewest, c.intact);
        lost += lines - std::min(c.intact, lines);
        dropped_all += dropped;
        exact = exact && c.intact == lines && c.damaged == 0 && dropped == 0;
        if (first_damage.empty() && !c.first_damaged.empty())
            first_damage = r + ": \"" + c.first_damaged + "\"";
        res_.add(pre + "_lines_r" + std::to_string(k), sys.name, c.intact);
        char b[96];
        if (std::isnan(secs))
            std::snprintf(b, sizeof b, "%s%s %u (no echo)", k == 0 ? "" : ", ", r.c_str(),
                          c.intact);
        else
            std::snprintf(b, sizeof b, "%s%s %u (%.1f s, %llu dropped)", k == 0 ? "" : ", ",
                          r.c_str(), c.intact, secs, dropped);
        per += b;
    }
    if (std::isnan(first_s)) {
        problem(sys, metric, what, "no console echoed anything of the paste");
        return;
    }
    res_.add(pre + "_s", sys.name, last_s);
    res_.add(pre + "_x", sys.name, last_s / intake);
    res_.add(pre + "_first_s", sys.name, first_s);
    res_.add(pre + "_fewest", sys.name, fewest);
    res_.add(pre + "_drop", sys.name, static_cast<double>(dropped_all));
    std::string e = std::to_string(lines * routers - lost) + " of " +
                    std::to_string(lines * routers) + " lines intact, " +
                    std::to_string(dropped_all) + " bytes dropped";
    if (!first_damage.empty())
        e += ", first damaged: " + first_damage;
    res_.integrity[pre][sys.name].add(lost, static_cast<uint64_t>(lines) * routers, exact, e);
    std::fprintf(stderr,
                 "  %s %s: %.2f s to the last echo (%.2fx one console's %.2f s), first router "
                 "done at %.2f s; lines intact of %u: %s\n",
                 sys.name.c_str(), what.c_str(), last_s, last_s / intake, intake, first_s, lines,
                 per.c_str());
}

} // namespace bench
