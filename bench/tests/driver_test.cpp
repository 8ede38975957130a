// Unit tests of the benchmark driver's own checks: the cursor position its
// outer terminal answers with, the count of configuration lines a router
// console kept intact, the counters read from twik-lab's standard error, the
// bytes the kernel says a port's sockets sent, and what the hidden flood's
// writer counts.
#include "bench/bench.h"
#include "bench/driver.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <ostream>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

using namespace bench;
using namespace std::string_literals;

// The request for the cursor position. The answer is ESC [ row ; column R, both counted from 1, so
// a fresh terminal answers 1;1.
const std::string ASK = "\x1b[6n";

struct CursorCase {
    const char *name;
    std::vector<std::string> pieces; // fed one after another, as reads deliver them
    std::string answers;             // what the terminal answers
    int row, col;                    // where its cursor ends up
};

// GoogleTest finds this overload through the argument's namespace, so it has to stand beside the
// type; without it a failing case would be shown as a dump of its bytes.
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
    // One Cursor takes all the pieces, so an escape sequence cut between two reads has to be
    // remembered from one feed to the next: in request_split_across_reads the ESC, the bracket,
    // the 6 and the n come in four pieces and give one answer.
    Cursor cursor(80, 24);
    std::string answers;
    for (const auto &p : c.pieces)
        cursor.feed(p.data(), p.size(), answers);
    EXPECT_EQ(answers, c.answers);
    EXPECT_EQ(cursor.row(), c.row);
    EXPECT_EQ(cursor.col(), c.col);
}

// Exactly the width of the terminal. After it the cursor still stands in column 80 with the wrap
// pending; one more character goes to row 2, column 1, and leaves the cursor in column 2.
const std::string LINE80(80, 'x');

// Two cases traced: relative_moves starts at 10;20, goes up 3 to row 7, left 5 to column 15, down
// 2 to row 9 and right 7 to column 22. In tab_and_backspace "ab" leaves column 3, the tab goes to
// 9, "c" to 10 and two backspaces to 8. Some literals are cut after an escape such as \x1b because
// a hex escape swallows the hex digits that follow it, and 7, 8, a and b are such digits. The
// names may hold letters, digits and underscores only, as GoogleTest requires of parameter names.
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
    // Raw mode matters: the answer has no line end, so a terminal in line mode would hold it back
    // from head. "R0#" puts the cursor in column 4, and the answer ESC [1;4R is six bytes, just
    // what head waits for. tr turns its ESC into an E, so that it comes back as plain text and not
    // as another sequence.
    ASSERT_TRUE(
        out.spawn({"sh", "-c", "stty raw -echo; printf 'R0#\\033[6n'; head -c 6 | tr '\\033' E"},
                  {"PATH=/usr/bin:/bin"}));
    EXPECT_TRUE(out.wait_for([&] { return out.text.find("E[1;4R") != std::string::npos; }, 10))
        << out.text;
    EXPECT_EQ(out.position_answers, 1u);
    // With the master closed, a program still on the terminal gets end of file or an error, so a
    // child that was left waiting after a failed check does not sit there for ever.
    out.close_master();
    while (!reap(out.child))
        out.pump_for(0.01);
}

// intact and damaged need not add up to the number of lines sent: a line that is lost whole counts
// in neither, as in line_dropped_whole with 4 and 0 of five lines.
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

// The line "!" stands here twice, so a count of distinct texts would give 4 where a complete log
// has to give 5.
const std::vector<std::string> CONFIG = {"hostname r1", "!", "interface Fa0/0", " shutdown", "!"};

TEST_P(ConfigCheckTest, CountsTheLinesTheRouterGotWhole)
{
    const KeptCase &c = GetParam();
    const ConfigCheck r = check_config(c.kept, CONFIG);
    EXPECT_EQ(r.intact, c.intact);
    EXPECT_EQ(r.damaged, c.damaged);
}

