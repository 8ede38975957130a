// The report: the table of medians and ratios, twik's goals, and the
// markdown (machine, results, how it was measured) and data files.
#include "bench/driver.h"

#include <cstdio>
#include <ctime>
#include <functional>
#include <sstream>
#include <sys/utsname.h>
#include <unistd.h>

namespace bench
{

namespace
{

// One row of a report table. The key is the name a series of per-run values is stored under in
// res_, or, with a leading '@', the name of an integrity entry once the '@' is cut off. The
// position of a MetricDef in its vector is the position of its row, so reordering a list reorders
// the report.
struct MetricDef {
    std::string key;
    std::string label;
    // The value also picks the arrow after the label, and 0 means neither arrow nor ratios,
    // whatever the ratios field says.
    int better;         // -1: lower is better, +1: higher is better
    bool ratios = true; // with better != 0: ratios to direct and tmux
    // Meant for figures where a median would hide the bad run, such as dropped bytes. It suits a
    // lower-is-better row, since the largest value is then the worst one.
    bool worst = false; // the largest value of the runs rather than the median
};

// The ratios after a figure, in brackets: " (1.09t 0.52b)"; nothing without any.
std::string bracketed(const std::vector<std::string> &parts)
{
    std::string s;
    // The bracket opens with the first part and closes with the last, so a single part gets both:
    // {"1.09t"} gives " (1.09t)". The leading space lets a caller append the result straight to a
    // figure, and an empty vector adds nothing at all.
    for (size_t i = 0; i < parts.size(); i++)
        s += (i == 0 ? " (" : " ") + parts[i] + (i + 1 == parts.size() ? ")" : "");
    return s;
}

// A run that failed is said in its cell, never hidden behind the others'
// median. True when there was one.
bool mark_failures(std::string *cell, int failed)
{
    // The cell must already hold its final text, because the placeholder "—" is recognised by
    // comparison and replaced, while a real figure is kept in front of the mark. With two failed
    // runs "1.23" becomes "1.23 ⚠ 2 runs failed" and "—" becomes "⚠ 2 runs failed". Callers use
    // the result to keep a row that has failures but no figures.
    if (failed <= 0)
        return false;
    *cell = (*cell == "—" ? "" : *cell + " ") + "⚠ " + std::to_string(failed) + " run" +
            (failed > 1 ? "s" : "") + " failed";
    return true;
}

// A figure for a table cell, with about three significant digits and whole numbers from 100 up.
// NaN stands for "no value" throughout the report and becomes "—", the same text mark_failures
// looks for, so the two must change together.
std::string fmt(double v)
{
    char b[64];
    if (std::isnan(v))
        return "—";
    double a = std::fabs(v);
    // The branch is chosen before rounding: 1234.6 gives "1235", 42.34 gives "42.3", 1.234 gives
    // "1.23" and 0.01234 gives "0.0123". A value just under a limit keeps the finer format, so
    // 9.999 comes out as "10.00".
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

// v ÷ base as short text, or "–" when either is missing or the base is zero, so a caller can put
// it into a sentence without checking first. The table code checks its base itself beforehand,
// because there a missing base should leave the ratio out altogether.
std::string ratio(double v, double base)
{
    if (std::isnan(v) || std::isnan(base) || base == 0)
        return "–";
    char b[32];
    double r = v / base;
    // Small ratios get a third decimal so that they keep two significant digits: 0.04 gives
    // "0.040" where two decimals would give "0.04". From 0.095 up two decimals are enough (0.2
    // gives "0.20"), and from 10 up the decimals go (12.4 gives "12").
    std::snprintf(b, sizeof b, r >= 10 ? "%.0f" : (r >= 0.095 ? "%.2f" : "%.3f"), r);
    return b;
}

// Sums up the checks of one system's runs in a cell. The unit names what was counted, and whole is
// the wording for a result where each run was exact. The order of the tests matters: no runs at
// all comes first, then full success, then the case where nothing is missing but the data still
// differs.
std::string integrity_cell(const Integrity &in, const std::string &unit,
                           const std::string &whole = "every byte")
{
    if (in.runs == 0)
        return "—";
    if (in.all_exact)
        return whole;
    // This happens when the expected data is all there with something besides. For a record,
    // check_record passes 0 lost and not exact when the file begins with the whole output but goes
    // on after it.
    if (in.lost_max == 0)
        return "all " + unit + ", not exact";
    char b[96];
    // The share is taken of the total the entry holds: 64 lost of 1000 lines reads "lost 64 lines
    // (6.4%)". The cast to unsigned long long matches %llu whatever integer type the field has.
    std::snprintf(b, sizeof b, "lost %llu %s (%.1f%%)",
                  static_cast<unsigned long long>(in.lost_max), unit.c_str(),
                  100.0 * static_cast<double>(in.lost_max) / static_cast<double>(in.total));
    return b;
}

// text as a markdown list item, its lines at most 78 columns where the words
// allow; a `code span` stays on one line.
std::string list_item(const std::string &text)
{
    // The marker is "-" without its space because the space comes with each word added. Splitting
    // on whitespace also means that line breaks and runs of spaces in the text don't survive.
    std::string out, line = "-";
    std::istringstream words(text);
    for (std::string w; words >> w;) {
        // An odd number of backticks means a code span is still open, so words are joined until it
        // closes or the text ends. "`select-layout" has one backtick and takes in "tiled`),"
        // before it is placed, which keeps the span unbroken even if the line then runs past the
        // limit.
        for (std::string more; std::count(w.begin(), w.end(), '`') % 2 == 1 && words >> more;)
            w += " " + more;
        // The 1 is the space before the word: a line of 70 with a word of 7 makes 78 and fits, a
        // word of 8 starts a new line. Sizes are in bytes, so a sign such as ÷ counts for more
        // than one column and such lines break a little early.
        if (line.size() + 1 + w.size() > 78) {
            out += line + "\n";
            // One space here and the one added before the word indent the continuation by two,
            // which lines it up with the text after "- " and keeps it inside the same list item.
            line = " ";
        }
        line += " " + w;
    }
    return out + line + "\n";
}

} // namespace

// Runs cmd through the shell and returns what it wrote to its standard output, without trailing
// newlines and spaces so that it fits into a table cell. The result is empty when the pipe can't
// be opened or the command prints nothing, and the exit status is not looked at. Error output is
// not collected unless cmd redirects it.
std::string capture(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[256];
    // A line longer than the buffer arrives in several pieces, which join up again because they
    // are appended as they are, newline included.
    while (std::fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// Builds the main table as markdown. It first lists the rows, fixed ones and then a group for each
// router paste, and then fills a row across the systems in names_ and keeps it if at least one of
// them has a figure or a failed run. The result is empty when no row is left, which tells
// markdown() to leave the section out.
std::string Report::table() const
{
    // The sizes in these labels come from the configuration, so the rows name the amounts this run
    // was set to use. The buffers may be local because MetricDef copies the text into strings.
    char out_label[96], slow_label[96], paste_label[96];
    std::snprintf(out_label, sizeof out_label, "output %d MiB: MiB/s", cfg_.out_mib);
    std::snprintf(slow_label, sizeof slow_label, "slow terminal, %d MiB: seconds", cfg_.slow_mib);
    std::snprintf(paste_label, sizeof paste_label, "paste %d KiB: ms", cfg_.paste_kib);
    const std::string modes_label = "modes: output " + std::to_string(cfg_.out_mib) + " MiB";
    // Rows with a leading '@' show integrity instead of a number. They have better 0, as do the
    // rows of bytes reaching the terminal, because neither has a ratio worth showing.
    std::vector<MetricDef> defs = {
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
        {"mlat_p50", "modes: echo latency p50, plain session: µs", -1},
        {"mlatm_p50", "modes: echo latency p50, session that sets modes: µs", -1},
        {"mlat_p99", "modes: echo latency p99, plain session: µs", -1},
        {"mlatm_p99", "modes: echo latency p99, session that sets modes: µs", -1},
        {"mtput", modes_label + ", plain session: MiB/s", 1},
        {"mtputm", modes_label + ", session that sets modes: MiB/s", 1},
        {"mtput_cpu", "modes: output, plain session: CPU ms per MiB", -1},
        {"mtputm_cpu", "modes: output, session that sets modes: CPU ms per MiB", -1},
        {"@mtput", "modes: output, plain session: lines intact (worst run)", 0},
        {"@mtputm", "modes: output, session that sets modes: lines intact (worst run)", 0},
    };
    // Each router paste's rows: time, time against what the console needs,
    // lines intact, bytes dropped.
    for (const auto &v : router_variants(cfg_)) {
        // The size is taken from the text as it is pasted, line ends included, so that the label
        // and the intake time describe the same bytes.
        const size_t bytes = router_paste_text(v.config).size();
        const double intake = intake_seconds(cfg_, bytes, v.config.size());
        char label[192], x_label[192];
        // KB is 1000 bytes here: 12345 bytes are shown as 12.3 KB.
        std::snprintf(label, sizeof label, "%s, %zu lines (%.1f KB) %s: s", v.label.c_str(),
                      v.config.size(), static_cast<double>(bytes) / 1000, v.where.c_str());
        // A variant whose console is busy for a while can't finish sooner than intake plus busy
        // time, so its label names both as the divisor. The others name the intake time alone.
        if (v.busy_s > 0)
            std::snprintf(x_label, sizeof x_label,
                          "%s: time ÷ (the console's intake time + the busy time) (%.2f s + %d s)",
                          v.label.c_str(), intake, v.busy_s);
        else
            std::snprintf(x_label, sizeof x_label, "%s: time ÷ the console's intake time (%.2f s)",
                          v.label.c_str(), intake);
        // The time and its ratio get better 0, hence no arrow and no brackets: the second row
        // already sets the first against what the console needs.
        defs.push_back({v.key + "_s", label, 0});
        defs.push_back({v.key + "_x", x_label, 0});
        defs.push_back({"@" + v.key, v.label + ": lines intact (worst run)", 0});
        // The arrow stays but ratios are off and the worst run is shown. Zero drops is a normal
        // result here, and a ratio to zero has no meaning.
        defs.push_back({v.key + "_drop", v.label + ": bytes dropped by the console (worst run)", -1,
                        false, true});
        defs.push_back({v.key + "_wait",
                        v.label + ": most bytes waiting in the console (worst run)", -1, false,
                        true});
    }
    defs.push_back({"rss1", "peak RSS, 1 session: KiB", -1});
    defs.push_back({"rss10", "peak RSS, 10 sessions: KiB", -1});
    // The router pastes' rows count lines, and a failed run counts against all of them.
    std::map<std::string, std::string> router_rows;
    // Maps the keys of a variant's rows to the key its failures are counted under, its "_s" key.
    // The rows below use the map twice: to find the failures, and to tell by membership that an
    // integrity cell should say "every line". A new row for the variants above needs its suffix
    // here too.
    for (const auto &v : router_variants(cfg_)) {
        for (const char *sfx : {"_s", "_x", "_drop", "_wait"})
            router_rows[v.key + sfx] = v.key + "_s";
        router_rows["@" + v.key] = v.key + "_s";
    }
    // Counts the rows kept, since the header alone makes t non-empty and can't tell whether the
    // table has content.
    int rows = 0;
    std::string t = "| metric |";
    for (const auto &n : names_)
        t += " " + n + " |";
    // The separator needs as many cells as the header, one for the label and one per system, or
    // markdown doesn't take the lines as a table.
    t += "\n|---|";
    for (size_t i = 0; i < names_.size(); i++)
        t += "---|";
    t += "\n";
    for (const auto &d : defs) {
        std::string key = d.key;
        // Set by a figure or a failure in one of the columns. The row is built in full before it
        // is known whether it will be kept.
        bool any = false;
        std::string row =
            "| " + d.label + (d.better < 0 ? " ↓" : (d.better > 0 ? " ↑" : "")) + " |";
        for (const auto &n : names_) {
            std::string cell;
            if (key[0] == '@') {
                auto m = res_.integrity.find(key.substr(1));
                // Looked up with find and count rather than operator[], since res_ can't be
                // changed in a const method and a system may have no entry for a test it didn't
                // run.
                if (m != res_.integrity.end() && m->second.count(n)) {
                    cell =
                        router_rows.count(key)
                            ? integrity_cell(m->second.at(n), "lines", "every line")
                            : integrity_cell(m->second.at(n), key == "@paste" ? "bytes" : "lines");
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
                    // With no "direct" figure for ten sessions, "lat10_p50" is looked up as
                    // "lat1_p50" and "rss10" as "rss1". Just the base for direct changes: the tmux
                    // ratio below still uses the ten-session key.
                    if (key.find("10") != std::string::npos && std::isnan(med(key, "direct")))
                        base_key.replace(base_key.find("10"), 2, "1");
                    std::vector<std::string> parts;
                    // A base that is missing or zero gives no part, and a system isn't compared
                    // with itself. With direct at 20 and tmux at 40, a figure of 30 gets " (1.50d
                    // 0.75t)".
                    double vd = med(base_key, "direct"), vt = med(key, "tmux");
                    if (d.better != 0 && d.ratios && n != "direct" && !std::isnan(vd) && vd != 0)
                        parts.push_back(ratio(v, vd) + "d");
                    if (d.better != 0 && d.ratios && n != "tmux" && !std::isnan(vt) && vt != 0)
                        parts.push_back(ratio(v, vt) + "t");
                    // twik against its earlier build.
                    double vb = med(key, "twik-before");
                    if (d.better != 0 && d.ratios && n == "twik" && !std::isnan(vb) && vb != 0)
                        parts.push_back(ratio(v, vb) + "b");
                    cell += bracketed(parts);
                }
            }
            // A run that failed is shown, never hidden behind the others' median.
            std::string fkey = key == "@tput"    ? "tput"
                               : key == "@slow"  ? "slow_s"
                               : key == "@paste" ? "paste_ms"
                                                 : key;
            // From here on key stays the row's own name and fkey becomes the name the failures are
            // counted under. Several rows come from the same run, and that run reports its failure
            // under one key.
            if (router_rows.count(key))
                fkey = router_rows.at(key);
            // The p99 shares its run with the p50, so "lat10_p99" is looked up as "lat10_p50".
            // Testing rfind at position 0 is a prefix test, so a key such as "mlat_p99" isn't
            // touched.
            if (fkey.rfind("lat", 0) == 0)
                fkey = fkey.substr(0, fkey.find('_')) + "_p50";
            // The per-key costs are measured during the latency run with the same number of
            // sessions, and the digits at the end say which: "key_cpu10" becomes "lat10_p50" and
            // "key_wake1" becomes "lat1_p50". A new "key_" row must therefore contain its session
            // count.
            if (fkey.rfind("key_", 0) == 0)
                fkey = "lat" + fkey.substr(fkey.find_first_of("0123456789")) + "_p50";
            if (mark_failures(&cell, res_.failures(fkey, n)))
                any = true;
            row += " " + cell + " |";
        }
        // Rows of tests that weren't run are dropped here, so a run of a few chosen tests gives a
        // short table rather than lines of dashes.
        if (any) {
            t += row + "\n";
            rows++;
        }
    }
    // A run of the hidden flood alone has no row here.
    return rows > 0 ? t : "";
}

// The table for a hidden session that floods while another is shown. It works like table(), with
// two differences: its columns are the systems that took part plus two reference terminals, and
// its first ratio is to the terminal nobody reads rather than to direct.
std::string Report::hidden_table() const
{
    std::vector<std::string> cols;
    for (const auto &n : names_) {
        // A system whose runs failed has no values but still gets a column, so that the failure
        // can be seen.
        if (res_.has("hf_rate", n) || res_.has("hf_lat_p50", n) || res_.failures("hf_rate", n) > 0)
            cols.push_back(n);
    }
    // This check must come before the two reference columns are added, or cols could not be empty
    // and the section would appear in reports without this test.
    if (cols.empty())
        return "";
    cols.push_back("no reader");
    cols.push_back("bare reader");
    char secs[32];
    // %g drops needless zeros: 3 seconds reads "3" and 2.5 reads "2.5".
    std::snprintf(secs, sizeof secs, "%g", cfg_.flood_seconds);
    // Ratios are off where the figure is itself a share or a ratio already, and for the longest
    // write, where the worst run is shown while the bases below are medians.
    const std::vector<MetricDef> defs = {
        {"hf_rate", std::string("hidden writer, ") + secs + " s: MB/s", 1},
        {"hf_block", "hidden writer: longest write() (worst run): ms", -1, false, true},
        {"hf_blocked", "hidden writer: time in writes over 1 ms: % of the time", -1, false},
        {"hf_screen", "bytes on the screen while it floods (the echo): kB", 0},
        {"hf_cpu", "CPU of the system while it floods: % of a core", -1},
        {"hf_idle_p50", "shown session's echo p50, hidden one idle: µs", -1},
        {"hf_lat_p50", "shown session's echo p50, hidden one flooding: µs", -1},
        {"hf_x_p50", "echo p50 flooding ÷ idle", -1, false},
        {"hf_idle_p99", "shown session's echo p99, hidden one idle: µs", -1},
        {"hf_lat_p99", "shown session's echo p99, hidden one flooding: µs", -1},
        {"hf_x_p99", "echo p99 flooding ÷ idle", -1, false},
        {"hf_rate9", "nine hidden writers together: MB/s", 1},
        {"hf_rss_flood", "peak RSS, 1 shown + 9 hidden flooding: KiB", -1},
        {"hf_rss_quiet", "peak RSS, 1 shown + 9 hidden quiet: KiB", -1},
    };
    std::string t = "| hidden flood |";
    for (const auto &n : cols)
        t += " " + n + " |";
    t += "\n|---|";
    for (size_t i = 0; i < cols.size(); i++)
        t += "---|";
    t += "\n";
    for (const auto &d : defs) {
        bool any = false;
        std::string row =
            "| " + d.label + (d.better < 0 ? " ↓" : (d.better > 0 ? " ↑" : "")) + " |";
        for (const auto &n : cols) {
            // fmt turns a missing value into "—", so the cell is valid even when the block below
            // is skipped.
            double v = d.worst ? res_.worst(d.key, n) : med(d.key, n);
            std::string cell = fmt(v);
            if (!std::isnan(v)) {
                any = true;
                // Ratios to the terminal nobody reads (n) and to tmux (t).
                std::vector<std::string> parts;
                double vn = med(d.key, "no reader"), vt = med(d.key, "tmux");
                if (d.better != 0 && d.ratios && n != "no reader" && !std::isnan(vn) && vn != 0)
                    parts.push_back(ratio(v, vn) + "n");
                if (d.better != 0 && d.ratios && n != "tmux" && !std::isnan(vt) && vt != 0)
                    parts.push_back(ratio(v, vt) + "t");
                cell += bracketed(parts);
            }
            // Finds the run a row came from: the two memory rows have failures of their own, keys
            // with "_p" (p50 and p99, idle, flooding or their ratio) belong to the latency run,
            // and the rest, such as "hf_cpu" or "hf_rate9", to the rate run.
            std::string fkey = d.key.rfind("hf_rss", 0) == 0           ? d.key
                               : d.key.find("_p") != std::string::npos ? "hf_lat_p50"
                                                                       : "hf_rate";
            if (mark_failures(&cell, res_.failures(fkey, n)))
                any = true;
            row += " " + cell + " |";
        }
        if (any)
            t += row + "\n";
    }
    return t;
}

// The table for a terminal that takes output slowly or stops. It repeats one group of rows for
// each case in screen_cases, builds the keys from the case's key and a suffix, and later takes
// them apart again to find the case a row belongs to.
std::string Report::screen_table() const
{
    const std::vector<ScreenCase> cases = screen_cases(cfg_);
    std::vector<std::string> cols;
    for (const auto &n : names_) {
        bool any = false;
        // A system gets a column if one case gave it a key delay or a failure of the keys or the
        // logger. The failure counts are used as booleans, so a non-zero count is enough.
        for (const auto &c : cases)
            any = any || res_.has(c.key + "_key_p50", n) || res_.failures(c.key + "_key_p50", n) ||
                  res_.failures(c.key + "_log_block", n);
        if (any)
            cols.push_back(n);
    }
    if (cols.empty())
        return "";
    std::vector<MetricDef> defs;
    for (const auto &c : cases) {
        const std::string k = c.key, l = c.label + ": ";
        // Where the screen is stopped and not just slow, the delays cover a different set of keys,
        // and the label has to say so.
        const std::string keys = c.xoff ? "keys typed while stopped" : "keys";
        defs.push_back({k + "_key_p50", l + keys + " into the shown session, p50: ms", -1});
        defs.push_back({k + "_key_max", l + "slowest key (worst run): ms", -1, true, true});
        defs.push_back({k + "_key_missing", l + "keys not arrived 1 s after the end (worst run)",
                        -1, false, true});
        defs.push_back({k + "_log_block", l + "hidden logger's longest write() (worst run): ms", -1,
                        true, true});
        defs.push_back({k + "_log_share", l + "hidden logger's lines written ÷ lines due", 1});
        defs.push_back({k + "_screen", l + "screen read: KB/s", 0});
        // Whether the terminal obeys Ctrl+S matters only in the cases that send it, so the others
        // have no such row.
        if (c.xoff)
            defs.push_back({k + "_ixon", l + "IXON on the outer terminal", 0});
    }
    std::string t = "| slow screen |";
    for (const auto &n : cols)
        t += " " + n + " |";
    t += "\n|---|";
    for (size_t i = 0; i < cols.size(); i++)
        t += "---|";
    t += "\n";
    for (const auto &d : defs) {
        // Reads a column's figure and its bases in the same way. Rows with worst set do have
        // ratios in this table, so the worst run must be compared with the worst run of the other
        // system, not with its median.
        auto val = [&](const std::string &n) {
            return d.worst ? res_.worst(d.key, n) : med(d.key, n);
        };
        bool any = false;
        std::string row =
            "| " + d.label + (d.better < 0 ? " ↓" : (d.better > 0 ? " ↑" : "")) + " |";
        // Cuts the key at its first underscore to get the case's key back. This works as long as a
        // case's key has no underscore itself; with one, the rows for missing keys and IXON, the
        // count of typed keys and the failure lookup would not be found.
        const std::string prefix = d.key.substr(0, d.key.find('_'));
        const bool missing_row = d.key == prefix + "_key_missing";
        const bool ixon_row = d.key == prefix + "_ixon";
        for (const auto &n : cols) {
            const double v = val(n);
            std::string cell = fmt(v);
            if (!std::isnan(v))
                any = true;
            // The two special rows come before the general branch, so they get their own text and
            // no ratios, whatever their MetricDef says.
            if (!std::isnan(v) && missing_row) {
                char b[64]; // out of the keys typed in that run
                // Both numbers are the largest of the runs: 3 missing with 40 typed reads "3 of
                // 40".
                std::snprintf(b, sizeof b, "%.0f of %.0f", v, res_.worst(prefix + "_keys", n));
                cell = b;
            } else if (!std::isnan(v) && ixon_row) {
                // The stored figure is a flag, and the comparison is exact: anything other than 1
                // or 0 takes the last wording.
                cell = v == 1   ? "on: Ctrl+S stopped the output"
                       : v == 0 ? "off: Ctrl+S was a key, the driver stopped reading"
                                : "on in some runs";
            } else if (!std::isnan(v)) {
                // A key that had not arrived makes it a lower bound.
                if (res_.worst(d.key + "_low", n) == 1)
                    cell = "≥ " + cell;
                // Ratios to tmux (t) and, for twik, to its other build (b).
                std::vector<std::string> parts;
                // Called with the other system's name, val gives NaN if it has no figure, and then
                // the ratio is left out. The ratio is taken from the bare numbers, so the "≥" in
                // front of a cell doesn't carry over into the brackets.
                const double vt = val("tmux"), vb = val("twik-before");
                if (d.better != 0 && d.ratios && n != "tmux" && !std::isnan(vt) && vt != 0)
                    parts.push_back(ratio(v, vt) + "t");
                if (d.better != 0 && d.ratios && n == "twik" && !std::isnan(vb) && vb != 0)
                    parts.push_back(ratio(v, vb) + "b");
                cell += bracketed(parts);
            }
            // The keys and the logger fail separately. Rows with "_log_" in the key, such as the
            // share of lines written, show the logger's failures, and the other rows of the case
            // those of the keys.
            const std::string fkey =
                prefix + (d.key.find("_log_") != std::string::npos ? "_log_block" : "_key_p50");
            if (mark_failures(&cell, res_.failures(fkey, n)))
                any = true;
            row += " " + cell + " |";
        }
        if (any)
            t += row + "\n";
    }
    return t;
}

// The table for one paste into ten routers at once. Rows here are made by calls of a small helper
// that takes a label and a function giving the cell for a column, because the cells differ too
// much for a list of MetricDef. The order of the calls is the order of the rows.
std::string Report::all_table() const
{
    // A column per system with ten routers ("all_"), and for twik one more
    // with one router alone ("all1_").
    struct Col {
        // The label is the heading, sys the name the results are stored under, and pre the front
        // part of the keys. Adding a suffix to pre gives the key, so the same row code serves both
        // kinds of column.
        std::string label, sys, pre;
    };
    std::vector<Col> cols;
    for (const auto &n : names_) {
        for (const std::string pre : {"all", "all1"}) {
            // The one-router column appears just for a system that has such a result or failure,
            // directly after that system's own column.
            if (res_.has(pre + "_s", n) || res_.failures(pre + "_s", n) > 0)
                cols.push_back({pre == "all" ? n : n + ", one router", n, pre});
        }
    }
    if (cols.empty())
        return "";
    const std::vector<std::string> config =
        router_config_lines(static_cast<size_t>(cfg_.all_lines));
    // The text is built again from the configured line count, so it must come from the same
    // function with the same count as the paste that was measured, or the label and the intake
    // time would describe another text.
    const size_t bytes = router_paste_text(config).size();
    const double intake = intake_seconds(cfg_, bytes, config.size());
    char label[192], x_label[160];
    std::snprintf(label, sizeof label,
                  "%zu lines (%.1f KB) pasted once: s to the last console's last echo ↓",
                  config.size(), static_cast<double>(bytes) / 1000);
    std::snprintf(x_label, sizeof x_label, "that time ÷ one console's intake time (%.2f s) ↓",
                  intake);
    std::string t = "| paste into ten routers |";
    for (const auto &c : cols)
        t += " " + c.label + " |";
    t += "\n|---|";
    for (size_t i = 0; i < cols.size(); i++)
        t += "---|";
    t += "\n";
    // A row: its label and each column's cell.
    auto row = [&](const std::string &text, const std::function<std::string(const Col &)> &cell) {
        t += "| " + text + " |";
        for (const auto &c : cols) {
            std::string v = cell(c);
            // The result of mark_failures isn't needed, since rows are not dropped in this table.
            // The failures of the whole paste are shown in each row of its column.
            mark_failures(&v, res_.failures(c.pre + "_s", c.sys));
            t += " " + v + " |";
        }
        t += "\n";
    };
    // With twik's ratio to its other build (b).
    auto with_b = [&](const std::string &key, const Col &c) {
        // The base has the same front part as the column, so ten routers are compared with ten and
        // one router with one.
        const double v = med(c.pre + key, c.sys), vb = med(c.pre + key, "twik-before");
        std::string s = fmt(v);
        if (c.sys == "twik" && !std::isnan(v) && !std::isnan(vb) && vb != 0)
            s += bracketed({ratio(v, vb) + "b"});
        return s;
    };
    row(label, [&](const Col &c) { return with_b("_s", c); });
    row(x_label, [&](const Col &c) { return with_b("_x", c); });
    // This key has no front part because it joins both kinds of run. It would say the same in the
    // one-router column, which therefore gets a dash.
    row("ten routers ÷ one router alone, the same system (median of the runs' ratios) ↓",
        [&](const Col &c) { return c.pre == "all" ? fmt(med("all_vs1", c.sys)) : "—"; });
    row("the first console's last echo: s",
        [&](const Col &c) { return fmt(med(c.pre + "_first_s", c.sys)); });
    // The integrity entry is stored under the bare front part, "all" or "all1", without a suffix.
    row("lines intact, the routers together (worst run)", [&](const Col &c) {
        auto m = res_.integrity.find(c.pre);
        return m != res_.integrity.end() && m->second.count(c.sys)
                   ? integrity_cell(m->second.at(c.sys), "lines", "every line")
                   : std::string("—");
    });
    // More lines is better here, so the worst run is the smallest value and not the largest that
    // worst() gives.
    row("lines intact in the router that kept fewest (worst run) ↑",
        [&](const Col &c) { return fmt(lowest(c.pre + "_fewest", c.sys)); });
    row("bytes dropped by the consoles together (worst run) ↓",
        [&](const Col &c) { return fmt(res_.worst(c.pre + "_drop", c.sys)); });
    // One row per router, R0 to R9, with keys such as "all_lines_r3" and "all_s_r3". The bound is
    // fixed and has to match the number of routers the test starts.
    for (int k = 0; k < 10; k++) {
        const std::string r = std::to_string(k);
        row("R" + r + ": lines intact (worst run); s to its last echo (median)", [&](const Col &c) {
            const double lines = lowest(c.pre + "_lines_r" + r, c.sys);
            const double secs = med(c.pre + "_s_r" + r, c.sys);
            // The lines decide whether there is a result at all. A router with a line count but no
            // time reads, for example, "0; no echo", which keeps it apart from one that wasn't
            // measured.
            return std::isnan(lines)
                       ? std::string("—")
                       : fmt(lines) + "; " + (std::isnan(secs) ? "no echo" : fmt(secs) + " s");
        });
    }
    return t;
}

// The table for the output with and without a record. Its figures come from output_log_round,
// which stores the two speeds and their ratio per run, and from check_record, which compares the
// file with the output. Rows are kept even if a column has no figure for them.
std::string Report::output_log_table() const
{
    std::vector<std::string> cols;
    // One of the two halves, or a failure of one, is enough for a column, so a system whose
    // recorded output failed in each run still shows up.
    for (const auto &n : names_) {
        if (res_.has("olog", n) || res_.has("ologr", n) || res_.failures("olog", n) > 0 ||
            res_.failures("ologr", n) > 0)
            cols.push_back(n);
    }
    if (cols.empty())
        return "";
    const std::string mib = std::to_string(cfg_.out_mib) + " MiB";
    std::string t = "| output with a record |";
    for (const auto &n : cols)
        t += " " + n + " |";
    t += "\n|---|";
    for (size_t i = 0; i < cols.size(); i++)
        t += "---|";
    t += "\n";
    // Unlike the other tables the key for the failures is written out with each row, so nothing
    // has to be derived from the row's name. The arrows are part of the labels.
    struct Row {
        std::string key, label, fkey;
    };
    // The two ratio rows show the failures of the recorded output, the half that sets them apart
    // from the plain speed rows.
    const std::vector<Row> rows = {
        {"olog", "output " + mib + ", no record: MiB/s ↑", "olog"},
        {"ologr", "output " + mib + ", record kept: MiB/s ↑", "ologr"},
        {"olog_x", "record kept ÷ no record, MiB/s (median of the runs' ratios) ↑", "ologr"},
        {"olog_cpu", "no record: CPU ms per MiB (system's processes) ↓", "olog"},
        {"ologr_cpu", "record kept: CPU ms per MiB (system's processes) ↓", "ologr"},
        {"olog_cpu_x", "record kept ÷ no record, CPU per MiB (median of the runs' ratios) ↓",
         "ologr"},
        {"@olog", "no record: lines intact on the screen (worst run)", "olog"},
        {"@ologr", "record kept: lines intact on the screen (worst run)", "ologr"},
        {"@ologr_rec", "the record against the output (worst run)", "ologr"},
        {"ologr_rec_bytes", "the record's bytes from the start key on (worst run); the output's",
         "ologr"},
    };
    for (const auto &r : rows) {
        t += "| " + r.label + " |";
        for (const auto &n : cols) {
            std::string c;
            // check_record counts as lost everything from the first byte that differs. With 1000
            // bytes wanted and the first difference after 400, the cell reads "lost 600 bytes
            // (60.0%)", even if later bytes match again.
            if (r.key[0] == '@') {
                auto m = res_.integrity.find(r.key.substr(1));
                c = m != res_.integrity.end() && m->second.count(n)
                        ? integrity_cell(m->second.at(n), r.key == "@ologr_rec" ? "bytes" : "lines")
                        : "—";
            } else if (r.key == "ologr_rec_bytes") {
                // The run whose record is furthest from the output's size.
                const double want = med("ologr_rec_want", n);
                // Starts as NaN so that the first run is taken as it is, and a later one replaces
                // it when it is strictly further off. With 1000 wanted and runs of 1000, 990 and
                // 1005 bytes, v goes from 1000 to 990 and stays there, and the cell reads "990;
                // 1000". A record can be too long as well as too short, so neither the largest nor
                // the smallest value would do.
                double v = NAN;
                // The check has to come first, because at() throws when the key or the system has
                // no entry.
                if (res_.has(r.key, n)) {
                    for (double x : res_.values.at(r.key).at(n))
                        v = std::isnan(v) || std::fabs(x - want) > std::fabs(v - want) ? x : v;
                }
                char b[64];
                std::snprintf(b, sizeof b, "%.0f; %.0f", v, want);
                c = std::isnan(v) ? "—" : b;
            } else {
                c = fmt(med(r.key, n));
            }
            mark_failures(&c, res_.failures(r.fkey, n));
            t += " " + c + " |";
        }
        t += "\n";
    }
    return t;
}

// Writes one list line per goal for twik, with its status, the figures behind it and the failed
// runs. Most goals are listed even when their test wasn't run and then read "not measured"; those
// for ten routers and for the record appear just when their test was chosen. Without twik among
// the systems the result is empty.
std::string Report::goals() const
{
    if (std::find(names_.begin(), names_.end(), "twik") == names_.end())
        return "";
    std::string g;
    // A goal is met only when every run of twik behind it succeeded.
    auto line = [&](bool measured, bool met, const std::string &text,
                    std::initializer_list<const char *> metrics) {
        // A failure outweighs both other answers: with good medians and one failed run the line
        // says "[NOT met]" and ends in "; 1 run(s) of twik failed". Failures are summed over the
        // metrics passed in, so a goal that passes an empty list takes no account of them.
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
    // A comparison with NaN is false, so a missing figure can't make a goal met. This test is what
    // separates "not measured" from "not met".
    auto ok = [](double v) { return !std::isnan(v); };
    // One buffer serves the goals in turn. That works because line copies the text into g before
    // the next snprintf overwrites it.
    char b[512];

    double i1 = m("idle1", "twik"), i10 = m("idle10", "twik");
    std::snprintf(b, sizeof b, "idle CPU < 0.1%% of a core: %s%% with 1 session, %s%% with 10",
                  fmt(i1).c_str(), fmt(i10).c_str());
    line(ok(i1) && ok(i10), i1 < 0.1 && i10 < 0.1, b, {"idle1", "idle10"});

    double tp = m("tput", "twik"), td = m("tput", "direct");
    auto it = res_.integrity.find("tput");
    auto is = res_.integrity.find("slow");
    // The iterator is tested before it is used, and a system without an entry counts as not exact.
    bool exact =
        it != res_.integrity.end() && it->second.count("twik") && it->second.at("twik").all_exact;
    bool exact_slow =
        is != res_.integrity.end() && is->second.count("twik") && is->second.at("twik").all_exact;
    std::snprintf(b, sizeof b,
                  "output ≥ 0.9x direct: %s MiB/s vs %s (%sx); every byte at full speed: %s, "
                  "with a slow terminal: %s",
                  fmt(tp).c_str(), fmt(td).c_str(), ratio(tp, td).c_str(), exact ? "yes" : "no",
                  exact_slow ? "yes" : "no");
    // Speed alone isn't enough: with direct at 1000 MiB/s twik needs 900, and its output must be
    // intact both at full speed and on the slow terminal.
    line(ok(tp) && ok(td), tp >= 0.9 * td && exact && exact_slow, b, {"tput", "slow_s"});

    double l1 = m("lat1_p50", "twik"), ld = m("lat1_p50", "direct");
    std::snprintf(b, sizeof b, "echo p50 ≤ 1.5x direct: %s µs vs %s µs (%sx)", fmt(l1).c_str(),
                  fmt(ld).c_str(), ratio(l1, ld).c_str());
    line(ok(l1) && ok(ld), l1 <= 1.5 * ld, b, {"lat1_p50"});
    std::string others;
    // Starts from whether twik has a figure and can only turn false in the loop. Systems without a
    // median are passed over, so the goal is judged against those that were measured, and if there
    // are none others stays empty and the goal counts as not measured.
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
    // Both metrics are passed since the goal rests on both: a failed run with one session or with
    // ten is enough to miss it. With 20 µs for one session, ten may take 22.
    line(ok(l10) && ok(l1), l10 <= 1.1 * l1, b, {"lat1_p50", "lat10_p50"});

    double pt = m("paste_ms", "twik"), pm = m("paste_ms", "tmux");
    auto ip = res_.integrity.find("paste");
    bool pexact =
        ip != res_.integrity.end() && ip->second.count("twik") && ip->second.at("twik").all_exact;
    std::snprintf(b, sizeof b,
                  "paste: every byte (%s) and ≥ 2x as fast as tmux: %s ms vs %s ms (%sx the "
                  "time)",
                  pexact ? "yes" : "no", fmt(pt).c_str(), fmt(pm).c_str(), ratio(pt, pm).c_str());
    // Half the time of tmux is the limit, itself included: against 100 ms, 50 meets the goal and
    // 51 doesn't.
    line(ok(pt) && ok(pm), pexact && pt * 2 <= pm, b, {"paste_ms"});

    {
        const std::vector<std::string> config = router_config();
        const double intake = intake_seconds(cfg_, router_paste_text(config).size(), config.size());
        auto ir = res_.integrity.find("router");
        // Points into the results, which this const method doesn't change, so the pointer stays
        // good for the block. A null pointer means twik has no integrity entry, and it is tested
        // before each use.
        const Integrity *tw = ir != res_.integrity.end() && ir->second.count("twik")
                                  ? &ir->second.at("twik")
                                  : nullptr;
        double rs = m("router_s", "twik"), rx = m("router_x", "twik");
        double rd = res_.worst("router_drop", "twik");
        // The fewest lines of the runs, to go with the worst-run drops beside it. The has() check
        // keeps at() from throwing and min_element from meeting a missing series.
        double rl = res_.has("router_lines", "twik")
                        ? *std::min_element(res_.values.at("router_lines").at("twik").begin(),
                                            res_.values.at("router_lines").at("twik").end())
                        : NAN;
        std::snprintf(b, sizeof b,
                      "router paste: every line, 0 dropped, ≤ 1.3x the console's intake time: "
                      "%s of %zu lines and %s bytes dropped (worst run), %s s vs %.2f s (%sx)",
                      fmt(rl).c_str(), config.size(), fmt(rd).c_str(), fmt(rs).c_str(), intake,
                      fmt(rx).c_str());
        // The two parts have different jobs: the first argument says whether there is something to
        // judge, the second judges it. An intake time of 10 s allows 13 s, and a single dropped
        // byte misses the goal.
        line(tw != nullptr && ok(rx) && ok(rd),
             tw != nullptr && tw->all_exact && rd == 0 && rx <= 1.3, b, {"router_s"});
        std::string lost;
        // This checks the test itself as much as the systems: if the plain terminal kept each
        // line, the paste wouldn't be hard enough to show a difference. Both systems are needed,
        // so one without a figure makes the goal "not measured".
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

    if (cfg_.tests.count("all")) {
        const std::vector<std::string> config =
            router_config_lines(static_cast<size_t>(cfg_.all_lines));
        const double intake = intake_seconds(cfg_, router_paste_text(config).size(), config.size());
        auto ia = res_.integrity.find("all");
        const Integrity *tw = ia != res_.integrity.end() && ia->second.count("twik")
                                  ? &ia->second.at("twik")
                                  : nullptr;
        // The worst run is quoted for the lines and the medians for the times. The verdict on
        // completeness comes from the integrity entry, not from this number.
        const double fewest = lowest("all_fewest", "twik"), as = m("all_s", "twik"),
                     ax = m("all_x", "twik");
        std::snprintf(b, sizeof b,
                      "paste into ten routers at once: every line in each, ≤ 1.3x one console's "
                      "intake time: %s of %zu lines in the router that kept fewest (worst run), "
                      "%s s vs %.2f s (%sx)",
                      fmt(fewest).c_str(), config.size(), fmt(as).c_str(), intake, fmt(ax).c_str());
        line(tw != nullptr && ok(ax), tw != nullptr && tw->all_exact && ax <= 1.3, b, {"all_s"});
    }
    if (cfg_.tests.count("output-log")) {
        // The ratio is the median of the ratios within each run, not the ratio of the two medians,
        // so a machine that is slower in one run affects both halves alike. Runs of 100, 200 and
        // 300 without a record and 95, 180 and 150 with one have ratios 0.95, 0.9 and 0.5, median
        // 0.9; the medians alone would give 150 ÷ 200 = 0.75.
        const double with = m("ologr", "twik"), without = m("olog", "twik"),
                     x = m("olog_x", "twik");
        auto ir = res_.integrity.find("ologr_rec");
        const bool same = ir != res_.integrity.end() && ir->second.count("twik") &&
                          ir->second.at("twik").all_exact;
        std::snprintf(b, sizeof b,
                      "output with a record ≥ 0.9x without: %s MiB/s vs %s (%sx, the median of "
                      "the runs' ratios); the record byte for byte the output: %s",
                      fmt(with).c_str(), fmt(without).c_str(), fmt(x).c_str(), same ? "yes" : "no");
        // output_log_round stores a ratio just when both outputs of a run gave a value, so a valid
        // x means that at least one full pair exists.
        line(ok(x), x >= 0.9 && same, b, {"olog", "ologr"});
    }

    double rt = m("rss1", "twik"), rdt = m("rss1", "dtach"), rm = m("rss1", "tmux");
    std::snprintf(b, sizeof b,
                  "peak RSS ≤ dtach (client+master) and < 1/4 of tmux: %s KiB vs dtach %s, "
                  "tmux %s",
                  fmt(rt).c_str(), fmt(rdt).c_str(), fmt(rm).c_str());
    // All three systems must have a figure. At 1000 KiB for twik, dtach must use at least 1000 and
    // tmux more than 4000.
    line(ok(rt) && ok(rdt) && ok(rm), rt <= rdt && rt * 4 < rm, b, {});
    return g;
}

// How the router pastes were measured, with this run's figures.
std::string Report::router_method() const
{
    // The method text quotes sizes worked out from the same configuration functions as the tables,
    // so a change of the pasted text shows up here by itself.
    const std::vector<std::string> config = router_config();
    char b[2048];
    // This item is broken into lines by hand, with its own "- " and indentation, so it must not go
    // through list_item. The others are one long text each and need it.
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
    // The copy frees b for the next item.
    std::string text = b;
    const std::vector<std::string> ssh = router_ssh_config();
    // The first four lines are quoted by index, so the configuration must have at least four, and
    // the one described as standing on the third line has to stay at index 2.
    std::snprintf(b, sizeof b,
                  "Router paste with key generation: the same, with the SSH set-up a lab pastes "
                  "into a new router, %zu lines and %zu bytes (`%s`, `%s`, `%s` on its third "
                  "line, `%s`, logins, then interfaces, OSPF and static routes), into a router "
                  "that generates keys for %d s (`--keygen-time`): it prints its lines about the "
                  "keys, then takes no input while its buffer fills and drops, then prints `[OK]` "
                  "and its prompt. Timed as above, once the `[OK]` has come; compared with the "
                  "console's intake time plus the %d s.",
                  ssh.size(), router_paste_text(ssh).size(), ssh[0].c_str(), ssh[1].c_str(),
                  ssh[2].c_str(), ssh[3].c_str(), cfg_.keygen_s, cfg_.keygen_s);
    text += list_item(b);
    text += list_item(
        "Router paste, cursor asked: the same configuration as the router paste into a console "
        "(`--ask-cursor`) that writes ESC [ 6 n after every prompt and takes the answer, ESC [ "
        "row ; col R, unseen. tmux and screen answer it themselves; twik, dtach and the bare "
        "terminal pass it on to the outer terminal, which answers like a terminal emulator, "
        "with the position its cursor has after the output shown so far (an answer goes before "
        "keys not yet written). Complete answers in the console's log are not counted as part "
        "of any line; the intake time counts the bytes pasted, not the answers.");
    text += list_item(
        "Most bytes waiting in the console: the most bytes that waited at once in the console's "
        "4 KiB input buffer for the router to take them, from twik-lab's counters: how far the "
        "keys ran ahead of the console's echo (a full buffer drops what comes next).");
    // Said just when the option was used, as it changes what was pasted and the mode the consoles
    // start in.
    if (cfg_.enable_password)
        text += list_item(
            "Enable password (`--enable-password`): every router paste went to `twik-lab "
            "--enable-password`, its console left in user mode; the pasted text begins with "
            "`enable`, a password line (which the console takes without echo) and `configure "
            "terminal`, counted among its lines.");
    return text;
}

// Puts the whole report together: the machine and the settings, then a section for each table that
// has content, the goals, the problems, and last the description of the methods. The table
// functions return an empty string when there is nothing to show, and that alone decides whether a
// heading is written.
std::string Report::markdown() const
{
    std::string md = "# twik benchmark\n\n";
    struct utsname u;
    uname(&u);
    char date[64];
    time_t now = time(nullptr);
    // gmtime gives UTC, which the format states, so reports from machines in different time zones
    // can be compared.
    strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", gmtime(&now));
    md += "| machine | |\n|---|---|\n";
    md += "| date | " + std::string(date) + " |\n";
    md += "| nproc | " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " |\n";
    // The commands throw their error output away, so a tool that isn't installed leaves its cell
    // empty instead of putting a shell message into the table.
    md += "| CPU | " + capture("grep -m1 'model name' /proc/cpuinfo 2>/dev/null | sed 's/.*: //'") +
          " |\n";
    md += "| kernel | " + std::string(u.sysname) + " " + u.release + " " + u.machine + " |\n";
    if (!cfg_.twik_rev.empty())
        md += "| twik | " + cfg_.twik_rev + " |\n";
    if (!cfg_.twik_before.empty())
        md += "| twik-before | " +
              (cfg_.twik_before_rev.empty() ? cfg_.twik_before : cfg_.twik_before_rev) + " |\n";
    md += "| tmux | " + capture("tmux -V 2>/dev/null") + " |\n";
    md += "| screen | " + capture("screen -v 2>/dev/null | head -1") + " |\n";
    // The package's version is tried first. The pipe binds tighter than ||, so head applies to the
    // help text alone, which is the fallback when dpkg-query fails.
    md += "| dtach | " +
          capture("dpkg-query -W -f='${Version}' dtach 2>/dev/null || dtach --help 2>&1 | "
                  "head -1") +
          " |\n";
    // Used again for each of the optional lines below, which is fine because md has taken its copy
    // each time.
    char runs[256];
    std::snprintf(runs, sizeof runs,
                  "| runs | %d (latency, output, paste), %d (idle, %.0f s each), %d (slow "
                  "terminal), %d (each router paste); %d keys per latency run |\n",
                  cfg_.runs, cfg_.idle_runs, cfg_.idle_seconds, cfg_.slow_runs, cfg_.router_runs,
                  cfg_.keys);
    md += runs;
    // These lines depend on the chosen tests, not on results, so the settings are listed even if
    // the test then gave nothing.
    if (cfg_.tests.count("hidden-flood")) {
        std::snprintf(runs, sizeof runs, "| hidden flood | %d runs, %g s of flooding each |\n",
                      cfg_.flood_runs, cfg_.flood_seconds);
        md += runs;
    }
    if (cfg_.tests.count("all")) {
        std::snprintf(runs, sizeof runs,
                      "| paste into ten routers | %d runs, %d lines pasted in each |\n",
                      cfg_.router_runs, cfg_.all_lines);
        md += runs;
    }
    if (cfg_.tests.count("output-log")) {
        std::snprintf(runs, sizeof runs,
                      "| output with a record | %d runs, %d MiB each, with and without |\n",
                      cfg_.runs, cfg_.out_mib);
        md += runs;
    }
    if (cfg_.tests.count("slow-screen")) {
        // Joins the rates with commas: 10 and 50 become "10, 50". No separator goes in front of
        // the first because the string is still empty then.
        std::string rates;
        for (int kb : cfg_.screen_rates)
            rates += (rates.empty() ? "" : ", ") + std::to_string(kb);
        std::snprintf(runs, sizeof runs,
                      "| slow screen | %d run%s, %g s per case: read at %s KB/s, and Ctrl+S |\n",
                      slow_screen_rounds(cfg_), slow_screen_rounds(cfg_) == 1 ? "" : "s",
                      cfg_.screen_seconds, rates.c_str());
        md += runs;
    }
    if (!cfg_.command.empty())
        md += "| command | `" + cfg_.command + "` |\n";
    char took[64];
    std::snprintf(took, sizeof took, "%.0f s", cfg_.elapsed_s);
    md += "| duration | " + std::string(took) + " |\n";
    md += "| load average (1, 5, 15 min) | before: " + cfg_.load_before +
          "; after: " + cfg_.load_after + " |\n";
    // A run of chosen tests may have nothing for the main table.
    if (std::string t = table(); !t.empty()) {
        md += "\n## Results\n\nMedians over the runs; in brackets the ratio to `direct` (d) and "
              "to `tmux` (t). ↓ lower is better, ↑ higher is better.\n\n";
        // Explains the (b) in the brackets, which can only occur when a second build was given.
        if (!cfg_.twik_before.empty())
            md += "For twik, (b) is the ratio to `twik-before`, the other build.\n\n";
        md += t;
    }
    if (std::string h = hidden_table(); !h.empty())
        md += "\n## Hidden flood\n\nMedians over " + std::to_string(cfg_.flood_runs) +
              " runs; (n) the ratio to the terminal nobody reads, (t) to tmux.\n\n" + h;
    if (std::string h = screen_table(); !h.empty()) {
        // Holds the heading and its explanation. The table is appended separately, as it can be
        // far larger than this buffer.
        char head[512];
        std::snprintf(head, sizeof head,
                      "\n## Slow screen\n\nMedians over %d run%s (the slowest key, the keys not "
                      "arrived and the longest write: the worst run); (t) the ratio to tmux, (b) "
                      "twik's to `twik-before`. Each case lasts %g s: the shown session writes "
                      "%.0f KB/s, a hidden one logs %.0f lines of %d bytes a second, a key is "
                      "typed every %g s.\n\n",
                      slow_screen_rounds(cfg_), slow_screen_rounds(cfg_) == 1 ? "" : "s",
                      cfg_.screen_seconds, SCREEN_OUTPUT / 1e3, SCREEN_LOG_LINES, LOG_LINE,
                      SCREEN_KEY_EVERY);
        md += head + h;
    }
    if (std::string h = all_table(); !h.empty())
        md += "\n## Paste into ten routers\n\nMedians over " + std::to_string(cfg_.router_runs) +
              " runs (lines intact and bytes dropped: the worst run); (b) twik's ratio to "
              "`twik-before`.\n\n" +
              h;
    if (std::string h = output_log_table(); !h.empty())
        md += "\n## Output with a record\n\nMedians over " + std::to_string(cfg_.runs) +
              " runs.\n\n" + h;
    // Fetched after the tables but computed from the raw results, so a goal can quote a figure
    // whether or not its table was shown.
    std::string g = goals();
    if (!g.empty())
        md += "\n## twik's goals\n\n" + g;
    if (!res_.problems.empty()) {
        md += "\n## Problems during the run\n\n";
        for (const auto &p : res_.problems)
            md += "- " + p + "\n";
    }
    // The line break straight after the opening bracket belongs to the text and gives the blank
    // line in front of the heading. The text is stored as it should appear, with its own wrapping,
    // and ends in a newline so that the next list item can follow directly.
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
    // The items about optional tests are added just for the tests that were chosen, and they stay
    // in one list with the fixed items around them, so each has to end in a newline, as list_item
    // sees to.
    if (cfg_.tests.count("modes"))
        md += list_item(
            "Modes: the echo and the output above, each with a plain session and with one "
            "that first writes ESC [ ? 1 h, ESC =, ESC [ ? 2004 h and ESC [ ? 1000 h "
            "(application cursor keys and keypad, bracketed paste, mouse reporting); the "
            "echo of both kinds in every system at once with keys round-robin, the output of "
            "the two kinds one after the other, which goes first alternating between runs.");
    if (cfg_.tests.count("all")) {
        const std::vector<std::string> config =
            router_config_lines(static_cast<size_t>(cfg_.all_lines));
        // Needs formatting first because of the figures in the text, then list_item wraps the
        // finished string. A longer wording must still fit in this buffer, since snprintf would
        // cut it off without notice.
        char b[1536];
        std::snprintf(
            b, sizeof b,
            "Paste into ten routers: one `twik-lab --count 10` on ten free ports, its consoles "
            "as the router paste's (%d bytes/s, %d ms a line, dropping what finds the 4 KiB "
            "buffer full), and a session running the real `telnet 127.0.0.1 PORT` to each. "
            "twik: `r0` .. `r9`, each console brought to configuration mode as it starts, "
            "Ctrl+X between them, then `all` at the prompt (the screen shows the current "
            "session); tmux: one window, a pane per router (`split-window`, `select-layout "
            "tiled`), then `synchronize-panes on`. Then a configuration of %zu lines and %zu "
            "bytes (interfaces, OSPF, static routes; CR line ends) written to the outer "
            "master at once. Lines intact: each console's `--log` against the configuration, "
            "as in the router paste; bytes dropped: twik-lab's counters. Time: from the first "
            "byte typed to the last byte each console sent (its echo, then its prompt), read "
            "every 5 ms from the kernel's counters of the lab's sockets (sock_diag, as `ss` "
            "reads them), not through the screen; the whole paste is done at the last "
            "console's, found once none sent anything for 1.5 s; compared with one console's "
            "own intake time for the text (bytes ÷ rate + lines × time per line). GNU screen "
            "is not measured: it has no way to send typed keys to every window (`at \"#\" "
            "stuff` sends a command's string, not the keyboard).",
            cfg_.console_rate, cfg_.line_time_ms, config.size(), router_paste_text(config).size());
        md += list_item(b);
    }
    if (cfg_.tests.count("output-log"))
        md += list_item(
            "Output with a record: the output above in twik, its session in slot 0; before the "
            "start key, Ctrl+X, `log 0 FILE` at the prompt (FILE in the run's scratch "
            "directory) and `0` to show the session again. Beside it the same with the `log` "
            "line left out (Ctrl+X, `0`); which of the two goes first alternates "
            "between runs. The record, from its size before the start key on, is compared "
            "byte for byte with what the session wrote (the numbered lines and the end "
            "marker), once it holds that much or has not grown for 2 s.");
    if (cfg_.tests.count("hidden-flood"))
        md += list_item(
            "Hidden flood: one shown session echoes; a hidden one (twik: started with `r0`, "
            "left with Ctrl+X, then `r1` started and shown; tmux: a window made with "
            "`new-window -d`) waits for a signal file, then writes numbered 64-byte lines in "
            "4 KiB writes for the flood time, counting the bytes written and timing each "
            "write() (a timer ends one still blocked at the end). `no reader` is the session "
            "program straight on the outer terminal with the hidden writer on a terminal "
            "whose master nobody reads. Echo latency: the same keys as above, first with "
            "the hidden session idle, then for as long as it floods. Memory: VmHWM of the "
            "system's processes with the shown session and nine hidden ones (twik has ten "
            "slots), once all nine have flooded for the flood time, and with nine quiet ones.");
    if (cfg_.tests.count("slow-screen"))
        md += list_item(
            "Slow screen: the outer terminal is read through a token bucket at a fixed rate "
            "(`--slow-screen-rates`, KB/s), or at full speed with Ctrl+S typed on it for the "
            "middle three fifths of the case and Ctrl+Q after. The shown session's program "
            "(`stream`) is two processes: one writes numbered lines in 4 KiB writes at 1 MB/s "
            "(blocking, as a program does), the other reads the session's terminal and notes "
            "every byte with the time it came. A hidden session (twik: `r0`, left with Ctrl+X; "
            "tmux: `new-window -d`) logs 90-byte lines at 200 a second, each in one write(), "
            "at once when behind; it notes its longest write() and how many lines it wrote of "
            "those due, a timer ending a write still blocked at the end. Every 0.5 s the "
            "driver types a letter; its delay is from the write on the outer master to its "
            "arrival at the shown session's program (the screen itself is seconds behind by "
            "design), a key not arrived 1 s after the case counting the time it waited. With "
            "Ctrl+S only the keys typed while stopped count. A system that turns IXON off "
            "(tmux) takes Ctrl+S as a key, passed on to the session: then the driver stops "
            "reading the terminal for that time instead, so that every system meets a "
            "terminal that takes nothing. `direct` has no hidden session.");
    // Starts right after the bracket, without a line break, so that these last items continue the
    // list above instead of being set apart from it.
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

// The medians of a fixed set of metrics as tab-separated text, a line per system, for programs
// rather than readers. The columns don't depend on the chosen tests, so files from different runs
// can be set side by side.
std::string Report::tsv() const
{
    // The order here is the order of the columns. Header and rows are both written from this list,
    // so they can't drift apart.
    const char *keys[] = {"lat1_p50",  "lat1_p99",     "lat10_p50", "lat10_p99",    "tput",
                          "paste_ms",  "rss1",         "rss10",     "idle1",        "idle10",
                          "slow_s",    "router_lines", "router_x",  "keygen_lines", "keygen_x",
                          "ask_lines", "ask_x"};
    std::string t = "system";
    for (const char *k : keys)
        t += std::string("\t") + k;
    t += "\n";
    for (const auto &n : names_) {
        t += n;
        for (const char *k : keys) {
            double v = med(k, n);
            // A missing value is written as "?" so that the line keeps its number of fields.
            // Numbers get six significant digits instead of the three of the tables, and neither
            // failures nor worst runs appear here.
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

} // namespace bench
