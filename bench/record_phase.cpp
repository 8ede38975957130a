// The output with a record kept: the output phase's numbered lines shown at
// full speed while the system writes every byte the session writes to a
// file, beside the same output without a record (the same steps at the
// prompt, the record left out), and the record checked against the output.
#include "bench/driver.h"

#include <cstdio>
#include <cstring>

namespace bench
{

void Bench::check_record(System &sys, Launch &l, const std::string &file, uint64_t from,
                         uint32_t lines, const std::string &key)
{
    std::string want;
    want.reserve(static_cast<size_t>(lines) * LINE_LEN + 64);
    char line[LINE_LEN];
    for (uint32_t seq = 0; seq < lines; seq++) {
        make_line(seq, line);
        want.append(line, LINE_LEN);
    }
    want += std::string(END_MARKER) + "\r\n";
    // The record may trail the screen: it is done once it holds the whole
    // output, or once it has not grown for two seconds.
    uint64_t size = file_size(file), grew = now_ns();
    l.out.wait_for(
        [&] {
            const uint64_t s = file_size(file);
            if (s != size) {
                size = s;
                grew = now_ns();
            }
            return s >= from + want.size() || now_ns() - grew >= 2000000000ull || g_interrupted;
        },
        30);
    const std::string got = file_text(file, from);
    size_t same = 0;
    while (same < got.size() && same < want.size() && got[same] == want[same])
        same++;
    const bool exact = same == want.size() && got.size() == want.size();
    char err[192];
    if (exact)
        std::snprintf(err, sizeof err, "%zu bytes, byte for byte the output", got.size());
    else
        std::snprintf(err, sizeof err,
                      "%zu bytes against the output's %zu, the first %zu of them the same",
                      got.size(), want.size(), same);
    res_.add(key + "_rec_bytes", sys.name, static_cast<double>(got.size()));
    res_.add(key + "_rec_want", sys.name, static_cast<double>(want.size()));
    res_.integrity[key + "_rec"][sys.name].add(want.size() - same, want.size(), exact, err);
    std::fprintf(stderr, "  %s record: %s\n", sys.name.c_str(), err);
}

// Each twik build (the systems with a record), without and with a record;
// which goes first alternates between runs.
void Bench::output_log_round(int run)
{
    auto count = [&](const std::string &k, const std::string &n) {
        return res_.has(k, n) ? res_.values.at(k).at(n).size() : 0;
    };
    for (auto &s : systems_) {
        if (s->name.rfind("twik", 0) != 0)
            continue;
        const size_t without0 = count("olog", s->name), with0 = count("ologr", s->name);
        for (int i = 0; i < 2 && !g_interrupted; i++) {
            const bool kept = (i + run) % 2 == 1;
            output_phase(*s, false, kept ? "ologr" : "olog", false,
                         kept ? Record::Kept : Record::Detour);
        }
        // The two outputs of this run side by side: with ÷ without.
        if (count("olog", s->name) > without0 && count("ologr", s->name) > with0) {
            const auto &v = res_.values;
            res_.add("olog_x", s->name,
                     v.at("ologr").at(s->name).back() / v.at("olog").at(s->name).back());
            if (res_.has("olog_cpu", s->name) && res_.has("ologr_cpu", s->name))
                res_.add("olog_cpu_x", s->name,
                         v.at("ologr_cpu").at(s->name).back() /
                             v.at("olog_cpu").at(s->name).back());
        }
    }
}

} // namespace bench