// The first log needs the s suffix: it holds a NUL after a carriage return, at which a plain
// literal would end. A whole cursor answer inside a line is taken out, so "inter" and "face Fa0/0"
// join up again and count as intact; an answer that lost its end spoils the line. A last line
// without its carriage return counts as damaged, although all its text is there.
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

// router comes last and has a default, so that cases about R0 can leave it out. The numbers are
// compared only when found is true.
struct CountersCase {
    const char *name;
    std::string err; // what twik-lab wrote on standard error
    bool found;
    unsigned long long received, dropped, lines;
    long long waiting; // -1: not reported
    int router = 0;    // whose counters are read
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
    // The process id keeps test runs that go on at the same time out of each other's directory.
    lab.dir = testing::TempDir() + "/lab-counters-" + std::to_string(getpid());
    std::filesystem::create_directories(lab.dir);
    // The stream is a temporary, closed at the end of this statement, so the text is in the file
    // before lab_counters opens it.
    std::ofstream(lab.err()) << c.err;
    unsigned long long received = 0, dropped = 0, lines = 0;
    // Neither a count nor the -1 for "not reported", so a lab_counters that leaves waiting
    // untouched shows up in older_lab_without_it.
    long long waiting = -2;
    const bool found = lab_counters(lab, &received, &dropped, &lines, &waiting, c.router);
    // Cleaned up before the checks, because a failing ASSERT returns from the test at once.
    std::filesystem::remove_all(lab.dir);
    ASSERT_EQ(found, c.found);
    if (!found)
        return;
    EXPECT_EQ(received, c.received);
    EXPECT_EQ(dropped, c.dropped);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(waiting, c.waiting);
}

// With several connections to one router, all numbers come from the line with the most bytes
// received: of 9, 700 and 80 it is the second, whose 3 dropped, 20 lines and 1024 waiting are
// expected together. In the last case router 1 is asked for: the R10 line has more bytes (900) but
// must not match as a prefix, so the 700 of R1 count.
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
                     false, 0, 0, 0, 0},
        CountersCase{"a_router_of_ten_by_its_whole_name",
                     "R10: bytes received 900, bytes dropped 0, lines received 30, most bytes "
                     "waiting 10\nR0: bytes received 800, bytes dropped 0, lines received 20, "
                     "most bytes waiting 10\nR1: bytes received 700, bytes dropped 2, lines "
                     "received 19, most bytes waiting 4096\n",
                     true, 700, 2, 19, 4096, 1}),
    [](const testing::TestParamInfo<CountersCase> &i) { return std::string(i.param.name); });

// want stays empty for a text that must be refused, as the test stops before comparing the fields.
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
    // Written and closed within this statement, so the reader below sees the complete text.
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

// A file counts only with exactly five numbers and an elapsed time above zero; four fields too few
// or one too many are not guessed at. The byte count in large_counts is 3 * 2^32, so a reader that
// kept 32 bits would get 0.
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

