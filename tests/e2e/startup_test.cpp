// twik's life on the user's terminal: start, raw mode, idling, and every way
// of ending, each of which must leave the terminal as it was and no child
// behind.
#include "twik_fixture.h"

#include <csignal>
#include <fcntl.h>
#include <functional>

using namespace twik_e2e;

namespace
{

// The typed Z works as a marker: its echo and the version text must be the very next unread
// output, so a stray byte printed after the prompt makes the last check fail. The middle of the
// banner is not compared; expect skips ahead to its end.
TEST_F(TwikTest, BannerThenPromptThenNothingElse)
{
    ASSERT_TRUE(tw.start({TWIK_BIN}, 24, 80, env));
    ASSERT_TRUE(tw.expect_next(kBannerStart));
    ASSERT_TRUE(tw.expect(kBannerEnd + kFirstPrompt));
    // The first prompt has no line break before it; after it, the console
    // waits for keys without printing anything.
    ASSERT_TRUE(type(std::string("Z") + kEnter));
    EXPECT_TRUE(tw.expect_next(kVersionAfterZ));
}

// The name also becomes the last part of the test's name, where GoogleTest accepts only letters,
// digits and underscores and wants each one unique.
struct NoTerminalCase {
    const char *name;
    StdinKind in;
    bool output_to_file;
};

void PrintTo(const NoTerminalCase &c, std::ostream *os)
{
    *os << c.name;
}

class NotOnATerminal : public TwikTest, public ::testing::WithParamInterface<NoTerminalCase>
{
};

TEST_P(NotOnATerminal, PrintsBannerAndRefusalThenAborts)
{
    std::optional<std::string> file;
    if (GetParam().output_to_file)
        file = dir.file("out.txt");
    auto r = run_without_terminal({TWIK_BIN}, env, GetParam().in, file);
    EXPECT_TRUE(killed_by(r.status, SIGABRT)) << "output: \"" << escape(r.output) << "\"";
    EXPECT_EQ(r.output.rfind(kBannerStart, 0), 0u) << escape(r.output);
    // The refusal must follow the banner's end directly and be the last thing printed, so a prompt
    // before or after it fails the test.
    std::string tail = kBannerEnd + "Please run in the tty\n";
    // This has to stop the test: with a shorter output the unsigned subtraction below would wrap
    // round and substr would throw.
    ASSERT_GE(r.output.size(), tail.size());
    EXPECT_EQ(r.output.substr(r.output.size() - tail.size()), tail) << escape(r.output);
}

INSTANTIATE_TEST_SUITE_P(Inputs, NotOnATerminal,
                         ::testing::Values(NoTerminalCase{"pipe", StdinKind::Pipe, false},
                                           NoTerminalCase{"pipe_output_to_file", StdinKind::Pipe,
                                                          true},
                                           NoTerminalCase{"dev_null", StdinKind::DevNull, false}),
                         [](const auto &info) { return std::string(info.param.name); });

class Settings : public TwikTest, public ::testing::WithParamInterface<bool>
{
};

// Raw mode turns off signal keys, line editing and echo, and nothing else;
// descriptor 0 stays blocking.
TEST_P(Settings, KeyboardIsRawWhileRunningAndEverythingElseAsBefore)
{
    termios user = unusual_settings();
    ASSERT_TRUE(start_twik(GetParam() ? &user : nullptr));
    termios expected = tw.termios_before();
    // Starting from the settings read before the start, with only these flags and two values
    // altered, makes any other change by twik show up. VMIN 1 with VTIME 0 lets a read return at
    // the first byte; the unusual terminal begins with 4 and 7, so twik has to set both itself.
    expected.c_lflag &= ~(ISIG | ICANON | ECHO);
    expected.c_cc[VMIN] = 1;
    expected.c_cc[VTIME] = 0;
    EXPECT_TRUE(same_termios(expected, tw.termios_now()));
    EXPECT_EQ(tw.flags_now(), tw.flags_before());
    // O_NONBLOCK belongs to the open file description, not to one process, so it could outlast
    // twik. The comparison above would miss a flag that was already set before the start.
    EXPECT_EQ(tw.flags_now() & O_NONBLOCK, 0);
}

INSTANTIATE_TEST_SUITE_P(UserTerminal, Settings, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "unusual" : "default"; });

// --- ending ---

enum class Way { CtrlPAtPrompt, CtrlPInSession, Sigint, Sigterm, Sighup };

struct EndingCase {
    const char *name;
    Way way;
    bool unusual_terminal;
};

void PrintTo(const EndingCase &c, std::ostream *os)
{
    *os << c.name;
}

class Ending : public TwikTest, public ::testing::WithParamInterface<EndingCase>
{
};

