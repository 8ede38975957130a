// twik against things going wrong: session programs that end at once, are
// killed, close their terminal, ignore hang-ups, stop reading, flood the
// screen or write arbitrary bytes; signals and hang-ups of the user's
// terminal at awkward moments; end of input on the keyboard. Wherever twik
// goes on it must leave no zombie and no descriptor behind and answer at the
// prompt; wherever it ends it must restore the terminal and leave nothing
// running.
#include "fault_support.h"

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

using namespace twik_fault;

namespace
{

// The stand-in telnet. Its port ($2) picks how it behaves; rN starts port
// 200N. Those that greet first switch their terminal to raw mode, so that
// bytes pass both ways unchanged, and greet with "fake telnet localhost PORT".
//   2000  records what it receives in DIR/rx.2000
//   2001  ends at once
//   2002  closes its terminal (descriptors 0, 1 and 2) and keeps running
//   2003  ignores SIGHUP, records
//   2004  ignores SIGHUP and leaves a helper process running, records
//   2005  never reads its input
//   2006  floods the screen (about 17 MB, or 170 MB when DIR/long.2006
//         exists) once DIR/go.2006 exists, until DIR/stop.2006 exists; then
//         FLOOD-END, and it stays silent
//   2007  writes NUL bytes, invalid UTF-8 and escape sequences, records
//   2008  takes two seconds before it becomes a recorder
//   2009  floods the screen for ever
constexpr std::string_view kStandIns = R"(port=$2
case $port in
2001) exit 3 ;;
2003|2004) trap '' HUP ;;
2008) echo "starting $port"; sleep 2 ;;
esac
if [ "$port" = 2004 ]; then
    sleep 1000000 &
    echo $! > "DIR/helper.$port"
fi
stty raw -echo
echo "fake telnet $*"
case $port in
2002) exec sleep 1000000 <&- >&- 2>&- ;;
2005) exec sleep 1000000 ;;
2006)
    while [ ! -e "DIR/go.$port" ]; do sleep 0.01; done
    block="flood $port abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz0123456789"
    i=0
    while [ $i -lt 10 ]; do
        block="$block
$block"
        i=$((i + 1))
    done
    touch "DIR/flooding.$port"
    n=0
    limit=200
    [ -e "DIR/long.$port" ] && limit=2000
    while [ $n -lt $limit ] && [ ! -e "DIR/stop.$port" ]; do
        printf '%s\n' "$block"
        n=$((n + 1))
    done
    echo FLOOD-END
    exec cat > /dev/null ;;
2007) printf 'B<\000\001\177\200\377\300\257\355\240\200\033[2J\033[31mred\033[0m\033]0;title\007\233A\r\n\n\rend>' ;;
2009) exec yes "flood $port" ;;
esac
exec cat >> "DIR/rx.$port"
)";

// What 2007 writes, and the keys the byte test types into it.
constexpr char kOddBytesText[] =
    "B<\0\x01\x7f\x80\xff\xc0\xaf\xed\xa0\x80\x1b[2J\x1b[31mred\x1b[0m\x1b]0;title\x07\x9b"
    "A\r\n\n\rend>";
const std::string kOddBytes(kOddBytesText, sizeof kOddBytesText - 1);
constexpr char kOddKeysText[] = "\0\xff\xc3\x28\x1b[A\x1bOP\xe2\x82\xac#";
const std::string kOddKeys(kOddKeysText, sizeof kOddKeysText - 1);

std::string greeting(int port)
{
    return "fake telnet localhost " + std::to_string(port) + "\n";
}

std::string ctrl(char c)
{
    return std::string(1, c);
}

// Lines as a user types them into a router console.
std::string ordinary_typing()
{
    std::string keys;
    for (int i = 0; i < 24; i++)
        keys += "interface GigabitEthernet0/" + std::to_string(i) + " description uplink\r";
    return keys;
}

enum class Moment {
    PromptWithSessions,   // two sessions behind the prompt, one ignoring SIGHUP
    JustAfterStartLine,   // Enter of "r0" typed, no waiting
    ProgramStillStarting, // the session's program takes its time
    Flooding,             // the current session floods the screen
    KeyboardHeld,         // keys wait for a session that never reads
    JustAfterCtrlP,       // twik is already ending
    OutputStopped,        // the user pressed Ctrl+S: the screen takes nothing
    BrokenSessionCurrent, // the current session's program closed its terminal
};

