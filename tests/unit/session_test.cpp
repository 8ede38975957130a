#include "capture.h"
#include "tty/session.h"
#include "tty/state.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

TEST(LastLine, ChunkRules)
{
    struct {
        std::string chunk;
        std::string last;
    } cases[] = {
        {"abc\r\nRouter>", "\nRouter>"},
        {"Router>", "Router>"},
        {"abc\r\n", "abc\r\n"}, // a line feed that ends the chunk does not count
        {"\nabc", "\nabc"},     // position 0 is never tested
        {"a\nb\nc", "\nc"},
        {std::string("a\nb\0c", 5), "\nb"}, // a zero byte ends the stored text
        {std::string("a\n\0", 3), "a\n"},   // a line feed before a zero byte does not count
        {"", ""},
    };
    for (const auto &c : cases) {
        char dst[TEXT_BUF + 1];
        memset(dst, 'Z', sizeof dst);
        store_last_line(dst, c.chunk.data(), static_cast<int>(c.chunk.size()));
        EXPECT_EQ(std::string(dst), c.last) << "chunk: " << c.chunk;
    }
}

TEST(LastLine, FullChunkIsStoredWholeAndNothingElseChanges)
{
    reset_state();
    std::string chunk(TEXT_BUF, 'q');
    memset(cmd_last_line[1], 'S', TEXT_BUF); // the neighbour
    cmd_last_line[1][TEXT_BUF] = 0;
    store_last_line(cmd_last_line[0], chunk.data(), TEXT_BUF);
    EXPECT_EQ(std::string(cmd_last_line[0]), chunk);
    EXPECT_EQ(std::string(cmd_last_line[1]), std::string(TEXT_BUF, 'S'));
}

TEST(StartLine, WordLabelAndEntry)
{
    reset_state();
    struct {
        const char *line;
        bool ok;
        const char *word;
        const char *name;
        int entry;
    } cases[] = {
        {"r1 core", true, "r1", "core", 1},
        {"r1", true, "r1", "", 1},
        {"r1 core extra", true, "r1", "core", 1},
        {"r", true, "r", "", 0}, // only the shorter length is compared
        {"r12", true, "r12", "", 1},
        {"r1x edge", true, "r1x", "edge", 1},
        {"x", true, "x", "", -1},
        {"3", true, "3", "", -1},
        {"r9\tlab", true, "r9\tlab", "", 9}, // no space: the whole line is the word
        {"\t r2", true, "r2", "", 2},
    };
    for (const auto &c : cases) {
        const char *word = nullptr;
        char name[LABEL_BUF];
        ASSERT_EQ(parse_start_line(c.line, &word, name), c.ok) << c.line;
        EXPECT_STREQ(word, c.word) << c.line;
        EXPECT_STREQ(name, c.name) << c.line;
        EXPECT_EQ(match_entry(word), c.entry) << c.line;
    }
}

TEST(StartLine, LabelIsCutTo127)
{
    std::string line = "r3 " + std::string(300, 'L');
    const char *word = nullptr;
    char name[LABEL_BUF];
    ASSERT_TRUE(parse_start_line(line.c_str(), &word, name));
    EXPECT_EQ(std::string(name), std::string(127, 'L'));
}

TEST(StartLine, EntriesNotOfTypeOneArePassedOver)
{
    reset_state();
    cmd[1].type = 0;
    EXPECT_EQ(match_entry("r1"), -1);
    EXPECT_EQ(match_entry("r"), 0);
    cmd[0].type = 2;
    EXPECT_EQ(match_entry("r"), 2);
    EXPECT_EQ(match_entry(""), -1);
}

