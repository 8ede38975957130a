#include "capture.h"
#include "tty/pace.h"
#include "tty/pty.h"
#include "tty/pump.h"
#include "tty/session.h"
#include "tty/state.h"
#include "tty/view.h"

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
    bReady = 0; // the session's screen: no prompt of an earlier test to clear first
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
            pollfd pfds[SESSION_POLLFDS];
            int n = session_pollfds(pfds, SESSION_POLLFDS);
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

// Lines of a paste, len bytes each with their carriage return, numbered so
// that a line lost or repeated shows.
std::string paste_lines(int n, size_t len)
{
    std::string s;
    for (int i = 0; i < n; i++) {
        std::string l = "line " + std::to_string(i) + " ";
        l.resize(len - 1, 'x');
        s += l + "\r";
    }
    return s;
}

// The last line of lines ending in a carriage return: the end of their echo.
std::string last_line(const std::string &lines)
{
    return lines.substr(lines.rfind('\r', lines.size() - 2) + 1);
}

// A session that echoes every byte it takes (cat on a raw terminal), and a
// paste that pacing mostly holds back in its queue.
class HeldPaste : public Sessions
{
  protected:
    void SetUp() override
    {
        Sessions::SetUp();
        dir_.script("telnet", "stty raw -echo; printf 'ready\\n'; exec cat");
        ASSERT_EQ(runCmd("r1"), 1);
        ASSERT_NE(drain_until("ready\n").find("ready\n"), std::string::npos);
        // Its echo is known: pieces wait for it from now on.
        ASSERT_TRUE(session_send(0, "hello\r", 6));
        ASSERT_NE(drain_until("hello\r").find("hello\r"), std::string::npos);
        paste_ = paste_lines(400, 50);
    }
    int queued() const
    {
        return SEND_QUEUE_SIZE - send_room(0);
    }
    // Lets the queues go out as pacing allows and shows the session's echo
    // until want has come.
    std::string echo_until(const std::string &want)
    {
        std::string seen;
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (seen.find(want) == std::string::npos && Clock::now() < deadline) {
            flush_queues();
            pollfd pfds[SESSION_POLLFDS];
            int n = session_pollfds(pfds, SESSION_POLLFDS);
            poll(pfds, static_cast<nfds_t>(n), 20);
            session_polled(pfds, n);
            TerminalCapture cap;
            show_current();
            seen += cap.take();
        }
        return seen;
    }
    std::string paste_;
};

// Ctrl+C drops the keys queued before the batch it came in, and only those:
// what was written arrives, the keys of its own batch before and after it
// follow, and pacing counts nothing dropped as on its way.
TEST_F(HeldPaste, CtrlCDropsTheEarlierKeysStillQueued)
{
    ASSERT_TRUE(session_send(0, paste_.data(), static_cast<int>(paste_.size())));
    int held = queued();
    size_t written = paste_.size() - static_cast<size_t>(held);
    ASSERT_GT(written, 0u);
    ASSERT_LE(written, static_cast<size_t>(PACE_WINDOW));
    // The next batch: a line, Ctrl+C, a line.
    begin_key_batch();
    ASSERT_TRUE(session_send(0, "before\r", 7));
    drop_earlier_paste();
    ASSERT_TRUE(session_send(0, "after\r", 6));
    // Pacing still waits for the echo of what was written: both lines wait.
    EXPECT_EQ(queued(), 13);

    std::string seen = echo_until("after\r");
    EXPECT_TRUE(seen == paste_.substr(0, written) + "before\r" + "after\r")
        << written << " bytes written; the session took " << seen.size() << ", ending \""
        << seen.substr(seen.size() > 60 ? seen.size() - 60 : 0) << "\"";
    EXPECT_EQ(queued(), 0);

    // All of it echoed: a whole window of keys goes out at once.
    std::string next = paste_lines(PACE_PIECES, PACE_WINDOW / PACE_PIECES);
    ASSERT_TRUE(session_send(0, next.data(), static_cast<int>(next.size())));
    EXPECT_EQ(queued(), 0);
    EXPECT_EQ(echo_until(last_line(next)), next);
}

TEST_F(HeldPaste, KeysOfTheCurrentBatchAreNeverDropped)
{
    // Some of the earlier keys went out after the batch began; a line of the
    // batch comes behind the rest of them. Only that rest goes.
    ASSERT_TRUE(session_send(0, paste_.data(), static_cast<int>(paste_.size())));
    begin_key_batch();
    int held = queued();
    std::string seen = echo_until(paste_.substr(0, PACE_WINDOW + 100));
    ASSERT_LT(queued(), held);
    ASSERT_TRUE(session_send(0, "same\r", 5));
    drop_earlier_paste();
    EXPECT_EQ(queued(), 5);
    seen += echo_until("same\r");
    ASSERT_EQ(queued(), 0);

    // A paste of the same batch as the Ctrl+C goes whole.
    begin_key_batch();
    ASSERT_TRUE(session_send(0, paste_.data(), static_cast<int>(paste_.size())));
    held = queued();
    ASSERT_GT(held, 0);
    drop_earlier_paste();
    EXPECT_EQ(queued(), held);
    // Nothing of the first paste came after what had gone out of it.
    seen += echo_until(last_line(paste_));
    size_t same = seen.find("same\r");
    ASSERT_NE(same, std::string::npos);
    EXPECT_TRUE(paste_.starts_with(seen.substr(0, same))) << same << " bytes before the line";
    EXPECT_TRUE(seen.substr(same + 5) == paste_) << seen.size() - same - 5 << " bytes after it";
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

} // namespace