const char *moment_name(Moment m)
{
    switch (m) {
    case Moment::PromptWithSessions:
        return "prompt_with_sessions";
    case Moment::JustAfterStartLine:
        return "just_after_start_line";
    case Moment::ProgramStillStarting:
        return "program_still_starting";
    case Moment::Flooding:
        return "flooding";
    case Moment::KeyboardHeld:
        return "keyboard_held";
    case Moment::JustAfterCtrlP:
        return "just_after_ctrl_p";
    case Moment::OutputStopped:
        return "output_stopped";
    case Moment::BrokenSessionCurrent:
        return "broken_session_current";
    }
    return "unknown";
}

void PrintTo(Moment m, std::ostream *os)
{
    *os << moment_name(m);
}

class Fault : public FaultTest
{
  protected:
    void SetUp() override
    {
        FaultTest::SetUp();
        use_telnet(kStandIns);
    }

    void touch(const std::string &name)
    {
        dir.write(name, "");
    }

    bool exists(const std::string &name) const
    {
        return access(dir.file(name).c_str(), F_OK) == 0;
    }

    // Where the next unread output byte is in output().
    size_t read_position()
    {
        return tw.output().size() - tw.unread().size();
    }

    // At the prompt with an empty line: waits until everything twik wrote
    // before has arrived (the answer to "Z" comes after it) and moves the
    // cursor behind it.
    void sync_screen()
    {
        size_t from = read_position();
        ASSERT_TRUE(type(std::string("Z") + kEnter));
        ASSERT_TRUE(wait_for_text(tw, kVersionAfterZ, &from));
        tw.skip_unread();
    }

    // Offers more keys than a session that never reads can hold; twik takes
    // them until its queue for the session is full and then leaves the rest
    // waiting on the terminal. Gives up offering after two seconds.
    void offer_keys(const std::string &keys)
    {
        (void)tw.send(keys, milliseconds(2000));
    }

    // Brings twik to the moment; with endless, the flooder that never stops.
    void reach(Moment m, bool endless)
    {
        switch (m) {
        case Moment::PromptWithSessions:
            ASSERT_TRUE(open_session("r0", 2000));
            ASSERT_TRUE(back_to_prompt());
            ASSERT_TRUE(open_session("r3", 2003));
            ASSERT_TRUE(back_to_prompt());
            break;
        case Moment::JustAfterStartLine:
            ASSERT_TRUE(type(std::string("r0") + kEnter));
            break;
        case Moment::ProgramStillStarting:
            ASSERT_TRUE(type(std::string("r8") + kEnter));
            ASSERT_TRUE(tw.expect("starting 2008"));
            break;
        case Moment::Flooding: {
            if (endless) {
                ASSERT_TRUE(open_session("r9", 2009));
            } else {
                touch("go.2006");
                ASSERT_TRUE(open_session("r6", 2006));
            }
            size_t from = read_position();
            ASSERT_TRUE(wait_for_text(tw, endless ? "flood 2009\n" : "flood 2006", &from));
            break;
        }
        case Moment::KeyboardHeld:
            ASSERT_TRUE(open_session("r5", 2005));
            offer_keys(std::string(512 * 1024, 'k'));
            break;
        case Moment::JustAfterCtrlP:
            ASSERT_TRUE(open_session("r0", 2000));
            ASSERT_TRUE(type(ctrl(kCtrlP)));
            break;
        case Moment::OutputStopped:
            ASSERT_TRUE(open_session("r0", 2000));
            // Ctrl+S (the terminal's IXON stays on): nothing reaches the
            // screen until Ctrl+Q. Keys still reach the session, and the
            // prompt of Ctrl+X waits in twik for the screen.
            ASSERT_TRUE(type("\x13x"));
            ASSERT_TRUE(wait_file_content(rx(2000), "x")) << "keys wait for the stopped screen";
            ASSERT_TRUE(type(ctrl(kCtrlX)));
            break;
        case Moment::BrokenSessionCurrent:
            ASSERT_TRUE(open_session("r2", 2002));
            break;
        }
    }