// Pipes read by the drain: its chunk handling without any process.
TEST(Drain, ShowsEverythingAndKeepsTheLastChunksLastLine)
{
    reset_state();
    struct {
        size_t lf_at;
        std::string last;
    } cases[] = {
        {2100, "\n" + std::string(899, 'o')}, // line feed inside the last 1024-byte chunk
        {2000, std::string(952, 'o')},        // line feed only in an earlier chunk
    };
    for (const auto &c : cases) {
        int p[2];
        ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
        std::string out(3000, 'o');
        out[c.lf_at] = '\n';
        ASSERT_EQ(write(p[1], out.data(), out.size()), 3000);
        TerminalCapture cap;
        int shown = sendkey(p[0], nullptr, 0);
        std::string seen = cap.take();
        EXPECT_EQ(shown, 3000);
        EXPECT_EQ(seen, out);
        EXPECT_EQ(std::string(cmd_last_line[0]), c.last);
        close(p[0]);
        close(p[1]);
    }
    EXPECT_EQ(sendkey(-1, "x", 1), -1);
}

class TempDir
{
  public:
    TempDir()
    {
        char tmpl[] = "/tmp/twik-unit-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir()
    {
        std::string cmd = "rm -rf " + path_;
        (void)!system(cmd.c_str());
    }
    void script(const std::string &name, const std::string &body)
    {
        std::string file = path_ + "/" + name;
        FILE *f = fopen(file.c_str(), "w");
        fprintf(f, "#!/bin/sh\n%s\n", body.c_str());
        fclose(f);
        chmod(file.c_str(), 0755);
    }
    const std::string &path() const
    {
        return path_;
    }

  private:
    std::string path_;
};

// The settings a new terminal starts with, for runs without a terminal.
void fresh_terminal_settings(struct termios *t)
{
    int m = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(m);
    unlockpt(m);
    int s = open(ptsname(m), O_RDWR | O_NOCTTY);
    tcgetattr(s, t);
    close(s);
    close(m);
}

class Sessions : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        reset_state();
        if (tcgetattr(0, &stored_settings) != 0)
            fresh_terminal_settings(&stored_settings);
        old_path_ = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
        setenv("PATH", (dir_.path() + ":" + old_path_).c_str(), 1);
        dir_.script("telnet", "printf 'fake telnet %s\\n' \"$*\"; exec cat");
        dir_.script("bye", "printf 'goodbye-marker\\n'; exit 3");
    }
    void TearDown() override
    {
        for (int i = 0; i < SLOT_COUNT; i++) {
            if (pid[i] > 0) {
                kill(pid[i], SIGKILL);
                waitpid(pid[i], nullptr, 0);
            }
            if (fd[i] >= 0)
                close(fd[i]);
        }
        setenv("PATH", old_path_.c_str(), 1);
        ptmx_path = "/dev/ptmx";
    }
    // Waits (with a generous deadline) for output of the current session and
    // drains it; returns what was shown.
    std::string drain_until(const std::string &want)
    {
        std::string seen;
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (seen.find(want) == std::string::npos && Clock::now() < deadline) {
            pollfd pfds[SLOT_COUNT];
            int n = session_pollfds(pfds, SLOT_COUNT);
            poll(pfds, static_cast<nfds_t>(n), 100);
            session_polled(pfds, n);
            TerminalCapture cap;
            sendkey(fd[curfd], nullptr, 0);
            seen += cap.take();
        }
        return seen;
    }
    // Runs the reaper until slot i is free or the deadline passes.
    std::string reap_until_free(int i)
    {
        std::string seen;
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!slot_is_free(i) && Clock::now() < deadline) {
            TerminalCapture cap;
            childdie();
            seen += cap.take();
            if (!slot_is_free(i))
                poll(nullptr, 0, 10);
        }
        return seen;
    }
    TempDir dir_;
    std::string old_path_;
};

TEST_F(Sessions, StartTakesTheFirstFreeSlotAndRunsTheEntry)
{
    ASSERT_EQ(runCmd("r1 core"), 1);
    EXPECT_EQ(curfd, 0);
    EXPECT_GT(pid[0], 0);
    EXPECT_GT(fd[0], 2);
    EXPECT_STREQ(rcmd[0].cmd, "r1");
    EXPECT_STREQ(rcmd[0].name, "core");
    EXPECT_TRUE(fcntl(fd[0], F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd[0], F_GETFD) & FD_CLOEXEC);
    EXPECT_NE(drain_until("fake telnet localhost 2001").find("fake telnet localhost 2001"),
              std::string::npos);

    ASSERT_EQ(runCmd("r1"), 1); // the same entry again: the next slot
    EXPECT_EQ(curfd, 1);
    EXPECT_STREQ(rcmd[1].name, "");

    // A session that is not current keeps its output until it is drained.
    curfd = 0;
    sendkey(fd[0], "ping\r", 5);
    EXPECT_NE(drain_until("ping").find("ping"), std::string::npos);
}