// A session program on a terminal of its own, in a child; its master is
// returned nonblocking. With go, it starts writing at once ("go" is already
// there).
struct Program {
    int master = -1;
    pid_t pid = -1;
    std::string dir;
    bool start(const std::vector<std::string> &args, bool go = true)
    {
        // Named after the test process, not the child, since the directory has to exist before the
        // fork.
        dir = testing::TempDir() + "/program-" + std::to_string(getpid());
        std::filesystem::create_directories(dir);
        // Put there before the fork, so the program finds it at its first look and its start is
        // not delayed.
        if (go)
            std::ofstream(dir + "/go") << "go\n";
        int slave = -1;
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) < 0)
            return false;
        // There is no exec: the child runs program_main out of this same test binary, with the
        // arguments a real command line would have.
        pid = fork();
        if (pid == 0) {
            // A session of its own keeps the program apart from the terminal the tests were
            // started on, so that an interrupt typed there does not reach it.
            setsid();
            dup2(slave, 0);
            dup2(slave, 1);
            // If the child kept a copy of the master, closing the parent's would not hang the
            // terminal up. Standard error is left as it is, so the program's messages appear among
            // the test's output.
            close(master);
            std::vector<std::string> words = {"twik-bench"};
            words.insert(words.end(), args.begin(), args.end());
            words.push_back("--dir");
            words.push_back(dir);
            std::vector<char *> argv = exec_list(words);
            // _exit rather than exit: the child must not run the exit handlers or flush the
            // buffered output it inherited from the test process.
            _exit(program_main(static_cast<int>(words.size()), argv.data()));
        }
        // Now the child alone holds the terminal open, so once it has ended, a read on the master
        // fails after the remaining output.
        close(slave);
        // Nonblocking, because the drain loops read until nothing is left and then have to get
        // back to their deadline.
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        return pid > 0;
    }
    // Waits (at most 10 s) until the program has published a file whose name
    // begins with prefix and done(its path) holds; drains the master
    // meanwhile when read_it is set, counting into *got.
    bool published(const std::string &prefix, bool read_it, uint64_t *got, std::string *text,
                   const std::function<bool(const std::string &)> &done)
    {
        // Kept from round to round: done is tried again on the same path, as the file may be there
        // before its condition holds.
        std::string path;
        const uint64_t deadline = now_ns() + 10000000000ull;
        char buf[65536];
        while (now_ns() < deadline) {
            // The directory is listed again in each round because the file's full name, with what
            // follows the prefix, is not known to the caller.
            for (const auto &e : std::filesystem::directory_iterator(dir)) {
                if (e.path().filename().string().rfind(prefix, 0) == 0)
                    path = e.path().string();
            }
            if (!path.empty() && done(path))
                return true;
            pollfd p = {master, POLLIN, 0};
            // Waits at most 10 ms, so a file published while the terminal is silent is still
            // noticed soon.
            poll(&p, 1, 10);
            if (!read_it)
                continue;
            // Ends on the first read that brings nothing, be it an empty terminal or one whose
            // program has ended; the outer loop tells the two apart only by the deadline.
            for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) {
                *got += static_cast<uint64_t>(n);
                text->append(buf, static_cast<size_t>(n));
            }
        }
        return false;
    }
    // The flooder's result, once published.
    bool result(FloodResult *r, bool read_it, uint64_t *got, std::string *text)
    {
        // When the output is read, the published file alone is not enough: its last bytes may
        // still be in the terminal. The lambda therefore stays false until got has reached the
        // count in the file, and published drains on between the tries.
        return published("flood.", read_it, got, text, [&](const std::string &path) {
            return read_flood_result(path, r) && (!read_it || *got >= r->bytes);
        });
    }
    // The program may still be running or sitting in a blocked write, hence SIGKILL. If it has
    // already ended, its pid stays reserved until waitpid collects it, so the signal cannot hit
    // another process. The directory goes last, when nothing can write into it any more.
    ~Program()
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
    Program f;
    ASSERT_TRUE(f.start({"flood", "--seconds", "0.3"}));
    FloodResult r;
    uint64_t got = 0;
    std::string text;
    // With read_it false the master is polled but not read, so the terminal stays full and the
    // result can appear only if the writer gets out of its blocked write.
    ASSERT_TRUE(f.result(&r, false, &got, &text)) << "no result: a blocked write was not ended";
    EXPECT_GT(r.bytes, 0u);
    EXPECT_LT(r.bytes, 1u << 20) << "more than a terminal's buffer went nowhere";
    EXPECT_GE(r.elapsed_ns, 300000000u);
    // The longest write has to take at least half of the run: of 300 ms at least 150. Filling the
    // buffer takes a small part of the time, and the rest is one wait.
    EXPECT_GE(r.longest_ns * 2, r.elapsed_ns) << "the writer did not sit in one write";
    // The blocked time is a sum over writes, so it cannot be below its largest part.
    EXPECT_GE(r.blocked_ns, r.longest_ns);
}

