// Sessions: starting them with stand-in telnet programs, the session table,
// switching, the keys in session mode, and sessions that end on their own.
#include "twik_fixture.h"

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

using namespace twik_e2e;

namespace
{

std::string show_list(const std::string &rows)
{
    return kShowHeading + rows + kPrompt;
}

struct StartCase {
    const char *name;
    std::string line;
    int port;
    std::string row; // the session's row in "show"
};

void PrintTo(const StartCase &c, std::ostream *os)
{
    *os << c.name;
}

class StartWord : public TwikTest, public ::testing::WithParamInterface<StartCase>
{
};

// The command word selects an entry by its shorter length; the second word is
// the label; the session goes to the first free slot.
TEST_P(StartWord, RunsTheEntrysTelnetInSlotZero)
{
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_session(GetParam().line, GetParam().port));
    ASSERT_TRUE(back_to_prompt());
    ASSERT_TRUE(type(enter("show")));
    EXPECT_TRUE(tw.expect_next("show" + show_list(GetParam().row)));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, StartWord,
    ::testing::Values(
        StartCase{"r1_core", "r1 core", 2001, "  0           r1      core\n"},
        StartCase{"r1_no_label", "r1", 2001, "  0           r1      \n"},
        StartCase{"r_alone_is_r0", "r", 2000, "  0           r0      \n"},
        StartCase{"r12_is_r1", "r12", 2001, "  0           r1      \n"},
        StartCase{"r9_extra_words", "r9 edge more words", 2009, "  0           r9      edge\n"},
        StartCase{"spaces_around", "  r4   lab  ", 2004, "  0           r4      lab\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// A session's terminal starts with the settings the user's terminal had when
// twik started, not with twik's raw mode.
TEST_F(TwikTest, SessionStartsWithTheUsersTerminalSettings)
{
    termios user = unusual_settings();
    std::string report_settings = "echo \"settings $(stty -g)\"\n";
    // The same report from a program started right on such a terminal.
    PtyProcess reference;
    ASSERT_TRUE(reference.start({"/bin/sh", "-c", report_settings}, 24, 80, env, &user));
    ASSERT_TRUE(exited_with(reference.wait_exit(), 0));
    ASSERT_EQ(reference.output().rfind("settings ", 0), 0u) << reference.output();
    // The session's output reaches the screen exactly as it would on such a
    // terminal: its own terminal has done the output processing once.
    std::string expected = reference.output();

    use_telnet(report_settings + std::string(kRecorder));
    ASSERT_TRUE(start_twik(&user));
    ASSERT_TRUE(type(enter("r1")));
    ASSERT_TRUE(tw.expect_next("r1\n" + expected + "fake telnet localhost 2001\n"));
}

// Session output reaches the screen as the session's own terminal made it
// (no second line-feed translation), while twik's own texts still get the
// user's output processing: bytes as they leave the terminal.
TEST_F(TwikTest, SessionOutputPassesThroughOwnTextsAreTranslated)
{
    use_telnet("stty raw -echo\nprintf 'fake telnet %s\\n' \"$*\"\nprintf 'one\\ntwo\\r\\n'\n"
               "exec cat >/dev/null\n");
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_session("r1", 2001));
    ASSERT_TRUE(tw.expect("one\ntwo\n"));
    ASSERT_TRUE(back_to_prompt());
    ASSERT_TRUE(type(enter("Z")));
    ASSERT_TRUE(tw.expect("Zorane\n\n\rTWIK> "));
    const std::string &raw = tw.raw_output();
    EXPECT_NE(raw.find("fake telnet localhost 2001\none\ntwo\r\n"), std::string::npos)
        << escape(raw);
    EXPECT_NE(raw.find("\r\n\r\n0.03s@May 21, 2007, dedicated to Zorane\r\n\r\n\rTWIK> "),
              std::string::npos)
        << escape(raw);
}

// The whole 1023-character line: the label is cut to 127 characters.
TEST_F(TwikTest, LongestLineStartsASessionAndDropsKeysBeyondIt)
{
    ASSERT_TRUE(start_twik());
    std::string line = "r3 " + std::string(1020, 'L');
    ASSERT_TRUE(type(line + "xyz" + kEnter));
    ASSERT_TRUE(tw.expect_next(wrapped_echo(line) + "\nfake telnet localhost 2003\n"));
    ASSERT_TRUE(back_to_prompt());
    ASSERT_TRUE(type(enter("show")));
    EXPECT_TRUE(tw.expect_next("show" +
                               show_list("  0           r3      " + std::string(127, 'L') + "\n")));
}

// Slots are numbered by the order of starts and reused once free; "show",
// "kill" and the reaper keep the table true.
TEST_F(TwikTest, SessionTableThroughStartsAndKills)
{
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_session("r1 core", 2001));
    ASSERT_TRUE(back_to_prompt());
    ASSERT_TRUE(open_session("r1", 2001)); // the same entry again: next slot
    ASSERT_TRUE(back_to_prompt());
    ASSERT_TRUE(open_session("r5 edge", 2005)); // slots 0 and 1 busy: slot 2
    ASSERT_TRUE(back_to_prompt());
    ASSERT_TRUE(wait_sessions(3));
    ASSERT_TRUE(type(enter("show")));
    ASSERT_TRUE(tw.expect_next("show" + show_list("  0           r1      core\n"
                                                  "  1           r1      \n"
                                                  "  2           r5      edge\n")));

    ASSERT_TRUE(type(enter("kill 1")));
    ASSERT_TRUE(tw.expect_next("kill 1\nsession 1 was killed" + kPrompt));
    ASSERT_TRUE(wait_sessions(2));
    ASSERT_TRUE(type(enter("show")));
    ASSERT_TRUE(tw.expect_next("show" + show_list("  0           r1      core\n"
                                                  "  2           r5      edge\n")));

    // Killing it again: the slot is free, and the answer says so.
    ASSERT_TRUE(type(enter("kill 1")));
    ASSERT_TRUE(tw.expect_next("kill 1\n\rkill: no session 1" + kPrompt));

    ASSERT_TRUE(open_session("r7 new", 2007)); // takes the freed slot 1
    ASSERT_TRUE(back_to_prompt());
    ASSERT_TRUE(type(enter("k 02")));
    ASSERT_TRUE(tw.expect_next("k 02\nsession 2 was killed" + kPrompt));
    ASSERT_TRUE(wait_sessions(2));
    ASSERT_TRUE(type(enter("show")));
    EXPECT_TRUE(tw.expect_next("show" + show_list("  0           r1      core\n"
                                                  "  1           r7      new\n")));
}

TEST_F(TwikTest, EleventhStartWithTenRunningRingsTheBell)
{
    ASSERT_TRUE(start_twik());
    std::string rows;
    for (int i = 0; i < 10; i++) {
        std::string word = "r" + std::to_string(i);
        ASSERT_TRUE(open_session(word + " s" + std::to_string(i), 2000 + i));
        ASSERT_TRUE(back_to_prompt());
        rows += show_row(i, word, "s" + std::to_string(i));
    }
    ASSERT_TRUE(wait_sessions(10));
    // Declined: the bell, no line feed, no message; the line stays for Backspace.
    ASSERT_TRUE(type(enter("r3") + kDelete + kDelete + enter("show")));
    EXPECT_TRUE(tw.expect_next("r3\a\b \b\b \bshow" + show_list(rows)));
    EXPECT_TRUE(wait_sessions(10));
}

// Switching by number to a session that kept nothing, another or the
// current one, shows its last line again. Keys then go to that session.
TEST_F(TwikTest, SwitchingByNumber)
{
    ASSERT_TRUE(start_twik());
    for (int i = 0; i < 4; i++) {
        ASSERT_TRUE(open_session("r" + std::to_string(i + 1), 2001 + i));
        ASSERT_TRUE(back_to_prompt()); // the session keeps running behind the prompt
    }
    ASSERT_TRUE(wait_sessions(4));

    ASSERT_TRUE(type(enter("0")));
    ASSERT_TRUE(tw.expect_next("0\nfake telnet localhost 2001\n"));
    ASSERT_TRUE(type("a#"));
    EXPECT_TRUE(wait_file_content(rx(2001), "a#"));

    ASSERT_TRUE(back_to_prompt());
    ASSERT_TRUE(type(enter("03"))); // slot 3
    ASSERT_TRUE(tw.expect_next("03\nfake telnet localhost 2004\n"));
    ASSERT_TRUE(type("b#"));
    EXPECT_TRUE(wait_file_content(rx(2004), "b#"));

    ASSERT_TRUE(back_to_prompt());
    ASSERT_TRUE(type(enter("3"))); // the current session: its last line again
    ASSERT_TRUE(tw.expect_next("3\nfake telnet localhost 2004\n"));
    ASSERT_TRUE(type("c#"));
    EXPECT_TRUE(wait_file_content(rx(2004), "b#c#"));
    EXPECT_TRUE(wait_file_content(rx(2001), "a#"));
}

struct KeysCase {
    const char *name;
    std::string keys;     // typed in session mode
    std::string received; // what the session gets
};

void PrintTo(const KeysCase &c, std::ostream *os)
{
    *os << c.name;
}

class SessionKeys : public TwikTest, public ::testing::WithParamInterface<KeysCase>
{
};

TEST_P(SessionKeys, ReachTheSessionTranslatedOrNot)
{
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_session("r1", 2001));
    // "#" last: whatever the keys did wrong shows before it.
    ASSERT_TRUE(type(GetParam().keys + "#"));
    EXPECT_TRUE(wait_file_content(rx(2001), GetParam().received + "#"));
    // Still in session mode, still the same session.
    ASSERT_TRUE(type("!"));
    EXPECT_TRUE(wait_file_content(rx(2001), GetParam().received + "#!"));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, SessionKeys,
    ::testing::Values(KeysCase{"plain", "show 1", "show 1"},
                      KeysCase{"enter_sends_cr_lf", "\r", "\r\n"},
                      KeysCase{"delete_as_typed", "\x7f", "\x7f"},
                      KeysCase{"ctrl_h_as_typed", "\x08", "\x08"},
                      KeysCase{"ctrl_z_sends_end", "\x1a", "end"}, KeysCase{"tab", "\t", "\t"},
                      KeysCase{"ctrl_c_dropped", "\x03", ""},
                      KeysCase{"mixed", "ab\x03\tc\x1a\r\x7f", "ab\tcend\r\n\x7f"}),
    [](const auto &info) { return std::string(info.param.name); });