TEST_F(Sessions, StartNumberIsTheFirstFreeSlotNotTheDigit)
{
    ASSERT_EQ(runCmd("r0"), 1);
    ASSERT_EQ(runCmd("r0"), 1);
    ASSERT_EQ(runCmd("r5"), 1);
    EXPECT_EQ(curfd, 2);
    EXPECT_STREQ(rcmd[2].cmd, "r5");
    for (int i = 3; i < SLOT_COUNT; i++)
        ASSERT_EQ(runCmd("r7"), 1);
    EXPECT_EQ(runCmd("r7"), 0); // all ten busy: silent
    EXPECT_EQ(curfd, 9);
    EXPECT_EQ(runCmd("x"), 0);
}

TEST_F(Sessions, MissingProgramStillStartsAndItsSlotIsFreedAgain)
{
    snprintf(cmd[4].cmd, sizeof cmd[4].cmd, "no-such-program-for-twik %s", "arg");
    ASSERT_EQ(runCmd("r4"), 1);
    bReady = 0;
    reap_until_free(0);
    EXPECT_TRUE(slot_is_free(0));
    EXPECT_EQ(bReady, 1);
    EXPECT_EQ(rcmd[0].cmd[0], 0);
}

TEST_F(Sessions, EndedCurrentSessionShowsItsLastOutputAndClosesTheMaster)
{
    snprintf(cmd[2].cmd, sizeof cmd[2].cmd, "bye");
    ASSERT_EQ(runCmd("r2 x"), 1);
    int master = fd[0];
    bReady = 0;
    std::string seen = reap_until_free(0);
    EXPECT_NE(seen.find("goodbye-marker"), std::string::npos) << seen;
    EXPECT_EQ(bReady, 1);
    EXPECT_EQ(fcntl(master, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "no child left uncollected";
}

TEST_F(Sessions, NoMultiplexerDeviceMeansNoChild)
{
    ptmx_path = "/nonexistent/ptmx";
    int master = -1;
    char name[PTS_NAME_BUF];
    EXPECT_EQ(pty_fork(&master, name, &stored_settings, nullptr), -1);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    TerminalCapture cap;
    int r = runCmd("r1 core");
    std::string out = cap.take();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out, "Run command error. System error.\n");
    EXPECT_TRUE(slot_is_free(0));
}

// The child checks its own terminal and answers with its exit status.
TEST_F(Sessions, ChildGetsTheSlaveWithTheGivenSettingsAndSize)
{
    struct termios want = {};
    cfmakeraw(&want);
    want.c_lflag |= ECHO;
    want.c_cc[VMIN] = 1;
    struct winsize ws = {33, 101, 0, 0};
    int master = -1;
    char name[PTS_NAME_BUF] = {};
    pid_t p = pty_fork(&master, name, &want, &ws);
    if (p == 0) {
        struct stat s0, s1, s2, sn;
        int bad = 0;
        if (fstat(0, &s0) || fstat(1, &s1) || fstat(2, &s2) || stat(name, &sn))
            _exit(10);
        bad |= (s0.st_rdev != s1.st_rdev || s0.st_rdev != s2.st_rdev) ? 1 : 0;
        bad |= s0.st_rdev != sn.st_rdev ? 2 : 0;
        struct termios got;
        tcgetattr(0, &got);
        bad |= (got.c_lflag != want.c_lflag || got.c_iflag != want.c_iflag) ? 4 : 0;
        struct winsize gws;
        ioctl(0, TIOCGWINSZ, &gws);
        bad |= (gws.ws_row != 33 || gws.ws_col != 101) ? 8 : 0;
        bad |= getsid(0) != getpid() ? 16 : 0;
        bad |= tcgetsid(0) != getpid() ? 32 : 0; // the slave is its controlling terminal
        bad |= fcntl(master, F_GETFD) != -1 ? 64 : 0;
        _exit(bad);
    }
    ASSERT_GT(p, 0);
    EXPECT_GE(master, 0);
    char master_name[64];
    ASSERT_EQ(ptsname_r(master, master_name, sizeof master_name), 0);
    EXPECT_STREQ(name, master_name);
    int status = 0;
    ASSERT_EQ(waitpid(p, &status, 0), p);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    close(master);
}

// --- pacing of keys into a session ---

namespace pacing
{

PACE fresh(int mode = PACE_UNKNOWN, int unanswered = 0, int pieces = 0)
{
    PACE p;
    pace_reset(&p);
    p.mode = mode;
    p.unanswered = unanswered;
    p.pieces = pieces != 0 ? pieces : (unanswered > 0 ? 1 : 0);
    return p;
}

int allowance(const PACE &p, const std::string &queue)
{
    return pace_allowance(&p, queue.data(), static_cast<int>(queue.size()));
}

void sent(PACE &p, const std::string &bytes, long now = 1000)
{
    pace_sent(&p, now, bytes.data(), static_cast<int>(bytes.size()));
}

bool heard(PACE &p, const std::string &out, long now = 1000)
{
    return pace_heard(&p, now, out.data(), static_cast<int>(out.size()));
}

TEST(Pacing, WhatMayGoOutNow)
{
    const std::string line = "interface FastEthernet0/1\r\n";
    const std::string long_line(3000, 'x');
    struct {
        const char *what;
        PACE p;
        std::string queue;
        int expected;
    } cases[] = {
        {"nothing queued", fresh(), "", 0},
        {"a typed key", fresh(), "a", 1},
        {"one line of a paste, Enter whole", fresh(), line + line + line,
         static_cast<int>(line.size())},
        {"CR as the last queued byte", fresh(), "abc\r", 4},
        {"a line longer than a piece", fresh(), long_line + "\r\n", PACE_STEP},
        {"a few more keys while some are unanswered", fresh(PACE_UNKNOWN, 10), "ab\r\n", 4},
        {"the next line while others are on their way", fresh(PACE_ECHOES, 300, 5), line + line,
         static_cast<int>(line.size())},
        {"a line that would overfill the window", fresh(PACE_ECHOES, PACE_WINDOW - 20), line, 0},
        {"a line that just fits", fresh(PACE_ECHOES, PACE_WINDOW - 27), line, 27},
        {"as many pieces on their way as are followed", fresh(PACE_ECHOES, 100, PACE_PIECES), line,
         0},
        {"a long piece waits until it fits", fresh(PACE_ECHOES, 600), long_line, 0},
        {"typed keys within the free limit", fresh(PACE_ECHOES, PACE_FREE - 2, PACE_PIECES), "ab",
         2},
        {"a silent session takes everything", fresh(PACE_SILENT, 5000), long_line,
         static_cast<int>(long_line.size())},
    };
    for (const auto &c : cases)
        EXPECT_EQ(allowance(c.p, c.queue), c.expected) << c.what;
}

// A piece is answered by the end of its echo, wherever the reads split it, and
// not by other output.
TEST(Pacing, AnswerIsTheEchoOfThePiecesEnd)
{
    struct {
        const char *what;
        std::string piece;
        std::vector<std::string> output; // reads, in order
        bool answered;
    } cases[] = {
        {"router echo", "hostname R1\r\n", {"hostname R1\r\n", "R1(config)#"}, true},
        {"echo in single bytes",
         "hostname R1\r\n",
         {"h", "o", "s", "t", "n", "a", "m", "e", " ", "R", "1"},
         true},
        {"echo split across reads",
         "ip address 10.0.0.1 255.255.255.0\r\n",
         {"ip address 10.0.0.1 255.25", "5.255.0"},
         true},
        {"echo without a line end", "description uplink\r\n", {"description uplink"}, true},
        {"only the start echoed so far",
         "description uplink to core\r\n",
         {"description up"},
         false},
        {"other output", "hostname R1\r\n", {"\r\nR1(config)#", "% Invalid input\r\n"}, false},
        {"a line of its own: any output", "\r\n", {"\r\nR1#"}, true},
        {"long piece, echoed whole",
         std::string(500, 'a') + "0123456789abcdefg",
         {std::string(500, 'a'), "0123456789abcdefg"},
         true},
        {"control byte echoed in caret form", "ab\x1b[A", {"ab^[[A"}, true},
        // The end of the piece looks like its start: only a complete echo counts.
        {"line of dashes, start echoed",
         std::string(100, '-') + "\r\n",
         {std::string(40, '-')},
         false},
        {"line of dashes, all echoed",
         std::string(100, '-') + "\r\n",
         {std::string(40, '-'), std::string(60, '-')},
         true},
    };
    for (const auto &c : cases) {
        PACE p = fresh();
        sent(p, c.piece);
        bool got = false;
        for (const auto &o : c.output)
            got = heard(p, o) || got;
        EXPECT_EQ(got, c.answered) << c.what;
        EXPECT_EQ(p.unanswered == 0, c.answered) << c.what;
    }
}

TEST(Pacing, OutputBeforeThePieceWentOutDoesNotAnswerIt)
{
    PACE p = fresh();
    sent(p, "exit\r\n");
    EXPECT_TRUE(heard(p, "exit"));
    EXPECT_FALSE(heard(p, "exit")); // nothing waits: no answer to give
    sent(p, "exit\r\n");
    EXPECT_FALSE(heard(p, "\r\nR1#"));
    EXPECT_FALSE(heard(p, "ex"));
    EXPECT_EQ(p.unanswered, 6);
    EXPECT_TRUE(heard(p, "it\r\n"));
}

// Pieces on their way are answered in order, each by its own echo after the
// one before it, which frees their room in the window.
TEST(Pacing, AnAnswerAnswersThePiecesBeforeIt)
{
    PACE p = fresh(PACE_ECHOES);
    const std::string a = "interface Serial1/0\r\n", b = " no shutdown\r\n", c = "!\r\n";
    sent(p, a, 1000);
    sent(p, b, 1001);
    sent(p, c, 1002);
    EXPECT_EQ(p.pieces, 3);
    EXPECT_EQ(p.unanswered, static_cast<int>(a.size() + b.size() + c.size()));
    EXPECT_TRUE(heard(p, "interface Serial1/0\r\nR1(config-if)#", 1010));
    EXPECT_EQ(p.pieces, 2);
    EXPECT_EQ(p.unanswered, static_cast<int>(b.size() + c.size()));
    EXPECT_EQ(pace_deadline(&p), 1010 + PACE_QUIET_MS); // the wait starts again
    EXPECT_FALSE(heard(p, " no shut", 1011));
    EXPECT_TRUE(heard(p, "down\r\nR1(config-if)#!", 1020)); // both at once
    EXPECT_EQ(p.pieces, 0);
    EXPECT_EQ(p.unanswered, 0);

    // Lines that end alike are answered one echo each, in order.
    PACE r = fresh(PACE_ECHOES);
    for (int k = 0; k < 3; k++)
        sent(r, "!\r\n");
    EXPECT_TRUE(heard(r, "!\r\nR1(config)#"));
    EXPECT_EQ(r.pieces, 2);
    EXPECT_TRUE(heard(r, "!\r\nR1(config)#!"));
    EXPECT_EQ(r.pieces, 0);

    // More pieces than are followed: the last ones are followed as one.
    PACE q = fresh(PACE_ECHOES);
    std::string all;
    for (int k = 0; k < PACE_PIECES + 4; k++) {
        std::string line = "line " + std::to_string(k) + "\r\n";
        sent(q, line);
        all += line;
    }
    EXPECT_EQ(q.pieces, PACE_PIECES);
    EXPECT_EQ(q.unanswered, static_cast<int>(all.size()));
    EXPECT_TRUE(heard(q, all.substr(0, all.find("line 18") + 7)));
    EXPECT_EQ(q.pieces, 1) << "line 18 answers the pieces before the last";
    EXPECT_TRUE(heard(q, "\r\nline 19"));
    EXPECT_EQ(q.unanswered, 0);
}

TEST(Pacing, HowTheSessionAnswersIsLearnt)
{
    const long t0 = 1000;
    // Echo: known to echo, and waits are long from then on.
    PACE p = fresh();
    sent(p, "enable\r\n", t0);
    EXPECT_EQ(pace_deadline(&p), t0 + PACE_LEARN_MS);
    EXPECT_TRUE(heard(p, "enable\r\n"));
    EXPECT_EQ(p.mode, PACE_ECHOES);
    EXPECT_EQ(pace_deadline(&p), -1);
    sent(p, "configure terminal\r\n", t0);
    EXPECT_EQ(pace_deadline(&p), t0 + PACE_QUIET_MS);
    EXPECT_FALSE(heard(p, "\r\n% Invalid input"));
    EXPECT_EQ(pace_deadline(&p), t0 + PACE_GIVEUP_MS) << "writes, but not the echo";

    // No answer in time: silent, and nothing is held back.
    PACE q = fresh();
    sent(q, "data\r\n", t0);
    pace_expire(&q, t0 + PACE_LEARN_MS - 1);
    EXPECT_EQ(q.mode, PACE_UNKNOWN);
    pace_expire(&q, t0 + PACE_LEARN_MS);
    EXPECT_EQ(q.mode, PACE_SILENT);
    EXPECT_EQ(q.unanswered, 0);
    EXPECT_EQ(pace_deadline(&q), -1);
    // Keys that keep coming stay unpaced; after a pause it is found out again.
    sent(q, "more\r\n", t0 + PACE_LEARN_MS + 10);
    EXPECT_EQ(q.mode, PACE_SILENT);
    sent(q, "later\r\n", t0 + PACE_LEARN_MS + 10 + PACE_RELEARN_MS);
    EXPECT_EQ(q.mode, PACE_UNKNOWN);

    // A late echo still teaches it.
    PACE r = fresh();
    sent(r, "show version\r\n", t0);
    pace_expire(&r, t0 + PACE_LEARN_MS);
    EXPECT_EQ(r.mode, PACE_SILENT);
    sent(r, "show clock\r\n", t0 + PACE_LEARN_MS);
    EXPECT_TRUE(heard(r, "show clock"));
    EXPECT_EQ(r.mode, PACE_ECHOES);
}

TEST(Pacing, AnEchoingSessionThatWaitsIsGivenUpOnPieceByPiece)
{
    const long t0 = 1000;
    // Busy (writes nothing) for a while: stays paced; the next lines go after
    // the long wait. Answering again keeps it so.
    PACE p = fresh(PACE_ECHOES);
    for (int k = 0; k < PACE_MISSES - 1; k++) {
        long t = t0 + k * PACE_QUIET_MS;
        sent(p, "crypto key generate rsa\r\n", t);
        pace_expire(&p, t + PACE_QUIET_MS - 1);
        EXPECT_EQ(p.pieces, 1);
        pace_expire(&p, t + PACE_QUIET_MS);
        EXPECT_EQ(p.unanswered, 0);
        EXPECT_EQ(p.pieces, 0);
        EXPECT_EQ(p.mode, PACE_ECHOES) << k;
    }
    sent(p, "end\r\n", t0 + 20000);
    EXPECT_TRUE(heard(p, "end"));
    EXPECT_EQ(p.misses, 0);

    // Never the echo again, silent or not: found out again after a few waits.
    for (bool writes : {false, true}) {
        PACE q = fresh(PACE_ECHOES);
        for (int k = 0; k < PACE_MISSES; k++) {
            long t = t0 + k * PACE_QUIET_MS;
            sent(q, "text\r\n", t);
            if (writes) {
                EXPECT_FALSE(heard(q, "TEXT"));
            }
            pace_expire(&q, t + (writes ? PACE_GIVEUP_MS : PACE_QUIET_MS));
        }
        EXPECT_EQ(q.mode, PACE_UNKNOWN) << writes;
    }
}

} // namespace pacing

} // namespace