// Read at once: every byte it counts arrives, as whole numbered lines in order.
TEST(FloodProgram, CountsTheBytesTheReaderGets)
{
    Program f;
    ASSERT_TRUE(f.start({"flood", "--seconds", "0.2"}));
    FloodResult r;
    uint64_t got = 0;
    std::string text;
    ASSERT_TRUE(f.result(&r, true, &got, &text));
    // This also shows that the terminal passes the bytes on unchanged: if it turned each \n into
    // \r\n, more would arrive than the writer counted.
    EXPECT_EQ(got, r.bytes);
    EXPECT_GT(r.writes, 0u);
    ASSERT_GT(text.size(), static_cast<size_t>(LINE_LEN));
    uint32_t want = 0;
    size_t at = 0;
    // Goes through whole lines of LINE_LEN bytes, the last two being the line end. A rest shorter
    // than a line is left out, since the writer's time may run out in the middle of one. Numbers
    // start at 0 and must rise by one, so a lost, doubled or swapped line fails at its place.
    for (; at + LINE_LEN <= text.size(); at += LINE_LEN, want++) {
        uint32_t seq = 0;
        ASSERT_TRUE(parse_line(text.data() + at, LINE_LEN - 2, &seq)) << "line " << want;
        ASSERT_EQ(seq, want);
        ASSERT_EQ(text.compare(at + LINE_LEN - 2, 2, "\r\n"), 0) << "line " << want;
    }
}

} // namespace

