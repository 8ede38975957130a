#include "capture.h"
#include "tty/console.h"
#include "tty/pump.h"
#include "tty/state.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

const std::string kHelp =
    "\n\nr[0-9] [name]  connect 2000 - 2009 port, and name session\n"
    "show           list current session.\n"
    "kill d         kill 'd' session, 'd' is session number\n"
    "Ctrl+x         switch to the main console\n"
    "Ctrl+p         quit Tarnwick\n"
    "d              switch to 'd' session, 'd' is session number\n"
    "?              print help.\n"
    "help           print help.\n"
    "all            type into every session; all d d: into those\n"
    "log d [file]   record session 'd' to a file; log d off, log: list\n"
    "open HOST PORT [name]  telnet to HOST PORT; open HOST FIRST-LAST: each port\n"
    "\n\rTWIK> ";

// Puts text in the line buffer as if it had been typed. The buffer is zeroed first and at most
// sizeof iKey - 1 bytes are copied, so a terminator remains, and the count is taken from iKey, not
// from text, so it stays right for a line that was cut.
void set_line(const char *text)
{
    memset(iKey, 0, sizeof iKey);
    strncpy(iKey, text, sizeof iKey - 1);
    iKey_p = static_cast<int>(strlen(iKey));
}

// A slot that looks busy to the commands: a sleeping child and a spare descriptor.
struct FakeSession {
    explicit FakeSession(int slot, const char *key, const char *name) : slot(slot)
    {
        child = fork();
        // The child must never return into the test code, or a second copy of the test run would
        // go on from here. It leaves by _exit, which skips exit handlers and does not flush the
        // stdio buffers it inherited.
        if (child == 0) {
            pause();
            _exit(0);
        }
        pid[slot] = child;
        fd[slot] = open("/dev/null", O_RDWR | O_CLOEXEC);
        snprintf(rcmd[slot].cmd, sizeof rcmd[slot].cmd, "%s", key);
        snprintf(rcmd[slot].name, sizeof rcmd[slot].name, "%s", name);
    }
    ~FakeSession()
    {
        // The child only sleeps, so without the signal the blocking waitpid would not return.
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        // Closes whatever the table holds at this moment, so a test must leave fd[slot] alone
        // while the object lives.
        close(fd[slot]);
    }
    int slot;
    // Kept apart from pid[slot], so that a test can wait for the process whatever a command does
    // to the table.
    pid_t child;
};

class Commands : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Several tests count on bReady being 1, the command prompt, after this without setting it
        // themselves.
        reset_state();
    }
    // Runs mycmd and returns its result and what reached the terminal.
    std::pair<int, std::string> run(const char *line)
    {
        // Descriptors 0 and 1 lead into the pipe until take() puts them back, so callers compare
        // only after run has returned. Nothing reads the pipe while mycmd runs: its whole output
        // has to fit, and since the pipe does not block, a longer one would be lost rather than
        // hang the test.
        TerminalCapture cap;
        int r = mycmd(line);
        return {r, cap.take()};
    }
};

TEST(Trim, StripsSpacesOnlyAndSetsTheCount)
{
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"  show  ", "show"},     {"show", "show"},           {"     ", ""}, {"", ""},
        {"\tshow\t", "\tshow\t"}, {" r1  core ", "r1  core"},
    };
    for (const auto &c : cases) {
        set_line(c.in);
        iKey_p = 0; // trimming works from the text, not the count
        trim_key();
        EXPECT_STREQ(iKey, c.out) << "'" << c.in << "'";
        EXPECT_EQ(iKey_p, static_cast<int>(strlen(c.out)));
    }
}

TEST(Trim, FullLineWithoutTerminatorInBuffer)
{
    // An x followed by spaces up to the terminator in the last byte: the longest run of trailing
    // spaces the buffer can hold. Trimming has to walk back over all of it to index 1.
    memset(iKey, ' ', sizeof iKey);
    iKey[0] = 'x';
    iKey[sizeof iKey - 1] = 0;
    trim_key();
    EXPECT_STREQ(iKey, "x");
    EXPECT_EQ(iKey_p, 1);
}