    // Idle twik costs next to nothing: no spinning on a broken session.
    void expect_idle_for_a_second()
    {
        auto before = process_cost(tw.pid());
        ASSERT_TRUE(before);
        tw.collect_for(milliseconds(1000));
        auto after = process_cost(tw.pid());
        ASSERT_TRUE(after);
        EXPECT_LT(after->context_switches - before->context_switches, 50);
        EXPECT_LT(after->cpu_ticks - before->cpu_ticks, 20);
    }
};

// --- sessions that end ---

enum class End { ByItself, KilledFromOutside, KillCommand };

struct EndingCase {
    const char *name;
    int port;
    End how;
    bool behind_prompt; // Ctrl+X before the session ends
};

void PrintTo(const EndingCase &c, std::ostream *os)
{
    *os << c.name;
}

class SessionEnds : public Fault, public ::testing::WithParamInterface<EndingCase>
{
};

// However a session ends, twik collects it, closes its master, forgets it,
// and goes on as before.
TEST_P(SessionEnds, SlotFreedNothingLeftConsoleAnswers)
{
    const EndingCase &c = GetParam();
    ASSERT_TRUE(start());
    std::string word = "r" + std::to_string(c.port - 2000);
    if (c.how == End::ByItself) {
        ASSERT_TRUE(type(word + " x" + kEnter));
        ASSERT_TRUE(tw.expect_next(word + " x\n"));
    } else {
        ASSERT_TRUE(open_session(word + " x", c.port));
    }
    std::vector<pid_t> tree = twik_tree();
    if (c.behind_prompt) {
        ASSERT_TRUE(back_to_prompt());
    }
    switch (c.how) {
    case End::ByItself:
        break;
    case End::KilledFromOutside: {
        auto p = only_session_pid();
        ASSERT_TRUE(p);
        ASSERT_EQ(kill(*p, SIGKILL), 0);
        break;
    }
    case End::KillCommand:
        ASSERT_TRUE(type(std::string("kill 0") + kEnter));
        ASSERT_TRUE(tw.expect_next("kill 0\nsession 0 was killed" + kPrompt));
        break;
    }
    EXPECT_TRUE(wait_sessions(0));
    EXPECT_TRUE(descriptors_back());
    EXPECT_TRUE(nothing_left_running(tree, {tw.pid()}));
    // Back in command mode, with a line that says so (the current session,
    // shown or behind the prompt); a kill's own text says it alone.
    if (c.how != End::KillCommand) {
        ASSERT_TRUE(tw.expect("\n\rsession 0 (" + word + " x) ended" + kPrompt));
    }
    ASSERT_TRUE(show_lists(""));
    ASSERT_TRUE(open_session("r0 next", 2000));
    ASSERT_TRUE(back_to_prompt());
    ASSERT_TRUE(show_lists(show_row(0, "r0", "next")));
    EXPECT_TRUE(descriptors_back(1));
    quit_and_check();
}

INSTANTIATE_TEST_SUITE_P(
    Programs, SessionEnds,
    ::testing::Values(
        EndingCase{"exits_at_once", 2001, End::ByItself, false},
        EndingCase{"killed_from_outside_while_current", 2000, End::KilledFromOutside, false},
        EndingCase{"killed_from_outside_behind_prompt", 2000, End::KilledFromOutside, true},
        EndingCase{"closed_terminal_killed_from_outside", 2002, End::KilledFromOutside, false},
        EndingCase{"closed_terminal_killed_by_command", 2002, End::KillCommand, true},
        EndingCase{"ignores_hangup_killed_by_command", 2003, End::KillCommand, true},
        EndingCase{"never_reads_killed_by_command", 2005, End::KillCommand, true}),
    [](const auto &info) { return std::string(info.param.name); });

// --- sessions that run on, broken ---

struct BrokenCase {
    const char *name;
    int port;
    bool records; // the stand-in records what it receives
};

void PrintTo(const BrokenCase &c, std::ostream *os)
{
    *os << c.name;
}

class BrokenSession : public Fault, public ::testing::WithParamInterface<BrokenCase>
{
};

