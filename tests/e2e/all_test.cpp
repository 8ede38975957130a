// "all": the keyboard goes to several sessions at once. Every session of the
// set gets every key, whole and in order, at its own pace; one that takes
// nothing stops receiving without holding back the others; the screen shows
// one session while the others' output is kept for their return.
#include "twik_fixture.h"

#include <algorithm>
#include <string>
#include <vector>

using namespace twik_e2e;

namespace
{

// Stand-in telnet for these tests. Every port records what it takes in
// DIR/rx.PORT, answers a line "say WORDS" with a line "PORT says: WORDS",
// and ends after the line "quit PORT" (its CR LF recorded). Port 2002 is a console that has
// stopped reading: it greets and then takes nothing until DIR/go.2002
// exists; from then on it only records.
constexpr std::string_view kConsoles = R"(stty raw -echo
echo "fake telnet $*"
if [ "$2" = 2002 ]; then
    while [ ! -e "DIR/go.$2" ]; do sleep 0.05; done
    exec cat >> "DIR/rx.$2"
fi
exec python3 -c '
import os, sys
rx = open(sys.argv[1], "ab", buffering=0)
port = sys.argv[2].encode()
line = bytearray()
quit = False
while True:
    data = os.read(0, 65536)
    if not data:
        break
    rx.write(data)
    for c in data:
        if c == 13:
            if line.startswith(b"say "):
                os.write(1, b"\r\n" + port + b" says: " + bytes(line[4:]) + b"\r\n")
            quit = line == b"quit " + port
            line = bytearray()
        elif c == 10 and quit:
            sys.exit(0)
        elif c != 10:
            line.append(c)
' "DIR/rx.$2" "$2"
)";

// At least bytes of configuration as a terminal pastes it: lines end in a
// carriage return, and each is numbered, so that a line lost or repeated
// shows in a comparison.
std::string config_paste(size_t bytes)
{
    std::string s;
    for (int i = 0; s.size() < bytes; i++) {
        s += "interface FastEthernet0/" + std::to_string(i) + "\r";
        s += " description uplink " + std::to_string(i) + " to the core switch\r";
        s += " ip address 10." + std::to_string(i % 250) + "." + std::to_string(i / 250) +
             ".1 255.255.255.0\r";
    }
    return s;
}

std::string notice(const std::string &sessions)
{
    return "\nall: keys go to " + sessions + "; Ctrl+x ends it\n";
}

class All : public TwikTest
{
  protected:
    void SetUp() override
    {
        TwikTest::SetUp();
        use_telnet(kConsoles);
    }

    // Starts twik and one session per port, in slots 0, 1, ...; each is left
    // behind the prompt, and the last one started is the current one.
    ::testing::AssertionResult start_sessions(const std::vector<int> &ports)
    {
        if (auto r = start_twik(); !r)
            return r;
        for (int port : ports) {
            if (auto r = open_session("r" + std::to_string(port - 2000), port); !r)
                return r;
            if (auto r = back_to_prompt(); !r)
                return r;
        }
        return wait_sessions(ports.size());
    }

    // Waits until the screen, from offset from on, has shown text.
    ::testing::AssertionResult screen_shows(const std::string &text, size_t from,
                                            milliseconds timeout = kTimeout)
    {
        if (wait_until(
                [&] {
                    tw.collect_now();
                    return tw.output().find(text, from) != std::string::npos;
                },
                timeout))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "the screen did not show \"" << escape(text) << "\"; after offset " << from
               << " it showed \"" << escape(tw.output().substr(from)) << "\"";
    }

    // Switches to slot at the prompt, types a marker line and waits until the
    // session has received exactly before followed by the marker: shows that
    // nothing else reached it before.
    ::testing::AssertionResult received_before_marker(int slot, int port, const std::string &before)
    {
        if (auto r = type(std::to_string(slot) + kEnter); !r)
            return r;
        if (auto r = type("mark\r"); !r)
            return r;
        auto r = wait_file_content(rx(port), before + "mark\r\n");
        if (!r)
            return r << " (session " << slot << ", port " << port << ")";
        return to_prompt();
    }
};

// Paste sizes for the session that stopped reading: one its queue holds (the
// keyboard goes on, and it stops receiving three seconds later), and one that
// fills its queue (the keyboard waits on it until it stops receiving, and
// Ctrl+X typed behind the paste is taken then).
struct StuckCase {
    const char *name;
    size_t paste_bytes;
    bool fills_queue;
};

void PrintTo(const StuckCase &c, std::ostream *os)
{
    *os << c.name;
}

class AllWithAStuckSession : public All, public ::testing::WithParamInterface<StuckCase>
{
};