// Ctrl+Z at the prompt sends its text to the current session and leaves the
// half-typed line as it was.
TEST_F(TwikTest, FunctionKeyAtPromptSendsToSessionAndKeepsTheLine)
{
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_session("r1 core", 2001));
    ASSERT_TRUE(back_to_prompt());
    ASSERT_TRUE(type("sho" + std::string(1, kCtrlZ) + enter("w")));
    ASSERT_TRUE(tw.expect_next("show" + show_list("  0           r1      core\n")));
    ASSERT_TRUE(type(enter("0") + "#"));
    ASSERT_TRUE(tw.expect_next("0\nfake telnet localhost 2001\n"));
    EXPECT_TRUE(wait_file_content(rx(2001), "end#"));
}

struct EndCase {
    const char *name;
    std::string_view telnet; // empty: no telnet program on PATH at all
    std::string output;      // the last thing the session shows before it ends
};

void PrintTo(const EndCase &c, std::ostream *os)
{
    *os << c.name;
}

class SessionEnds : public TwikTest, public ::testing::WithParamInterface<EndCase>
{
};

// A session that ends on its own: its output is shown, its slot freed, and the
// console is back in command mode with a line that says so and the prompt.
// Enter on the untouched line then runs nothing; Up brings the line that
// opened the session back, and it starts again.
TEST_P(SessionEnds, SaysSoAndGivesThePrompt)
{
    if (GetParam().telnet.empty()) {
        unlink(dir.file("bin/telnet").c_str());
        env[0] = "PATH=" + dir.file("bin");
    } else {
        use_telnet(GetParam().telnet);
    }
    ASSERT_TRUE(start_twik());
    for (int round = 0; round < 2; round++) {
        // First "r1 core"; then, after a bare Enter, Up brings it back.
        if (round == 1) {
            ASSERT_TRUE(type(kEnter));
            ASSERT_TRUE(tw.expect_next(kPrompt));
        }
        ASSERT_TRUE(type(round == 0 ? enter("r1 core") : std::string("\x1b[A") + kEnter));
        ASSERT_TRUE(tw.expect_next("r1 core\n"));
        if (!GetParam().output.empty()) {
            ASSERT_TRUE(tw.expect(GetParam().output));
        }
        ASSERT_TRUE(tw.expect("\n\rsession 0 (r1 core) ended" + kPrompt));
        ASSERT_TRUE(wait_sessions(0));
    }
    ASSERT_TRUE(type(enter("Z")));
    ASSERT_TRUE(tw.expect_next(kVersionAfterZ));
    ASSERT_TRUE(type(enter("show")));
    EXPECT_TRUE(tw.expect_next("show" + show_list("")));
}