// r1 is in the background and r2 is current, unless the case first goes back to the prompt; the
// shutdown has to end both.
TEST_P(Ending, RestoresTerminalKillsEveryChildExitsWithOne)
{
    termios user = unusual_settings();
    ASSERT_TRUE(start_twik(GetParam().unusual_terminal ? &user : nullptr));
    ASSERT_TRUE(open_session("r1 core", 2001));
    ASSERT_TRUE(back_to_prompt());
    ASSERT_TRUE(open_session("r2 edge", 2002));
    ASSERT_TRUE(wait_sessions(2));
    // The list has to be taken while twik still runs; once it has ended, survivors get another
    // parent and can no longer be found below its pid.
    std::vector<pid_t> sessions = descendants_of(tw.pid());

    std::string last_output = "\n"; // the line break of the shutdown
    switch (GetParam().way) {
    case Way::CtrlPAtPrompt:
        ASSERT_TRUE(back_to_prompt());
        // At the prompt Ctrl+P is typed onto the line (echoed) before twik ends.
        last_output = std::string(1, kCtrlP) + "\n";
        ASSERT_TRUE(type(std::string(1, kCtrlP)));
        break;
    case Way::CtrlPInSession:
        ASSERT_TRUE(type(std::string(1, kCtrlP)));
        break;
    case Way::Sigint:
        // Raw mode has ISIG off, so a typed Ctrl+C would arrive as a plain byte; the signal is
        // sent to the process directly.
        ASSERT_EQ(kill(tw.pid(), SIGINT), 0);
        break;
    case Way::Sigterm:
        ASSERT_EQ(kill(tw.pid(), SIGTERM), 0);
        break;
    case Way::Sighup:
        ASSERT_EQ(kill(tw.pid(), SIGHUP), 0);
        break;
    }
    // An exit status of 1 is wanted for the signals too, so twik has to catch them; dying from the
    // signal itself would fail here.
    EXPECT_TRUE(exited_with(tw.wait_exit(), 1));
    EXPECT_TRUE(tw.expect_next(last_output));
    EXPECT_TRUE(tw.terminal_restored());
    EXPECT_TRUE(all_gone(sessions));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, Ending,
    ::testing::Values(EndingCase{"ctrl_p_at_prompt", Way::CtrlPAtPrompt, false},
                      EndingCase{"ctrl_p_in_session", Way::CtrlPInSession, false},
                      EndingCase{"sigint", Way::Sigint, false},
                      EndingCase{"sigterm", Way::Sigterm, false},
                      EndingCase{"sighup", Way::Sighup, false},
                      EndingCase{"ctrl_p_at_prompt_unusual_terminal", Way::CtrlPAtPrompt, true},
                      EndingCase{"ctrl_p_in_session_unusual_terminal", Way::CtrlPInSession, true},
                      EndingCase{"sigint_unusual_terminal", Way::Sigint, true},
                      EndingCase{"sigterm_unusual_terminal", Way::Sigterm, true},
                      EndingCase{"sighup_unusual_terminal", Way::Sighup, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(TwikTest, CtrlPWithNoSessionEverStarted)
{
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(type(std::string(1, kCtrlP)));
    EXPECT_TRUE(exited_with(tw.wait_exit(), 1));
    EXPECT_TRUE(tw.expect_next(std::string(1, kCtrlP) + "\n"));
    EXPECT_TRUE(tw.terminal_restored());
}

TEST_F(TwikTest, HangupOfTheUsersTerminalEndsTwikAndItsSessions)
{
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_session("r1", 2001));
    ASSERT_TRUE(back_to_prompt());
    ASSERT_TRUE(open_session("r2", 2002));
    ASSERT_TRUE(wait_sessions(2));
    std::vector<pid_t> sessions = descendants_of(tw.pid());
    tw.hangup();
    // After the hang-up there is no terminal left to read output or settings from, so only the
    // exit status and the processes are checked.
    EXPECT_TRUE(exited_with(tw.wait_exit(), 1));
    EXPECT_TRUE(all_gone(sessions));
}

// --- idling ---

enum class IdleState { NoSession, SessionCurrent, SessionBehindPrompt };

struct IdleCase {
    const char *name;
    IdleState state;
};

void PrintTo(const IdleCase &c, std::ostream *os)
{
    *os << c.name;
}

class Idle : public TwikTest, public ::testing::WithParamInterface<IdleCase>
{
};

// Waiting for keys or session output costs nothing: no spinning, no polling
// on a timer. Measured over a window of one second, in which an idle twik
// should hardly run at all; a loop that polls every few microseconds would
// switch contexts thousands of times, and a busy loop would use the CPU.
TEST_P(Idle, CostsNothingAndStaysResponsive)
{
    ASSERT_TRUE(start_twik());
    if (GetParam().state != IdleState::NoSession) {
        ASSERT_TRUE(open_session("r1", 2001));
        if (GetParam().state == IdleState::SessionBehindPrompt) {
            ASSERT_TRUE(back_to_prompt());
        }
    }
    auto before = process_cost(tw.pid());
    ASSERT_TRUE(before);
    // Reading goes on during the window, so anything twik prints reaches unread() for the check
    // below.
    tw.collect_for(milliseconds(1000));
    auto after = process_cost(tw.pid());
    ASSERT_TRUE(after);
    // The counters add up over the life of the process, so only differences count. Waking every 10
    // ms would make about 100 switches in the second and break the limit of 50.
    EXPECT_LT(after->context_switches - before->context_switches, 50);
    EXPECT_LT(after->cpu_ticks - before->cpu_ticks, 20);
    EXPECT_EQ(tw.unread(), "") << "twik printed something while idle";

    if (GetParam().state == IdleState::SessionCurrent) {
        ASSERT_TRUE(back_to_prompt());
    }
    ASSERT_TRUE(type(std::string("Z") + kEnter));
    EXPECT_TRUE(tw.expect_next(kVersionAfterZ));
}

INSTANTIATE_TEST_SUITE_P(States, Idle,
                         ::testing::Values(IdleCase{"no_session", IdleState::NoSession},
                                           IdleCase{"session_current", IdleState::SessionCurrent},
                                           IdleCase{"session_behind_prompt",
                                                    IdleState::SessionBehindPrompt}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