// Ordinary typing into a session that cannot or does not take it: the keys
// do not block the console, Ctrl+X and Ctrl+P still work, and twik does not
// spin on the session while it waits.
TEST_P(BrokenSession, TypingDoesNotFreezeTheConsole)
{
    const BrokenCase &c = GetParam();
    ASSERT_TRUE(start());
    std::string word = "r" + std::to_string(c.port - 2000);
    ASSERT_TRUE(open_session(word + " broken", c.port));
    ASSERT_TRUE(type(ordinary_typing()));
    ASSERT_TRUE(back_to_prompt());
    expect_idle_for_a_second();
    EXPECT_EQ(tw.unread(), "");
    ASSERT_TRUE(show_lists(show_row(0, word, "broken")));
    EXPECT_TRUE(descriptors_back(1));

    // Back into it (the current session: its last line again), more keys.
    ASSERT_TRUE(type(std::string("0") + kEnter));
    ASSERT_TRUE(tw.expect_next("0\n" + greeting(c.port)));
    ASSERT_TRUE(type(std::string("end") + kEnter));
    ASSERT_TRUE(back_to_prompt());
    if (c.records) {
        std::string sent = ordinary_typing() + "end\r";
        std::string got;
        for (char k : sent)
            got += k == '\r' ? std::string("\r\n") : std::string(1, k);
        EXPECT_TRUE(wait_file_content(rx(c.port), got));
    }
    ASSERT_TRUE(type(std::string("0") + kEnter));
    ASSERT_TRUE(tw.expect_next("0\n" + greeting(c.port)));
    quit_and_check();
}