INSTANTIATE_TEST_SUITE_P(Programs, SessionEnds,
                         ::testing::Values(EndCase{"exits_at_once", kQuitsAtOnce, ""},
                                           EndCase{"program_missing", "", ""},
                                           EndCase{"output_then_exit", kLastWords,
                                                   "2999\n3000\nlast words 2001\n"}),
                         [](const auto &info) { return std::string(info.param.name); });

// twik is held stopped while the session writes its last output and ends, so
// that it learns of both at once: the output must still be shown, and then
// the line that says it ended and the prompt.
TEST_F(TwikTest, OutputWrittenRightBeforeTheEndIsShown)
{
    use_telnet(kLastWordsOnCue);
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_session("r1 core", 2001));
    ASSERT_EQ(kill(tw.pid(), SIGSTOP), 0);
    ASSERT_TRUE(wait_until([&] { return process_state(tw.pid()) == 'T'; }));
    dir.write("go.2001", "");
    bool ended = wait_until([&] { return zombie_children_of(tw.pid()).size() == 1; });
    ASSERT_EQ(kill(tw.pid(), SIGCONT), 0);
    ASSERT_TRUE(ended) << "the session did not end";
    std::string output;
    for (int i = 1; i <= 1000; i++)
        output += std::to_string(i) + "\n";
    ASSERT_TRUE(
        tw.expect_next(output + "last words 2001\n" + "\n\rsession 0 (r1 core) ended" + kPrompt));
    ASSERT_TRUE(wait_sessions(0));
    ASSERT_TRUE(type(enter("Z")));
    EXPECT_TRUE(tw.expect_next(kVersionAfterZ));
}