namespace
{

// Nobody reads: the logger falls behind once the terminal's buffer is full,
// its write blocks until its time is up, and the timer ends it.
TEST(LogProgram, FallsBehindOnATerminalNobodyReads)
{
    Program p;
    ASSERT_TRUE(p.start({"log", "--seconds", "0.5", "--rate", "20000"}));
    LogResult r;
    uint64_t got = 0;
    std::string text;
    ASSERT_TRUE(p.published("log.", false, &got, &text, [&](const std::string &path) {
        return read_log_result(path, &r);
    })) << "no result: a blocked write was not ended";
    // What was due depends on the arguments alone, 0.5 s * 20000 lines/s = 10000, however few
    // lines the terminal took.
    EXPECT_EQ(r.due, 10000u);
    EXPECT_GT(r.lines, 0u);
    EXPECT_LT(r.lines, r.due) << "more lines than a terminal holds went nowhere";
    EXPECT_GE(r.elapsed_ns, 500000000u);
    EXPECT_GT(r.longest_ns, 0u);
}

// Read at once: the lines it counts arrive whole and in order, nothing else.
TEST(LogProgram, CountsTheLinesTheReaderGets)
{
    Program p;
    ASSERT_TRUE(p.start({"log", "--seconds", "0.3", "--rate", "200"}));
    LogResult r;
    uint64_t got = 0;
    std::string text;
    ASSERT_TRUE(p.published("log.", true, &got, &text, [&](const std::string &path) {
        // The file may be published while the last lines are still in the terminal, so reading
        // goes on until lines * LOG_LINE bytes have come.
        return read_log_result(path, &r) && got >= r.lines * LOG_LINE;
    }));
    // 0.3 s * 200 lines/s = 60.
    EXPECT_EQ(r.due, 60u);
    ASSERT_GT(r.lines, 0u);
    // The expected text is built with make_log_line, line k at offset k * LOG_LINE. Comparing the
    // whole string also catches bytes before, between or after the lines.
    std::string want(r.lines * LOG_LINE, 0);
    for (uint32_t k = 0; k < r.lines; k++)
        make_log_line(k, want.data() + static_cast<size_t>(k) * LOG_LINE);
    EXPECT_EQ(text, want);
}

struct LogFileCase {
    const char *name;
    std::string text;
    bool ok;
    LogResult want;
};

void PrintTo(const LogFileCase &c, std::ostream *os)
{
    *os << c.name;
}

class LogFileTest : public testing::TestWithParam<LogFileCase>
{
};

TEST_P(LogFileTest, ReadsWhatTheLoggerPublished)
{
    const LogFileCase &c = GetParam();
    const std::string path = testing::TempDir() + "/log-file-" + std::to_string(getpid());
    std::ofstream(path) << c.text;
    LogResult r;
    const bool ok = read_log_result(path, &r);
    std::filesystem::remove(path);
    ASSERT_EQ(ok, c.ok);
    if (!ok)
        return;
    EXPECT_EQ(r.lines, c.want.lines);
    EXPECT_EQ(r.due, c.want.due);
    EXPECT_EQ(r.longest_ns, c.want.longest_ns);
    EXPECT_EQ(r.elapsed_ns, c.want.elapsed_ns);
}

// As many lines as were due is accepted (2000 of 2000), one more is not (2001 of 2000), nor is a
// file in which nothing was due. Four numbers are required, neither fewer nor more.
INSTANTIATE_TEST_SUITE_P(
    Files, LogFileTest,
    testing::Values(LogFileCase{"complete",
                                "412 2000 3950000000 10000000000\n",
                                true,
                                {412, 2000, 3950000000ull, 10000000000ull}},
                    LogFileCase{"every_line",
                                "2000 2000 40000 10000000000\n",
                                true,
                                {2000, 2000, 40000, 10000000000ull}},
                    LogFileCase{
                        "more_written_than_due", "2001 2000 40000 10000000000\n", false, {}},
                    LogFileCase{"nothing_due", "0 0 0 10000000000\n", false, {}},
                    LogFileCase{"cut_short", "412 2000 3950000000\n", false, {}},
                    LogFileCase{"more_than_expected", "1 2 3 4 5\n", false, {}}),
    [](const testing::TestParamInfo<LogFileCase> &i) { return std::string(i.param.name); });

// The keys file of a streamer: the bytes it read and when.
std::vector<KeyArrival> keys_of(const Program &p)
{
    // The file carries the pid of the child, which fork returned to start. While it does not exist
    // yet the result is empty, so callers can simply ask again.
    return read_key_arrivals(p.dir + "/keys." + std::to_string(p.pid));
}

// The streamer's writer blocks on a terminal nobody reads; the keys typed on
// it are noted all the same, in order, each once.
TEST(StreamProgram, NotesKeysWhileItsOutputIsBlocked)
{
    Program p;
    // 30 s is far beyond the 10 s allowed for the keys below, so the streamer is still at work
    // when they are checked; the destructor ends it.
    ASSERT_TRUE(p.start({"stream", "--seconds", "30", "--rate", "10000000"}));
    // Its output has begun: at 10 MB/s the terminal is full a few ms later.
    pollfd out = {p.master, POLLIN, 0};
    // Waiting for output first makes sure the program is past its setup. Keys typed earlier could
    // meet a terminal in its default mode, which holds them until a line end.
    ASSERT_EQ(poll(&out, 1, 10000), 1);
    // 0x13 is Ctrl-S, which a terminal with flow control takes for itself to stop the output; here
    // it must arrive like any other key. The literal is cut because c is a hex digit and would
    // become part of the escape. That makes four bytes.
    const std::string typed = "ab\x13"
                              "c";
    ASSERT_EQ(write(p.master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    std::vector<KeyArrival> seen;
    const uint64_t deadline = now_ns() + 10000000000ull;
    // The loop stops at four or more entries, so a key noted twice is left for the size check to
    // find.
    while ((seen = keys_of(p)).size() < typed.size() && now_ns() < deadline) {
        timespec ts = {0, 10000000};
        nanosleep(&ts, nullptr);
    }
    ASSERT_EQ(seen.size(), typed.size()) << "keys not read while the output was blocked";
    for (size_t i = 0; i < typed.size(); i++) {
        EXPECT_EQ(seen[i].c, static_cast<unsigned char>(typed[i])) << "byte " << i;
        if (i > 0) {
            // Equal times are allowed, as several keys may be fetched by one read.
            EXPECT_GE(seen[i].t, seen[i - 1].t);
        }
    }
}

// Read at once: the streamer writes the numbered lines, from the first on.
TEST(StreamProgram, WritesNumberedLines)
{
    Program p;
    ASSERT_TRUE(p.start({"stream", "--seconds", "0.3", "--rate", "100000"}));
    constexpr uint32_t lines = 64; // its first write
    std::string text;
    char buf[65536];
    const uint64_t deadline = now_ns() + 10000000000ull;
    // More than the 64 lines may be collected before the loop ends; what follows them is not
    // looked at.
    while (text.size() < lines * LINE_LEN && now_ns() < deadline) {
        pollfd pfd = {p.master, POLLIN, 0};
        poll(&pfd, 1, 10);
        for (ssize_t n; (n = read(p.master, buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<size_t>(n));
    }
    ASSERT_GE(text.size(), lines * LINE_LEN);
    for (uint32_t k = 0; k < lines; k++) {
        uint32_t seq = 0;
        // Without the two bytes of the line end. Line k is looked up by its offset, so an extra or
        // missing byte shifts the lines after it and they fail to parse.
        ASSERT_TRUE(parse_line(text.data() + static_cast<size_t>(k) * LINE_LEN, LINE_LEN - 2, &seq))
            << "line " << k;
        EXPECT_EQ(seq, k);
    }
}

// A keys file whose last line is still being written: the whole lines only.
TEST(KeyArrivals, ReadsTheWholeLines)
{
    const std::string path = testing::TempDir() + "/keys-file-" + std::to_string(getpid());
    // "98 30" has no line end and may be the start of 98 3000, so its time cannot be relied on and
    // the entry is left out. 97 is 'a' and 19 is Ctrl-S.
    std::ofstream(path) << "97 1000\n19 2500\n98 30";
    const std::vector<KeyArrival> v = read_key_arrivals(path);
    std::filesystem::remove(path);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].c, 'a');
    EXPECT_EQ(v[0].t, 1000u);
    EXPECT_EQ(v[1].c, 19);
    EXPECT_EQ(v[1].t, 2500u);
    // The file is gone by now: a missing file gives an empty list, not an error, which waiting
    // loops such as the streamer's test depend on.
    EXPECT_TRUE(read_key_arrivals(path).empty());
}

// ms has one delay per typed key, also for those that did not arrive; missing says how many these
// are.
struct MatchCase {
    const char *name;
    std::vector<KeyArrival> typed, arrived;
    std::vector<double> ms; // end at 100 ms
    int missing;
};

void PrintTo(const MatchCase &c, std::ostream *os)
{
    *os << c.name;
}

class MatchKeysTest : public testing::TestWithParam<MatchCase>
{
};

TEST_P(MatchKeysTest, GivesEachKeyItsArrival)
{
    const MatchCase &c = GetParam();
    // The third argument is the end of the measurement, 100 ms, in the same nanoseconds as the key
    // times.
    const KeyDelays d = match_keys(c.typed, c.arrived, 100000000);
    EXPECT_EQ(d.ms, c.ms);
    EXPECT_EQ(d.missing, c.missing);
    // came runs parallel to typed, one flag per key, and its false entries must agree with the
    // count in missing.
    ASSERT_EQ(d.came.size(), c.typed.size());
    EXPECT_EQ(std::count(d.came.begin(), d.came.end(), false), c.missing);
}

constexpr uint64_t MS = 1000000;

// A key that did not arrive counts from its typing to the end: b typed at 20 ms gives 100 - 20 =
// 80. In one_lost_in_the_middle the search for b must not use up the c at 31 ms, which still gives
// 31 - 30 = 1. An arrival older than the typing is passed over: a at 5 ms is not the key typed at
// 10, the one at 14 is, so 4. Each arrival serves one key: two a's arriving at 30 ms give 30 - 10
// = 20 and 30 - 20 = 10.
INSTANTIATE_TEST_SUITE_P(
    Keys, MatchKeysTest,
    testing::Values(
        MatchCase{"all_arrived",
                  {{'a', 10 * MS}, {'b', 20 * MS}},
                  {{'a', 11 * MS}, {'b', 25 * MS}},
                  {1, 5},
                  0},
        MatchCase{"other_bytes_passed_over",
                  {{'a', 10 * MS}, {'b', 20 * MS}},
                  {{'#', 1 * MS}, {'a', 12 * MS}, {0x13, 15 * MS}, {'b', 22 * MS}, {0x11, 23 * MS}},
                  {2, 2},
                  0},
        MatchCase{"late_ones_come_together",
                  {{'a', 10 * MS}, {'b', 20 * MS}, {'c', 30 * MS}},
                  {{'a', 80 * MS}, {'b', 80 * MS}, {'c', 80 * MS}},
                  {70, 60, 50},
                  0},
        MatchCase{"last_ones_missing_count_until_the_end",
                  {{'a', 10 * MS}, {'b', 20 * MS}, {'c', 30 * MS}},
                  {{'a', 11 * MS}},
                  {1, 80, 70},
                  2},
        MatchCase{"one_lost_in_the_middle",
                  {{'a', 10 * MS}, {'b', 20 * MS}, {'c', 30 * MS}},
                  {{'a', 11 * MS}, {'c', 31 * MS}},
                  {1, 80, 1},
                  1},
        MatchCase{"same_byte_before_it_was_typed_is_not_it",
                  {{'a', 10 * MS}},
                  {{'a', 5 * MS}, {'a', 14 * MS}},
                  {4},
                  0},
        MatchCase{"a_repeated_key_takes_the_next_arrival",
                  {{'a', 10 * MS}, {'a', 20 * MS}},
                  {{'a', 30 * MS}, {'a', 30 * MS}},
                  {20, 10},
                  0}),
    [](const testing::TestParamInfo<MatchCase> &i) { return std::string(i.param.name); });

// The median and the slowest: a lower bound when the key there never came.
TEST(KeyPercentile, TellsALowerBound)
{
    KeyDelays d;
    // Sorted these are 1, 5, 70, 80. The median of four is the lower middle value, 5, not an
    // average of 5 and 70. The 80 belongs to the key that did not come, so as the slowest it says
    // "at least 80". ms and came share their index and are in typing order, not sorted.
    d.ms = {5, 80, 1, 70};
    d.came = {true, false, true, true};
    d.missing = 1;
    // Starts as true, so the first call has to clear it and not merely leave it alone.
    bool low = true;
    EXPECT_EQ(key_percentile(d, 0.5, &low), 5);
    EXPECT_FALSE(low);
    EXPECT_EQ(key_percentile(d, 1, &low), 80);
    EXPECT_TRUE(low);
    // Without any keys there is no percentile; NaN keeps that apart from a delay of 0.
    EXPECT_TRUE(std::isnan(key_percentile(KeyDelays{}, 0.5, &low)));
}

// A rate-limited outer terminal reads no more than its rate lets through
// (whatever the machine's speed), and a stopped one reads nothing.
TEST(OuterTerminal, ReadsAtMostItsRate)
{
    Outer out;
    ASSERT_TRUE(out.open(80, 24));
    // yes writes without end, so the sink drops what it is given; the test goes by the count in
    // raw_bytes.
    out.sink = [](const char *, size_t, uint64_t) {};
    constexpr double rate = 50000;
    out.set_rate(rate);
    // Taken before the program starts, so the measured time is not shorter than the time spent
    // reading and a slow start only loosens the bound. For 0.4 s the bound is 50000 * 0.4 + 1024 =
    // 21024 bytes.
    const uint64_t t0 = now_ns();
    ASSERT_TRUE(out.spawn({"sh", "-c", "stty raw; exec yes"}, {"PATH=/usr/bin:/bin"}));
    EXPECT_TRUE(out.wait_for([&] { return out.raw_bytes > 0; }, 10));
    out.pump_for(0.3);
    const double seconds = static_cast<double>(now_ns() - t0) / 1e9;
    // The bucket starts empty and holds 1 KiB at this rate.
    EXPECT_LE(static_cast<double>(out.raw_bytes), rate * seconds + 1024);
    out.stopped = true;
    const uint64_t before = out.raw_bytes;
    // Long enough to tell: at the set rate 0.2 s would let about 10000 bytes through.
    out.pump_for(0.2);
    EXPECT_EQ(out.raw_bytes, before);
    out.stopped = false;
    // A rate of 0 lifts the limit.
    out.set_rate(0);
    EXPECT_TRUE(out.wait_for([&] { return out.raw_bytes > before + 100000; }, 10))
        << "no full speed again";
    // yes does not end by itself; with the master gone its writes fail, and then it can be reaped.
    out.close_master();
    while (!reap(out.child))
        out.pump_for(0.01);
}

// The bytes a listening port's connection sent, as the kernel counts them:
// those of the port's own sockets only (not its client's), and the watch
// notes when more went out.
TEST(PortCounters, CountWhatThePortSent)
{
    const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lfd, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // sin_port is still zero, so the kernel picks a free port, which getsockname reads back. A
    // fixed number could be taken already.
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lfd, 1), 0);
    ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len), 0);
    const int port = ntohs(a.sin_port);
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Succeeds before accept4 is called, as the kernel completes the connection in the listen
    // queue; one thread can therefore play both ends.
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    const int server = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(server, 0);
    // Both ends send: only the port's own bytes count.
    const std::string from_server(5000, 's'), from_client(300, 'c');
    // Small enough for the socket buffers, so the blocking writes return although nobody has read
    // yet.
    ASSERT_EQ(write(server, from_server.data(), from_server.size()), 5000);
    ASSERT_EQ(write(client, from_client.data(), from_client.size()), 300);
    auto drain = [](int fd, size_t n) {
        std::string got;
        char buf[8192];
        while (got.size() < n) {
            const ssize_t r = read(fd, buf, sizeof buf);
            if (r <= 0)
                break;
            got.append(buf, static_cast<size_t>(r));
        }
        return got.size();
    };
    // Both directions are read out before the counters are, so the bytes have certainly been sent
    // and received by then.
    ASSERT_EQ(drain(client, 5000), 5000u);
    ASSERT_EQ(drain(server, 300), 300u);
    std::map<int, uint64_t> sent;
    // Some systems do not offer these counters to a process, which says nothing about the code
    // under test, so the test is skipped and not failed.
    if (!tcp_sent_by_port(port, port, sent))
        GTEST_SKIP() << "the kernel's socket counters (sock_diag) cannot be read here";
    // The client's 300 bytes stay out because its own local port is another one; the tested port
    // is merely its remote end.
    EXPECT_EQ(sent[port], 5000u);
    EXPECT_EQ(sent.size(), 1u) << "only the port asked for";

    PortWatch watch;
    ASSERT_TRUE(watch.start(port, port, 2));
    timespec pause = {0, 20000000};
    // 20 ms is several rounds of the watch's 2 ms. The 5000 bytes sent before start belong to its
    // baseline and must not show up as a change.
    nanosleep(&pause, nullptr);
    EXPECT_EQ(watch.changed_ns(port), 0u) << "nothing was sent yet";
    // Read before the write, so the noted time, taken by the same clock after the bytes went out,
    // cannot be smaller.
    const uint64_t before = now_ns();
    ASSERT_EQ(write(server, "x", 1), 1);
    const uint64_t deadline = now_ns() + 5000000000ull;
    while (watch.changed_ns(port) == 0 && now_ns() < deadline)
        nanosleep(&pause, nullptr);
    // Stopped first, so that the times cannot move between the two calls compared below.
    watch.stop();
    EXPECT_GE(watch.changed_ns(port), before);
    // With a single port watched, the latest change of all is that port's own.
    EXPECT_EQ(watch.last_change_ns(), watch.changed_ns(port));
    close(server);
    close(client);
    close(lfd);
}

} // namespace