INSTANTIATE_TEST_SUITE_P(Programs, BrokenSession,
                         ::testing::Values(BrokenCase{"closed_its_terminal", 2002, false},
                                           BrokenCase{"ignores_hangup", 2003, true},
                                           BrokenCase{"never_reads", 2005, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// A session that has stopped reading while far more keys come for it than
// twik and its terminal can hold (a megabyte): once it has taken nothing for
// a few seconds, the keyboard is read again. Keys it cannot take are refused
// with a bell; Ctrl+X, the commands, switching and Ctrl+P all work, and the
// queue waiting for it costs nothing.
TEST_F(Fault, SessionThatStopsReadingDoesNotHoldTheKeyboard)
{
    ASSERT_TRUE(start());
    ASSERT_TRUE(open_session("r5 stuck", 2005));
    ASSERT_TRUE(tw.send(std::string(1024 * 1024, 'k'), milliseconds(120000)));
    ASSERT_TRUE(type(ctrl(kCtrlX)));
    ASSERT_TRUE(tw.expect(kPrompt, milliseconds(30000)));
    EXPECT_NE(tw.raw_output().find('\a'), std::string::npos) << "no bell for the refused keys";
    expect_idle_for_a_second();
    EXPECT_EQ(tw.unread(), "");
    ASSERT_TRUE(show_lists(show_row(0, "r5", "stuck")));

    ASSERT_TRUE(type(std::string("0") + kEnter));
    ASSERT_TRUE(tw.expect_next("0\n" + greeting(2005)));
    ASSERT_TRUE(type("x"));
    EXPECT_TRUE(tw.expect_next("\a")) << "a key the stuck session cannot take rings the bell";
    quit_and_check();
}

// A session's program that leaves a helper process which ignores SIGHUP:
// whichever way the session ends, the helper must not run on.
enum class HelperEnd { KillCommand, CtrlP, TerminalHangup };

void PrintTo(HelperEnd e, std::ostream *os)
{
    *os << (e == HelperEnd::KillCommand ? "kill_command"
            : e == HelperEnd::CtrlP     ? "ctrl_p"
                                        : "terminal_hangup");
}

class SessionHelper : public Fault, public ::testing::WithParamInterface<HelperEnd>
{
};

TEST_P(SessionHelper, DoesNotOutliveItsSession)
{
    ASSERT_TRUE(start());
    ASSERT_TRUE(open_session("r4 helper", 2004));
    ASSERT_TRUE(wait_until([&] { return exists("helper.2004"); }));
    std::vector<pid_t> tree = twik_tree();
    ASSERT_EQ(tree.size(), 2u) << "the session and its helper";
    switch (GetParam()) {
    case HelperEnd::KillCommand:
        ASSERT_TRUE(back_to_prompt());
        ASSERT_TRUE(type(std::string("kill 0") + kEnter));
        ASSERT_TRUE(tw.expect_next("kill 0\nsession 0 was killed" + kPrompt));
        EXPECT_TRUE(wait_sessions(0));
        EXPECT_TRUE(nothing_left_running(tree, {tw.pid()}));
        quit_and_check();
        break;
    case HelperEnd::CtrlP:
        ASSERT_TRUE(type(ctrl(kCtrlP)));
        check_ended(tree);
        break;
    case HelperEnd::TerminalHangup:
        tw.hangup();
        check_ended(tree, false);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, SessionHelper,
                         ::testing::Values(HelperEnd::KillCommand, HelperEnd::CtrlP,
                                           HelperEnd::TerminalHangup),
                         [](const auto &info) {
                             switch (info.param) {
                             case HelperEnd::KillCommand:
                                 return "kill_command";
                             case HelperEnd::CtrlP:
                                 return "ctrl_p";
                             case HelperEnd::TerminalHangup:
                                 return "terminal_hangup";
                             }
                             return "unknown";
                         });

// --- output ---

// Bytes pass through unchanged both ways: NUL, invalid UTF-8, C1 controls
// and escape sequences. The session's own terminal has already done its
// output processing, so the user's terminal adds nothing (no carriage
// return before a line feed) to what the session wrote; twik's own texts,
// such as the echo of the start line, still get it.
TEST_F(Fault, OddBytesPassThroughUnchanged)
{
    ASSERT_TRUE(start());
    ASSERT_TRUE(type(std::string("r7") + kEnter));
    const std::string screen = "r7\r\n" + greeting(2007) + kOddBytes;
    EXPECT_TRUE(wait_until([&] {
        tw.collect_now();
        return tw.raw_output().find(screen) != std::string::npos;
    })) << "expected on the screen: \""
        << escape(screen) << "\"\nthe screen got: \"" << escape(tw.raw_output()) << "\"";
    tw.skip_unread();
    ASSERT_TRUE(type(kOddKeys));
    EXPECT_TRUE(wait_file_content(rx(2007), kOddKeys));
    ASSERT_TRUE(back_to_prompt());
    ASSERT_TRUE(show_lists(show_row(0, "r7", "")));
    quit_and_check();
}

// A session that writes faster than the screen takes it must not keep twik
// from its keys: Ctrl+X and the commands are answered while it floods (long
// before its 17 MB are through), and what the commands print is not torn.
TEST_F(Fault, FloodingCurrentSessionLeavesTheConsoleResponsive)
{
    ASSERT_TRUE(start());
    // Long enough (about 170 MB, until stop.2006) that a fast machine cannot
    // show all of it before the commands below are typed.
    touch("long.2006");
    touch("go.2006");
    ASSERT_TRUE(open_session("r6 flood", 2006));
    const size_t flood_start = read_position();
    size_t from = flood_start;
    auto before_the_end = [&](size_t pos) {
        size_t end = tw.output().find("FLOOD-END", flood_start);
        return end == std::string::npos || pos < end;
    };

    ASSERT_TRUE(type(ctrl(kCtrlX)));
    ASSERT_TRUE(wait_for_text(tw, kPrompt, &from));
    EXPECT_TRUE(before_the_end(from)) << "Ctrl+X was answered only after the flood was over";
    ASSERT_TRUE(type(std::string("show") + kEnter));
    ASSERT_TRUE(wait_for_text(tw, kShowHeading + show_row(0, "r6", "flood") + kPrompt, &from));
    EXPECT_TRUE(before_the_end(from)) << "show was answered only after the flood was over";
    ASSERT_TRUE(type(std::string("0") + kEnter));
    ASSERT_TRUE(type(ctrl(kCtrlX)));
    from += kPrompt.size();
    ASSERT_TRUE(wait_for_text(tw, kPrompt, &from));
    EXPECT_TRUE(before_the_end(from)) << "Ctrl+X was answered only after the flood was over";

    touch("stop.2006");
    ASSERT_TRUE(wait_for_text(tw, "FLOOD-END\n", &from, milliseconds(30000)));
    sync_screen();
    ASSERT_TRUE(show_lists(show_row(0, "r6", "flood")));
    EXPECT_TRUE(descriptors_back(1));
    EXPECT_TRUE(wait_sessions(1));
    quit_and_check();
}

// A session flooding while another one is current is read all along: it
// never waits on twik, nothing of it reaches the screen, twik is idle again
// once it is quiet, and switching back shows what was kept of it: a line that
// says how much was not, then its newest whole lines, up to its last words.
TEST_F(Fault, FloodingSessionInTheBackground)
{
    ASSERT_TRUE(start());
    ASSERT_TRUE(open_session("r6 flood", 2006));
    ASSERT_TRUE(back_to_prompt());
    ASSERT_TRUE(open_session("r0 rec", 2000));
    ASSERT_TRUE(back_to_prompt());
    auto kids = children_of(tw.pid());
    ASSERT_EQ(kids.size(), 2u);
    pid_t flooder = kids[0]; // the older one
    touch("go.2006");
    // All of its 17 MB written: its shell has gone on to cat.
    const std::string comm = "/proc/" + std::to_string(flooder) + "/comm";
    ASSERT_TRUE(wait_until([&] { return read_file(comm) == "cat\n"; }, milliseconds(120000)))
        << "the hidden flooder still waits to write";
    ASSERT_TRUE(show_lists(show_row(0, "r6", "flood") + show_row(1, "r0", "rec")));
    expect_idle_for_a_second();
    EXPECT_EQ(tw.unread(), "") << "output of a session that is not current reached the screen";

    ASSERT_TRUE(type(std::string("0") + kEnter));
    size_t from = read_position();
    ASSERT_TRUE(wait_for_text(tw, "FLOOD-END\n", &from));
    const std::string shown = tw.output().substr(read_position());
    const std::string notice_end = " MB of earlier output not kept]";
    size_t notice = shown.find("[r6 flood: ");
    size_t notice_stop = shown.find(notice_end);
    ASSERT_NE(notice, std::string::npos) << escape(shown.substr(0, 200));
    ASSERT_NE(notice_stop, std::string::npos) << escape(shown.substr(0, 200));
    size_t tail = shown.find('\n', notice_stop) + 1;
    const std::string line =
        "flood 2006 abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz0123456789\n";
    size_t lines = 0, pos = tail;
    while (shown.compare(pos, line.size(), line) == 0) {
        pos += line.size();
        lines++;
    }
    EXPECT_EQ(shown.substr(pos), "FLOOD-END\n") << "the kept output is not whole lines";
    // The newest 512 KiB, less what it took to cut at a line end.
    size_t kept = pos - tail + sizeof "FLOOD-END";
    EXPECT_LE(kept, 512u * 1024);
    EXPECT_GT(kept, 512u * 1024 - line.size());
    ASSERT_TRUE(type(ctrl(kCtrlX)));
    from = read_position();
    ASSERT_TRUE(wait_for_text(tw, kPrompt, &from));
    // To the recorder; the quiet flooder stays off the screen.
    ASSERT_TRUE(type(std::string("1") + kEnter + "hi"));
    EXPECT_TRUE(wait_until([&] {
        tw.collect_now();
        return read_file(rx(2000)) == "hi";
    })) << "the recorder got \""
        << escape(read_file(rx(2000))) << "\"";
    ASSERT_TRUE(type(ctrl(kCtrlX)));
    from += kPrompt.size();
    ASSERT_TRUE(wait_for_text(tw, kPrompt, &from));
    sync_screen();
    ASSERT_TRUE(show_lists(show_row(0, "r6", "flood") + show_row(1, "r0", "rec")));
    EXPECT_TRUE(descriptors_back(2));
    quit_and_check();
}

// --- signals ---

struct SignalCase {
    Moment moment;
    std::vector<int> signals;
};

std::string signals_name(const std::vector<int> &sigs)
{
    if (sigs.size() > 1)
        return "burst";
    switch (sigs[0]) {
    case SIGINT:
        return "sigint";
    case SIGTERM:
        return "sigterm";
    case SIGHUP:
        return "sighup";
    }
    return "signal" + std::to_string(sigs[0]);
}

class Signals : public Fault,
                public ::testing::WithParamInterface<std::tuple<Moment, std::vector<int>>>
{
};

// SIGINT, SIGTERM and SIGHUP (or all three at once) end twik whatever it is
// doing: status 1, terminal restored, every session gone.
TEST_P(Signals, EndTwikCleanlyAtAnyMoment)
{
    auto [moment, sigs] = GetParam();
    ASSERT_TRUE(start());
    reach(moment, false);
    if (HasFatalFailure())
        return;
    std::vector<pid_t> tree = twik_tree();
    for (int s : sigs)
        ASSERT_EQ(kill(tw.pid(), s), 0);
    if (moment == Moment::Flooding) {
        // Whether twik ends while the screen is still behind the flood.
        read_slowly_until(tw, [&] { return process_state(tw.pid()) == 'Z'; });
    }
    check_ended(tree);
    if (moment == Moment::Flooding) {
        EXPECT_EQ(tw.output().find("FLOOD-END"), std::string::npos)
            << "twik ended only after the flood was over";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Moments, Signals,
    ::testing::Combine(::testing::Values(Moment::PromptWithSessions, Moment::JustAfterStartLine,
                                         Moment::ProgramStillStarting, Moment::Flooding,
                                         Moment::KeyboardHeld, Moment::JustAfterCtrlP,
                                         Moment::OutputStopped, Moment::BrokenSessionCurrent),
                       ::testing::Values(std::vector<int>{SIGINT}, std::vector<int>{SIGTERM},
                                         std::vector<int>{SIGHUP},
                                         std::vector<int>{SIGINT, SIGTERM, SIGHUP})),
    [](const auto &info) {
        return std::string(moment_name(std::get<0>(info.param))) + "_" +
               signals_name(std::get<1>(info.param));
    });

// --- the user's terminal goes away ---

class Hangup : public Fault, public ::testing::WithParamInterface<Moment>
{
};

// The harness closes the terminal's master: twik ends with status 1 and
// takes every session with it. (Its settings cannot be read any more.)
TEST_P(Hangup, EndsTwikAndEverySession)
{
    ASSERT_TRUE(start());
    reach(GetParam(), true);
    if (HasFatalFailure())
        return;
    std::vector<pid_t> tree = twik_tree();
    tw.hangup();
    check_ended(tree, false);
}

INSTANTIATE_TEST_SUITE_P(Moments, Hangup,
                         ::testing::Values(Moment::PromptWithSessions, Moment::JustAfterStartLine,
                                           Moment::ProgramStillStarting, Moment::Flooding,
                                           Moment::KeyboardHeld, Moment::OutputStopped,
                                           Moment::BrokenSessionCurrent),
                         [](const auto &info) { return std::string(moment_name(info.param)); });

// --- end of input ---

// On a raw keyboard Ctrl+D is an ordinary key, not the end of input: at the
// prompt it is the editor's (it deletes the character at the cursor, and
// nothing on an empty line), in a session it is sent on. The end of input of
// a terminal is its hang-up (see Hangup).
TEST_F(Fault, CtrlDIsAnOrdinaryKey)
{
    ASSERT_TRUE(start());
    ASSERT_TRUE(type("\x04"));
    ASSERT_TRUE(show_lists(""));
    ASSERT_TRUE(open_session("r0", 2000));
    ASSERT_TRUE(type("\x04#"));
    EXPECT_TRUE(wait_file_content(rx(2000), "\x04#"));
    ASSERT_TRUE(back_to_prompt());
    ASSERT_TRUE(show_lists(show_row(0, "r0", "")));
    quit_and_check();
}

// Someone puts the user's terminal back into line mode behind twik's back
// (stty icanon on the same terminal) and Ctrl+D then makes twik's read
// answer 0, end of input: twik ends as on a hang-up and puts back the
// settings it found at its start.
TEST_F(Fault, EndOfInputOnTheKeyboardEndsTwik)
{
    ASSERT_TRUE(start());
    ASSERT_TRUE(open_session("r0", 2000));
    ASSERT_TRUE(back_to_prompt());
    int fd = open(tw.slave_name().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    t.c_lflag |= ICANON;
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    close(fd);
    std::vector<pid_t> tree = twik_tree();
    ASSERT_TRUE(type("\x04"));
    check_ended(tree);
}

} // namespace
