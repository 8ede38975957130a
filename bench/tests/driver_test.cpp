// Unit tests of the benchmark driver's own checks: the cursor position its
// outer terminal answers with, the count of configuration lines a router
// console kept intact, the counters read from twik-lab's standard error, and
// what the hidden flood's writer counts.
#include "bench/bench.h"
#include "bench/driver.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <ostream>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

using namespace bench;
using namespace std::string_literals;

const std::string ASK = "\x1b[6n";

struct CursorCase {
    const char *name;
    std::vector<std::string> pieces; // fed one after another, as reads deliver them
    std::string answers;             // what the terminal answers
    int row, col;                    // where its cursor ends up
};

void PrintTo(const CursorCase &c, std::ostream *os)
{
    *os << c.name;
}

class CursorTest : public testing::TestWithParam<CursorCase>
{
};

TEST_P(CursorTest, AnswersWithThePositionTheOutputLeft)
{
    const CursorCase &c = GetParam();
    Cursor cursor(80, 24);
    std::string answers;
    for (const auto &p : c.pieces)
        cursor.feed(p.data(), p.size(), answers);
    EXPECT_EQ(answers, c.answers);
    EXPECT_EQ(cursor.row(), c.row);
    EXPECT_EQ(cursor.col(), c.col);
}

const std::string LINE80(80, 'x');

INSTANTIATE_TEST_SUITE_P(
    Streams, CursorTest,
    testing::Values(
        CursorCase{"fresh", {ASK}, "\x1b[1;1R", 1, 1},
        CursorCase{"after_a_prompt", {"\r\nR0 console\r\n\r\nR0>" + ASK}, "\x1b[4;4R", 4, 4},
        CursorCase{"each_request_answered_in_turn",
                   {"R0#" + ASK + "conf t\r\nR0(config)#" + ASK},
                   "\x1b[1;4R\x1b[2;12R",
                   2,
                   12},
        CursorCase{"request_split_across_reads", {"ab\x1b", "[", "6", "n"}, "\x1b[1;3R", 1, 3},
        CursorCase{"last_column_written_stays_there", {LINE80 + ASK}, "\x1b[1;80R", 1, 80},
        CursorCase{"next_character_wraps", {LINE80 + "y" + ASK}, "\x1b[2;2R", 2, 2},
        CursorCase{"wrap_over_several_rows", {LINE80 + LINE80 + LINE80 + "ab"}, "", 4, 3},
        CursorCase{"cr_cancels_the_wrap", {LINE80 + "\r" + ASK}, "\x1b[1;1R", 1, 1},
        CursorCase{"last_row_scrolls", {std::string(30, '\n') + "ab" + ASK}, "\x1b[24;3R", 24, 3},
        CursorCase{"cursor_placed", {"\x1b[10;20H" + ASK}, "\x1b[10;20R", 10, 20},
        CursorCase{"placement_clamped", {"\x1b[99;200H"}, "", 24, 80},
        CursorCase{"relative_moves", {"\x1b[10;20H\x1b[3A\x1b[5D\x1b[2B\x1b[7C"}, "", 9, 22},
        CursorCase{"column_and_row_set", {"\x1b[5;5H\x1b[30G\x1b[12d"}, "", 12, 30},
        CursorCase{"saved_and_restored",
                   {"\x1b[3;7H\x1b"
                    "7\x1b[20;1H\x1b"
                    "8"},
                   "",
                   3,
                   7},
        CursorCase{"tab_and_backspace", {"ab\tc\b\b"}, "", 1, 8},
        CursorCase{"backspace_stops_at_the_margin", {"\b\b"}, "", 1, 1},
        CursorCase{"utf8_character_is_one_column", {"\xc3\xa9\xe2\x82\xac"}, "", 1, 3},
        CursorCase{"colours_do_not_move_it", {"a\x1b[1;31mb\x1b[0m"}, "", 1, 3},
        CursorCase{"other_requests_not_answered", {"\x1b[5n\x1b[?6n\x1b[c"}, "", 1, 1},
        CursorCase{"title_is_not_output",
                   {"\x1b]0;x\x1b[6n\x07"
                    "ab"},
                   "",
                   1,
                   3}),
    [](const testing::TestParamInfo<CursorCase> &i) { return std::string(i.param.name); });

// The whole path: a program on the outer terminal asks and reads the answer.
TEST(OuterTerminal, AnswersARequestForTheCursorPosition)
{
    Outer out;
    ASSERT_TRUE(out.open(80, 24));
    ASSERT_TRUE(
        out.spawn({"sh", "-c", "stty raw -echo; printf 'R0#\\033[6n'; head -c 6 | tr '\\033' E"},
                  {"PATH=/usr/bin:/bin"}));
    EXPECT_TRUE(out.wait_for([&] { return out.text.find("E[1;4R") != std::string::npos; }, 10))
        << out.text;
    EXPECT_EQ(out.position_answers, 1u);
    out.close_master();
    while (!reap(out.child))
        out.pump_for(0.01);
}

struct KeptCase {
    const char *name;
    std::string kept; // what the console's log holds
    uint32_t intact, damaged;
};

