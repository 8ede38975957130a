// Keys typed into a session against the times the session read them: the
// streaming program's keys.<pid> file, and each key matched with its arrival.
#include "bench/driver.h"

#include <cstdio>

namespace bench
{

std::vector<KeyArrival> read_key_arrivals(const std::string &path)
{
    std::vector<KeyArrival> v;
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        return v;
    char line[64];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned c;
        unsigned long long t;
        char nl;
        if (std::sscanf(line, "%u %llu%c", &c, &t, &nl) != 3 || nl != '\n' || c > 255)
            break; // a line still being written
        v.push_back({static_cast<unsigned char>(c), t});
    }
    std::fclose(f);
    return v;
}

KeyDelays match_keys(const std::vector<KeyArrival> &typed, const std::vector<KeyArrival> &arrived,
                     uint64_t end_ns)
{
    KeyDelays d;
    size_t at = 0; // the arrivals before it went to earlier keys
    for (const KeyArrival &k : typed) {
        size_t j = at;
        while (j < arrived.size() && (arrived[j].c != k.c || arrived[j].t < k.t))
            j++;
        const bool came = j < arrived.size();
        d.came.push_back(came);
        if (came) {
            d.ms.push_back(static_cast<double>(arrived[j].t - k.t) / 1e6);
            at = j + 1;
        } else {
            d.missing++;
            d.ms.push_back(static_cast<double>(end_ns > k.t ? end_ns - k.t : 0) / 1e6);
        }
    }
    return d;
}

double key_percentile(const KeyDelays &d, double q, bool *lower_bound)
{
    *lower_bound = false;
    if (d.ms.empty())
        return NAN;
    std::vector<size_t> order(d.ms.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return d.ms[a] < d.ms[b]; });
    const size_t k = static_cast<size_t>(std::ceil(q * static_cast<double>(order.size())));
    const size_t at = order[std::min(order.size() - 1, k == 0 ? 0 : k - 1)];
    *lower_bound = !d.came[at];
    return d.ms[at];
}

} // namespace bench