// r1 and r3 read; r2 (slot 1) takes nothing. A typed line and a big paste
// reach r1 and r3 whole; r2 stops receiving, with a bell, and the prompt
// after Ctrl+X says so. r3, current, is shown; r1's answers are kept for its
// return. What r2 got before it stopped arrives in order once it reads again,
// and nothing typed after it stopped.
TEST_P(AllWithAStuckSession, OthersGetEveryKeyAndThePromptNamesIt)
{
    const StuckCase &c = GetParam();
    ASSERT_TRUE(start_sessions({2001, 2002, 2003}));
    ASSERT_TRUE(type(std::string("all") + kEnter));
    ASSERT_TRUE(tw.expect_next("all" + notice("sessions 0 1 2")));
    const size_t in_all = tw.output().size();

    const std::string paste = config_paste(c.paste_bytes);
    const std::string first = "say hello\r" + paste;
    const std::string last = "say again\r";
    ASSERT_TRUE(type("say hello\r"));
    ASSERT_TRUE(screen_shows("2003 says: hello", in_all));
    if (c.fills_queue) {
        // All of it at once, Ctrl+X right behind.
        ASSERT_TRUE(tw.send(paste + last + kCtrlX, milliseconds(60000)));
    } else {
        ASSERT_TRUE(tw.send(paste, milliseconds(60000)));
        ASSERT_TRUE(tw.expect("\a", milliseconds(30000))); // r2 stopped receiving
        ASSERT_TRUE(type(last + kCtrlX));
    }
    ASSERT_TRUE(
        tw.expect("\n\rall: session 1 took nothing for 3 seconds and stopped receiving" + kPrompt,
                  milliseconds(30000)));

    const std::string want = as_received(first + last);
    EXPECT_TRUE(wait_file_content(rx(2001), want, milliseconds(60000)));
    EXPECT_TRUE(wait_file_content(rx(2003), want, milliseconds(60000)));
    EXPECT_TRUE(screen_shows("2003 says: again", in_all));
    // The bell rang in both cases (before the prompt, in the second).
    EXPECT_NE(tw.output().find('\a', in_all), std::string::npos);
    // r1's answers did not reach the screen; switching to it shows them.
    tw.collect_now();
    EXPECT_EQ(tw.output().find("2001 says"), std::string::npos) << escape(tw.output());
    tw.skip_unread();
    ASSERT_TRUE(type(std::string("0") + kEnter));
    EXPECT_TRUE(tw.expect("2001 says: hello"));
    EXPECT_TRUE(tw.expect("2001 says: again"));
    ASSERT_TRUE(to_prompt());

    // r2 reads again: what it got is the start of what was typed, in order,
    // without the line typed after it stopped receiving.
    dir.write("go.2002", "");
    ASSERT_TRUE(type(std::string("1") + kEnter));
    ASSERT_TRUE(type("mark\r"));
    std::string got;
    ASSERT_TRUE(wait_until(
        [&] {
            got = read_file(rx(2002));
            return got.size() >= 6 && got.compare(got.size() - 6, 6, "mark\r\n") == 0;
        },
        milliseconds(60000)))
        << got.size() << " bytes, ending \""
        << escape(got.substr(got.size() - std::min<size_t>(got.size(), 80))) << "\"";
    got.resize(got.size() - 6);
    const std::string typed_before = as_received(first);
    EXPECT_FALSE(got.empty());
    EXPECT_EQ(typed_before.compare(0, got.size(), got), 0)
        << "r2 got " << got.size() << " bytes that are not the start of what was typed";
    if (c.fills_queue) {
        // The keyboard went on without it: it missed the end of the paste.
        EXPECT_LT(got.size(), typed_before.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Pastes, AllWithAStuckSession,
                         ::testing::Values(StuckCase{"paste_of_100_kb", 100 * 1024, false},
                                           StuckCase{"paste_bigger_than_its_queue", 400 * 1024,
                                                     true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Which sessions get the keys, which one is shown and becomes the current
// one, for the command line typed.
struct SetCase {
    const char *name;
    std::string line;
    std::string sessions; // in the notice
    unsigned receivers;   // bit i: slot i
    int shown;
};

void PrintTo(const SetCase &c, std::ostream *os)
{
    *os << c.name;
}

class AllInto : public All, public ::testing::WithParamInterface<SetCase>
{
};

// Slots 0, 1, 2 run r1, r3, r4; r4 is current. Ctrl+C is dropped and Ctrl+Z
// types "end" into each receiver; the shown session's answer is on the screen
// and nothing of the others'. After Ctrl+X the shown one is current (Ctrl+Z
// at the prompt types into it); switching to a hidden receiver shows its kept
// answer; sessions outside the set got nothing.
TEST_P(AllInto, KeysReachTheSetOnly)
{
    const SetCase &c = GetParam();
    const int ports[] = {2001, 2003, 2004};
    ASSERT_TRUE(start_sessions({2001, 2003, 2004}));
    ASSERT_TRUE(type(c.line + kEnter));
    ASSERT_TRUE(tw.expect_next(c.line + notice(c.sessions)));

    ASSERT_TRUE(type(std::string("say a") + kCtrlC + "b" + kCtrlZ + kEnter));
    ASSERT_TRUE(tw.expect(std::to_string(ports[c.shown]) + " says: abend"));
    for (int i = 0; i < 3; i++) {
        if ((c.receivers >> i) & 1U) {
            EXPECT_TRUE(wait_file_content(rx(ports[i]), "say abend\r\n")) << "slot " << i;
        }
    }
    ASSERT_TRUE(to_prompt());
    // Nothing of the others on the screen: the hidden receivers' answers are kept.
    for (int i = 0; i < 3; i++) {
        if (i != c.shown) {
            EXPECT_EQ(tw.output().find(std::to_string(ports[i]) + " says"), std::string::npos)
                << escape(tw.output());
        }
    }
    ASSERT_TRUE(type(std::string(1, kCtrlZ)));

    for (int i = 0; i < 3; i++) {
        const bool receives = (c.receivers >> i) & 1U;
        std::string before = receives ? "say abend\r\n" : "";
        if (i == c.shown)
            before += "end";
        if (receives && i != c.shown) {
            ASSERT_TRUE(type(std::to_string(i) + kEnter));
            EXPECT_TRUE(tw.expect(std::to_string(ports[i]) + " says: abend")) << "slot " << i;
            ASSERT_TRUE(to_prompt());
        }
        EXPECT_TRUE(received_before_marker(i, ports[i], before));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, AllInto,
    ::testing::Values(SetCase{"every_session", "all", "sessions 0 1 2", 0b111, 2},
                      SetCase{"two_named_current_among_them", "all 0 2", "sessions 0 2", 0b101, 2},
                      // The current one (2) is not named: the lowest named is shown.
                      SetCase{"two_named_without_the_current", "all 1 0", "sessions 0 1", 0b011, 0},
                      SetCase{"one_with_leading_zero", "all 01", "session 1", 0b010, 1}),
    [](const auto &info) { return std::string(info.param.name); });

struct BadCase {
    const char *name;
    std::string line;
    std::string error;
};

void PrintTo(const BadCase &c, std::ostream *os)
{
    *os << c.name;
}

class AllRefuses : public All, public ::testing::WithParamInterface<BadCase>
{
};

// Only slot 0 runs. A number without a session is named, and nothing starts:
// the next line is a command again, and the session got none of it.
TEST_P(AllRefuses, ANumberWithoutASession)
{
    const BadCase &c = GetParam();
    ASSERT_TRUE(start_sessions({2001}));
    ASSERT_TRUE(type(c.line + kEnter));
    ASSERT_TRUE(tw.expect_next(c.line + "\n\r" + c.error + kPrompt));
    ASSERT_TRUE(type(std::string("Z") + kEnter));
    ASSERT_TRUE(tw.expect_next(kVersionAfterZ));
    EXPECT_TRUE(received_before_marker(0, 2001, ""));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, AllRefuses,
    ::testing::Values(BadCase{"beyond_the_running", "all 7", "all: no session 7"},
                      BadCase{"a_free_slot", "all 1", "all: no session 1"},
                      // One good number does not start it either.
                      BadCase{"after_a_running_one", "all 0 7", "all: no session 7"}),
    [](const auto &info) { return std::string(info.param.name); });

// A session that ends leaves the set and the others go on receiving; when
// the shown one ends, the console is back at the prompt and keys are commands.
TEST_F(All, SessionsThatEndLeaveTheSet)
{
    ASSERT_TRUE(start_sessions({2001, 2003, 2004}));
    ASSERT_TRUE(type(std::string("all") + kEnter));
    ASSERT_TRUE(tw.expect_next("all" + notice("sessions 0 1 2")));

    ASSERT_TRUE(type("quit 2001\r")); // slot 0, hidden, ends
    ASSERT_TRUE(wait_sessions(2));
    ASSERT_TRUE(type("say more\r"));
    ASSERT_TRUE(tw.expect("2004 says: more"));
    ASSERT_TRUE(type("quit 2004\r")); // slot 2, shown, ends
    ASSERT_TRUE(wait_sessions(1));
    ASSERT_TRUE(type(std::string("Z") + kEnter));
    EXPECT_TRUE(tw.expect(kVersionAfterZ));

    EXPECT_EQ(read_file(rx(2001)), "quit 2001\r\n");
    EXPECT_EQ(read_file(rx(2004)), "quit 2001\r\nsay more\r\nquit 2004\r\n");
    EXPECT_TRUE(received_before_marker(1, 2003, "quit 2001\r\nsay more\r\nquit 2004\r\n"));
}

// The session "all" shows, when it was not the current one, comes up with
// the output kept while it was hidden, as a switch to it shows it.
TEST_F(All, TheShownSessionComesUpWithItsKeptOutput)
{
    ASSERT_TRUE(start_sessions({2001, 2003, 2004}));
    ASSERT_TRUE(type(std::string("all 0 2") + kEnter));
    ASSERT_TRUE(tw.expect_next("all 0 2" + notice("sessions 0 2")));
    ASSERT_TRUE(type("say kept\r"));
    ASSERT_TRUE(tw.expect("2004 says: kept"));
    ASSERT_TRUE(wait_file_content(rx(2001), "say kept\r\n"));
    ASSERT_TRUE(to_prompt());
    ASSERT_TRUE(type(std::string("all 1 0") + kEnter));
    ASSERT_TRUE(tw.expect("all 1 0" + notice("sessions 0 1")));
    EXPECT_TRUE(tw.expect("2001 says: kept"));
}

} // namespace