void PrintTo(const KeptCase &c, std::ostream *os)
{
    *os << c.name;
}

class ConfigCheckTest : public testing::TestWithParam<KeptCase>
{
};

const std::vector<std::string> CONFIG = {"hostname r1", "!", "interface Fa0/0", " shutdown", "!"};

TEST_P(ConfigCheckTest, CountsTheLinesTheRouterGotWhole)
{
    const KeptCase &c = GetParam();
    const ConfigCheck r = check_config(c.kept, CONFIG);
    EXPECT_EQ(r.intact, c.intact);
    EXPECT_EQ(r.damaged, c.damaged);
}

INSTANTIATE_TEST_SUITE_P(
    Logs, ConfigCheckTest,
    testing::Values(
        KeptCase{"all_with_telnet_line_ends",
                 "hostname r1\r\0!\r\ninterface Fa0/0\r shutdown\r!\r"s, 5, 0},
        KeptCase{"answers_between_lines",
                 "\x1b[3;12Rhostname r1\r\x1b[4;12R!\rinterface Fa0/0\r shutdown\r!\r\x1b[9;3R", 5,
                 0},
        KeptCase{"answer_inside_a_line",
                 "hostname r1\r!\rinter\x1b[24;17Rface Fa0/0\r shutdown\r!\r", 5, 0},
        KeptCase{"answer_cut_short_by_a_drop",
                 "hostname r1\r!\rinter\x1b[24;1face Fa0/0\r shutdown\r!\r", 4, 1},
        KeptCase{"line_dropped_whole", "hostname r1\r!\r shutdown\r!\r", 4, 0},
        KeptCase{"middle_of_a_line_dropped", "hostname r1\r!\rinterfa0\r shutdown\r!\r", 4, 1},
        KeptCase{"last_line_end_missing", "hostname r1\r!\rinterface Fa0/0\r shutdown\r!", 4, 1}),
    [](const testing::TestParamInfo<KeptCase> &i) { return std::string(i.param.name); });

struct CountersCase {
    const char *name;
    std::string err; // what twik-lab wrote on standard error
    bool found;
    unsigned long long received, dropped, lines;
    long long waiting; // -1: not reported
};

void PrintTo(const CountersCase &c, std::ostream *os)
{
    *os << c.name;
}

class LabCountersTest : public testing::TestWithParam<CountersCase>
{
};

TEST_P(LabCountersTest, ReadsTheConnectionThatSawMost)
{
    const CountersCase &c = GetParam();
    RouterLab lab;
    lab.dir = testing::TempDir() + "/lab-counters-" + std::to_string(getpid());
    std::filesystem::create_directories(lab.dir);
    std::ofstream(lab.err()) << c.err;
    unsigned long long received = 0, dropped = 0, lines = 0;
    long long waiting = -2;
    const bool found = lab_counters(lab, &received, &dropped, &lines, &waiting);
    std::filesystem::remove_all(lab.dir);
    ASSERT_EQ(found, c.found);
    if (!found)
        return;
    EXPECT_EQ(received, c.received);
    EXPECT_EQ(dropped, c.dropped);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(waiting, c.waiting);
}

INSTANTIATE_TEST_SUITE_P(
    StandardError, LabCountersTest,
    testing::Values(
        CountersCase{"with_the_most_waiting",
                     "R0: bytes received 16520, bytes dropped 12, lines received 398, most "
                     "bytes waiting 4096\n",
                     true, 16520, 12, 398, 4096},
        CountersCase{"older_lab_without_it",
                     "R0: bytes received 16520, bytes dropped 0, lines received 403\n", true, 16520,
                     0, 403, -1},
        CountersCase{"the_connection_that_received_most",
                     "R0: bytes received 9, bytes dropped 0, lines received 1, most bytes "
                     "waiting 9\nR0: bytes received 700, bytes dropped 3, lines received 20, "
                     "most bytes waiting 1024\nR0: bytes received 80, bytes dropped 0, lines "
                     "received 2, most bytes waiting 40\n",
                     true, 700, 3, 20, 1024},
        CountersCase{"other_routers_and_errors_ignored",
                     "twik-lab: cannot open log x: No such file\nR1: bytes received 5, bytes "
                     "dropped 0, lines received 1, most bytes waiting 5\n",
                     false, 0, 0, 0, 0}),
    [](const testing::TestParamInfo<CountersCase> &i) { return std::string(i.param.name); });

struct FloodFileCase {
    const char *name;
    std::string text;
    bool ok;
    FloodResult want;
};

void PrintTo(const FloodFileCase &c, std::ostream *os)
{
    *os << c.name;
}

class FloodFileTest : public testing::TestWithParam<FloodFileCase>
{
};

TEST_P(FloodFileTest, ReadsWhatTheWriterPublished)
{
    const FloodFileCase &c = GetParam();
    const std::string path = testing::TempDir() + "/flood-file-" + std::to_string(getpid());
    std::ofstream(path) << c.text;
    FloodResult r;
    const bool ok = read_flood_result(path, &r);
    std::filesystem::remove(path);
    ASSERT_EQ(ok, c.ok);
    if (!ok)
        return;
    EXPECT_EQ(r.bytes, c.want.bytes);
    EXPECT_EQ(r.elapsed_ns, c.want.elapsed_ns);
    EXPECT_EQ(r.longest_ns, c.want.longest_ns);
    EXPECT_EQ(r.blocked_ns, c.want.blocked_ns);
    EXPECT_EQ(r.writes, c.want.writes);
}