TEST(KeywordMatch, LineMustBeABeginningOfTheKeyword)
{
    struct {
        const char *line;
        const char *keyword;
        bool match;
    } cases[] = {
        {"h", "help", true},    {"help", "help", true}, {"helpx", "help", false},
        {"?", "?", true},       {"?x", "?", false},     {"Z", "Zorane", true},
        {"z", "Zorane", false}, {"sho", "show", true},  {"shw", "show", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(keyword_match(c.line, c.keyword), c.match) << c.line << " / " << c.keyword;
}

// The value decides, not the number of digits: a long row of zeros ending in 7 is 7, while 10 is
// already out of range. The row of twenty nines exceeds 64 bits, so adding up digits without a
// limit would overflow.
TEST(SessionNumber, DigitsOnlyAndNoOverflow)
{
    struct {
        const char *text;
        int value;
    } cases[] = {
        {"0", 0},
        {"9", 9},
        {"03", 3},
        {"0000000000000000000000000000007", 7},
        {"10", NUM_OUT_OF_RANGE},
        {"99999999999999999999", NUM_OUT_OF_RANGE},
        {"1234567890123456789012345678901234567890", NUM_OUT_OF_RANGE},
        {"", NUM_NOT_DIGITS},
        {"x", NUM_NOT_DIGITS},
        {"1a", NUM_NOT_DIGITS},
        {"-1", NUM_NOT_DIGITS},
        {" 1", NUM_NOT_DIGITS},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse_session_number(c.text), c.value) << c.text;
}

TEST_F(Commands, HelpTextForEveryBeginning)
{
    for (const char *line : {"?", "h", "he", "hel", "help"}) {
        auto [r, out] = run(line);
        EXPECT_EQ(r, 1) << line;
        EXPECT_EQ(out, kHelp) << line;
    }
}

TEST_F(Commands, VersionText)
{
    for (const char *line : {"Z", "Zor", "Zorane"}) {
        auto [r, out] = run(line);
        EXPECT_EQ(r, 1);
        EXPECT_EQ(out, "\n\n0.03s@May 21, 2007, dedicated to Zorane\n\n\rTWIK> ");
    }
}

TEST_F(Commands, ShowListsExactlyTheBusySlots)
{
    auto [r, out] = run("show");
    EXPECT_EQ(r, 1);
    EXPECT_EQ(out, "\n\nsid      command      name\n\n\rTWIK> ");

    // Slot 1 stays free between the two, so the list must skip it and number its rows by slot, not
    // by position.
    FakeSession a(0, "r1", "core");
    FakeSession b(2, "r5", "");
    std::tie(r, out) = run("s");
    EXPECT_EQ(out, "\n\nsid      command      name\n"
                   "  0           r1      core\n"
                   "  2           r5      \n"
                   "\n\rTWIK> ");
}

TEST_F(Commands, KillRefusalsSayWhyThenThePrompt)
{
    // A running session that none of the refused lines may hit. The number is judged before the
    // table is looked at: 12 gets the range message, while 5 is valid but free, and 0005 is
    // reported as 5.
    FakeSession a(3, "r3", "");
    const std::string bad = "\n\rkill: a session number is 0 to 9\n\rTWIK> ";
    const struct {
        const char *line;
        std::string out;
    } cases[] = {
        {"kill 12", bad},
        {"kill x", bad},
        {"k 10", bad},
        {"kill -1", bad},
        {"k 99999999999999999999", bad},
        {"kill 1234567890123456789012345678901234567890", bad},
        {"kill \t", bad},
        {"kill 5", "\n\rkill: no session 5\n\rTWIK> "},
        {"k 0005", "\n\rkill: no session 5\n\rTWIK> "},
    };
    for (const auto &c : cases) {
        auto [r, out] = run(c.line);
        EXPECT_EQ(r, 1) << c.line;
        EXPECT_EQ(out, c.out) << c.line;
    }
    // With WNOHANG, 0 means the child exists and has not ended.
    EXPECT_EQ(waitpid(a.child, nullptr, WNOHANG), 0) << "the session must still run";
}

TEST_F(Commands, KillSendsSigkillAndLeavesTheTable)
{
    // The last line shows that a leading zero and words after the number do not matter. Each round
    // needs a new child, since the one before is dead.
    for (const char *line : {"kill 3", "k 3", "ki 03 extra"}) {
        FakeSession a(3, "r3", "core");
        auto [r, out] = run(line);
        EXPECT_EQ(r, 1);
        EXPECT_EQ(out, "\nsession 3 was killed\n\rTWIK> ");
        int status = 0;
        ASSERT_EQ(waitpid(a.child, &status, 0), a.child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        EXPECT_STREQ(rcmd[3].cmd, "r3"); // the reaper frees the slot, not kill
    }
}

TEST_F(Commands, SwitchByNumber)
{
    FakeSession a(2, "r2", "");
    FakeSession b(3, "r3", "");
    curfd = 3;
    snprintf(cmd_last_line[3], sizeof cmd_last_line[3], "\nR3#");
    snprintf(cmd_last_line[2], sizeof cmd_last_line[2], "\nR2#");

    auto [r, out] = run("02");
    EXPECT_EQ(r, 1);
    EXPECT_EQ(out, "\n\nR2#"); // another session with nothing kept: its last line
    EXPECT_EQ(curfd, 2);
    EXPECT_EQ(bReady, 0);

    // Back to the prompt with curfd still 2, so the same number now names the current session.
    bReady = 1;
    std::tie(r, out) = run("2");
    EXPECT_EQ(r, 1);
    EXPECT_EQ(out, "\n\nR2#"); // the current session: its last line again
    EXPECT_EQ(bReady, 0);
}

TEST_F(Commands, SwitchToAFreeOrImpossibleSlotIsDeclined)
{
    // 4 is a valid number with a free slot, the others are out of range. Unlike kill, a bare
    // number prints no refusal, and bReady must not change.
    for (const char *line : {"4", "10", "1234567890123456789012345678901234567890"}) {
        auto [r, out] = run(line);
        EXPECT_EQ(r, 0) << line;
        EXPECT_EQ(out, "") << line;
        EXPECT_EQ(bReady, 1);
    }
}

TEST_F(Commands, NotBuiltIn)
{
    for (const char *line : {"?x", "foo", "r1 core", "shows", "kil", "x 3", "kill"}) {
        auto [r, out] = run(line);
        EXPECT_EQ(r, 0) << line;
        EXPECT_EQ(out, "") << line;
    }
}

class Keys : public Commands
{
  protected:
    // Offers one key to the handlers in turn until one returns nonzero. They take no argument and
    // read the key from chr, so it has to be set first. A key that prints nothing gives an empty
    // string.
    std::string press(char c)
    {
        chr = c;
        TerminalCapture cap;
        int (*handlers[])() = {enter_key, switch_key, backspace_key, expand_function_key};
        for (auto h : handlers) {
            if (h())
                break;
        }
        return cap.take();
    }
};

// The first Enter leaves the count at 0, yet the second, with nothing typed between, must run show
// again. So a zero count alone does not make the line empty; the next test covers lines with no
// text.
TEST_F(Keys, EnterOnAnUntouchedLineRunsTheLastCommandAgain)
{
    set_line("  show  ");
    EXPECT_EQ(press('\n'), "\n\nsid      command      name\n\n\rTWIK> ");
    EXPECT_EQ(iKey_p, 0);
    EXPECT_EQ(press('\n'), "\n\nsid      command      name\n\n\rTWIK> ");
}

TEST_F(Keys, EmptyLinePrintsAFreshPrompt)
{
    for (const char *line : {"", "    "}) {
        set_line(line);
        EXPECT_EQ(press('\n'), "\n\rTWIK> ");
    }
}

TEST_F(Keys, DeclinedLineRingsTheBellAndStaysTrimmedWithoutPrompt)
{
    set_line(" foo ");
    EXPECT_EQ(press('\n'), "\a");
    EXPECT_STREQ(iKey, "foo");
    EXPECT_EQ(iKey_p, 3);
}

TEST_F(Keys, BackspaceAtThePrompt)
{
    set_line("ab");
    // Step back, overwrite with a space, step back again: that is how one character disappears
    // from the screen. Both 0x7F and 0x08 count as backspace.
    EXPECT_EQ(press(0x7F), "\b \b");
    EXPECT_STREQ(iKey, "a");
    EXPECT_EQ(press(0x08), "\b \b");
    EXPECT_EQ(iKey_p, 0);
    EXPECT_EQ(press(0x08), ""); // nothing left to erase
    EXPECT_EQ(iKey_p, 0);
}

TEST_F(Keys, SwitchKeyOnlyActsInSessionMode)
{
    // bReady is still 1 here, so the key does nothing and the half-typed line survives. Once it is
    // 0, the same key brings the prompt and clears both text and count.
    set_line("half");
    EXPECT_EQ(press(0x18), "");
    EXPECT_STREQ(iKey, "half");
    bReady = 0;
    EXPECT_EQ(press(0x18), "\n\rTWIK> ");
    EXPECT_EQ(bReady, 1);
    EXPECT_EQ(iKey_p, 0);
    EXPECT_EQ(iKey[0], 0);
}

TEST_F(Keys, FunctionKeyLeavesTheCommandLineAlone)
{
    set_line("r1 ha");
    EXPECT_EQ(press(0x1A), ""); // no session: the text goes nowhere
    EXPECT_STREQ(iKey, "r1 ha");
    EXPECT_EQ(iKey_p, 5);
}

} // namespace

TEST_F(Commands, AllNamesTheSessionsKeysGoTo)
{
    FakeSession s1(1, "r1", "core");
    FakeSession s2(2, "r2", "edge");
    struct {
        const char *line;
        int result;
        // One bit for each slot: sessions 1 and 2 give 0b110, and naming 2 twice sets the same bit
        // once.
        unsigned slots; // with ALL_OK
        // The number that has no session, as in 7 for "all 1 7", where one missing session refuses
        // the whole line. For 12 it is NUM_OUT_OF_RANGE instead of the number typed.
        int bad;        // with ALL_NO_SESSION
    } cases[] = {
        {"all", ALL_OK, 0b110, 0},
        {"all 1 2", ALL_OK, 0b110, 0},
        {"all 2", ALL_OK, 0b100, 0},
        {"all\t02  2", ALL_OK, 0b100, 0}, // tabs, leading zeros, a number twice
        {"all 7", ALL_NO_SESSION, 0, 7},
        {"all 1 7", ALL_NO_SESSION, 0, 7},
        {"all 12", ALL_NO_SESSION, 0, NUM_OUT_OF_RANGE},
        {"all x", ALL_NOT_A_NUMBER, 0, 0},
        {"all 1 -2", ALL_NOT_A_NUMBER, 0, 0},
        {"al", ALL_NOT, 0, 0},
        {"a", ALL_NOT, 0, 0},
        {"alls", ALL_NOT, 0, 0},
        {"all1", ALL_NOT, 0, 0},
        {"ALL", ALL_NOT, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        unsigned slots = 0;
        int bad = 0;
        int r = parse_all(c.line, &slots, &bad);
        EXPECT_EQ(r, c.result);
        if (r == ALL_OK) {
            EXPECT_EQ(slots, c.slots);
        }
        if (r == ALL_NO_SESSION) {
            EXPECT_EQ(bad, c.bad);
        }
    }
}

TEST_F(Commands, AllWithoutSessionsOrWithABadNumberStartsNothing)
{
    // Has to come before s1 exists, since a plain all succeeds as soon as one slot is busy.
    EXPECT_EQ(run("all"),
              std::make_pair(1, std::string("\n\rall: no session is running\n\rTWIK> ")));
    FakeSession s1(1, "r1", "core");
    EXPECT_EQ(run("all 7"), std::make_pair(1, std::string("\n\rall: no session 7\n\rTWIK> ")));
    EXPECT_EQ(run("all x"),
              std::make_pair(1, std::string("\n\rall: a session number is 0 to 9\n\rTWIK> ")));
    EXPECT_EQ(bReady, 1);
    EXPECT_FALSE(keys_go_to_all());
    // Not the whole word: not a command, so the launcher has its turn.
    EXPECT_EQ(run("al").first, 0);
}