// Output that a session writes while another one is current waits for it and
// appears when the user switches to it.
TEST_F(TwikTest, OutputOfASessionInTheBackgroundAppearsOnSwitching)
{
    use_telnet(kLateOutput);
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_session("r1", 2001));
    ASSERT_TRUE(back_to_prompt());
    ASSERT_TRUE(open_session("r2", 2002));
    dir.write("go.2001", "");
    ASSERT_TRUE(wait_until([&] { return access(dir.file("done.2001").c_str(), F_OK) == 0; }));
    ASSERT_TRUE(back_to_prompt());
    ASSERT_TRUE(type(enter("0")));
    EXPECT_TRUE(tw.expect_next("0\nlate output 2001\n"));
}

// A session that reads slowly: keys pile up in front of its terminal, and
// none may be lost or doubled.
TEST_F(TwikTest, KeysForASlowSessionAreNeverDropped)
{
    use_telnet(kSlowReader);
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_session("r1", 2001));
    std::string data;
    for (int i = 0; data.size() < 192 * 1024; i++)
        data += std::to_string(i) + " ";
    ASSERT_TRUE(type(data));
    EXPECT_TRUE(wait_file_content(rx(2001), data, milliseconds(30000)));
    // twik still answers.
    ASSERT_TRUE(back_to_prompt());
}

// A long paste into a session that reads in bursts and says nothing: twik must
// go on reading the keyboard whenever its queue has room again, even when
// nothing else wakes it.
TEST_F(TwikTest, LongPasteIntoABurstyQuietSessionArrivesWhole)
{
    use_telnet(kBurstReader);
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_session("r1", 2001));
    std::string data;
    std::string received; // the terminal turns CR into Enter, sent as CR LF
    for (int i = 0; data.size() < 1024 * 1024; i++) {
        data += std::to_string(i) + (i % 16 == 15 ? "\r" : " ");
        received += std::to_string(i) + (i % 16 == 15 ? "\r\n" : " ");
    }
    ASSERT_TRUE(type(data));
    EXPECT_TRUE(wait_file_content(rx(2001), received, milliseconds(60000)));
    ASSERT_TRUE(back_to_prompt());
}

// Sessions that come and go leave no descriptor open in twik.
TEST_F(TwikTest, EndedAndKilledSessionsLeaveNoDescriptorBehind)
{
    use_telnet(std::string("case \"$2\" in 2001) exit 3 ;; esac\n") + std::string(kRecorder));
    ASSERT_TRUE(start_twik());
    int baseline = open_fd_count(tw.pid());
    ASSERT_GT(baseline, 0);
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(type(enter("r1")));
        ASSERT_TRUE(tw.expect_next("r1\n\n\rsession 0 (r1) ended" + kPrompt));
        ASSERT_TRUE(wait_sessions(0));
    }
    ASSERT_TRUE(open_session("r2", 2002));
    ASSERT_TRUE(back_to_prompt());
    ASSERT_TRUE(type(enter("kill 0")));
    ASSERT_TRUE(tw.expect_next("kill 0\nsession 0 was killed" + kPrompt));
    ASSERT_TRUE(wait_sessions(0));
    EXPECT_TRUE(wait_until([&] { return open_fd_count(tw.pid()) == baseline; }))
        << "twik had " << baseline << " descriptors open at start and has "
        << open_fd_count(tw.pid()) << " now";
}

} // namespace