INSTANTIATE_TEST_SUITE_P(
    Files, FloodFileTest,
    testing::Values(FloodFileCase{"complete",
                                  "81920 2000000000 1999000000 1999500000 21\n",
                                  true,
                                  {81920, 2000000000, 1999000000, 1999500000, 21}},
                    FloodFileCase{"large_counts",
                                  "12884901888 10000000000 4000000 900000000 3145728\n",
                                  true,
                                  {12884901888ull, 10000000000ull, 4000000, 900000000, 3145728}},
                    FloodFileCase{"cut_short", "81920 2000000000 1999000000\n", false, {}},
                    FloodFileCase{"no_time", "81920 0 0 0 21\n", false, {}},
                    FloodFileCase{"more_than_expected", "1 2 3 4 5 6\n", false, {}},
                    FloodFileCase{"empty", "", false, {}}),
    [](const testing::TestParamInfo<FloodFileCase> &i) { return std::string(i.param.name); });

// The flood program on a terminal of its own, in a child; its master is
// returned nonblocking. It starts writing at once ("go" is already there).
struct Flooder {
    int master = -1;
    pid_t pid = -1;
    std::string dir;
    bool start(double seconds)
    {
        dir = testing::TempDir() + "/flood-" + std::to_string(getpid());
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "/go") << "go\n";
        int slave = -1;
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) < 0)
            return false;
        const std::string secs = std::to_string(seconds);
        pid = fork();
        if (pid == 0) {
            setsid();
            dup2(slave, 0);
            dup2(slave, 1);
            close(master);
            std::vector<std::string> words = {"twik-bench", "flood", "--seconds",
                                              secs,         "--dir", dir};
            std::vector<char *> argv = exec_list(words);
            _exit(program_main(static_cast<int>(words.size()), argv.data()));
        }
        close(slave);
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        return pid > 0;
    }
    // The result, once published (at most 10 s); drains the master meanwhile
    // when read is set, counting into *got.
    bool result(FloodResult *r, bool read_it, uint64_t *got, std::string *text)
    {
        std::string path;
        const uint64_t deadline = now_ns() + 10000000000ull;
        char buf[65536];
        while (now_ns() < deadline) {
            for (const auto &e : std::filesystem::directory_iterator(dir)) {
                if (e.path().filename().string().rfind("flood.", 0) == 0)
                    path = e.path().string();
            }
            if (!path.empty() && read_flood_result(path, r) && (!read_it || *got >= r->bytes))
                return true;
            pollfd p = {master, POLLIN, 0};
            poll(&p, 1, 10);
            if (!read_it)
                continue;
            for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) {
                *got += static_cast<uint64_t>(n);
                text->append(buf, static_cast<size_t>(n));
            }
        }
        return false;
    }
    ~Flooder()
    {
        if (master >= 0)
            close(master);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }
};

// Nobody reads: the writer fills the terminal's buffer and then blocks in one
// write until its time is up, which the timer must end.
TEST(FloodProgram, BlockedWriteEndsWithItsTime)
{
    Flooder f;
    ASSERT_TRUE(f.start(0.3));
    FloodResult r;
    uint64_t got = 0;
    std::string text;
    ASSERT_TRUE(f.result(&r, false, &got, &text)) << "no result: a blocked write was not ended";
    EXPECT_GT(r.bytes, 0u);
    EXPECT_LT(r.bytes, 1u << 20) << "more than a terminal's buffer went nowhere";
    EXPECT_GE(r.elapsed_ns, 300000000u);
    EXPECT_GE(r.longest_ns * 2, r.elapsed_ns) << "the writer did not sit in one write";
    EXPECT_GE(r.blocked_ns, r.longest_ns);
}

// Read at once: every byte it counts arrives, as whole numbered lines in order.
TEST(FloodProgram, CountsTheBytesTheReaderGets)
{
    Flooder f;
    ASSERT_TRUE(f.start(0.2));
    FloodResult r;
    uint64_t got = 0;
    std::string text;
    ASSERT_TRUE(f.result(&r, true, &got, &text));
    EXPECT_EQ(got, r.bytes);
    EXPECT_GT(r.writes, 0u);
    ASSERT_GT(text.size(), static_cast<size_t>(LINE_LEN));
    uint32_t want = 0;
    size_t at = 0;
    for (; at + LINE_LEN <= text.size(); at += LINE_LEN, want++) {
        uint32_t seq = 0;
        ASSERT_TRUE(parse_line(text.data() + at, LINE_LEN - 2, &seq)) << "line " << want;
        ASSERT_EQ(seq, want);
        ASSERT_EQ(text.compare(at + LINE_LEN - 2, 2, "\r\n"), 0) << "line " << want;
    }
}

} // namespace
