// A terminal that takes output slowly or not at all (its output stopped with
// Ctrl+S) holds back only the session shown on it: keys, hidden sessions and
// quitting go on, and once it takes output again every byte arrives, in order.
// twik's own bytes never land inside a sequence the session left open.
#include "twik_fixture.h"

#include <string>
#include <unistd.h>

using namespace twik_e2e;

namespace
{

constexpr char kCtrlS = 0x13; // XOFF: the terminal stops its output
constexpr char kCtrlQ = 0x11; // XON: it goes on
constexpr int kFloodLines = 100000;
const std::string E = "\x1b";

std::string flood_lines(int n)
{
    std::string s;
    char line[32];
    for (int i = 1; i <= n; i++) {
        snprintf(line, sizeof line, "%07d flood line\n", i);
        s += line;
    }
    return s;
}

// Port 2001 records its keys and, once DIR/go.2001 exists, writes numbered
// lines as fast as its terminal takes them (how much so far in
// DIR/wrote.2001), then marks DIR/done.2001.
// Port 2002 waits for DIR/go.2002, writes 1 MB of lines (far more than a
// terminal holds unread) and marks DIR/done.2002. Others record.
const std::string kFloods = R"(stty raw -echo
echo "fake telnet $*"
case "$2" in 2001|2002) ;; *) exec cat >> "DIR/rx.$2" ;; esac
exec python3 -c '
import os, sys, threading, time
d, port, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
def record():
    rx = open(d + "/rx." + port, "ab", buffering=0)
    while True:
        b = os.read(0, 4096)
        if not b:
            return
        rx.write(b)
threading.Thread(target=record, daemon=True).start()
while not os.path.exists(d + "/go." + port):
    time.sleep(0.01)
if port == "2001":
    out = b"".join(b"%07d flood line\n" % i for i in range(1, n + 1))
else:
    out = b"".join(b"%07d hidden line, about sixty bytes long .........\n" % i
                   for i in range(1, 20001))
k = 0
while k < len(out):
    k += os.write(1, out[k:k + 4096])
    if port == "2001":
        with open(d + "/wrote.tmp", "w") as f:
            f.write(str(k))
        os.rename(d + "/wrote.tmp", d + "/wrote." + port)
open(d + "/done." + port, "w").close()
time.sleep(3600)
' DIR "$2" )" + std::to_string(kFloodLines) +
                            R"(
)";

class StoppedScreen : public TwikTest
{
  protected:
    // r2 hidden and r1 shown, the terminal's output stopped, both flooding.
    // Keys typed meanwhile reach r1, and r2 is read all along: it writes all
    // of its output although nothing can reach the screen.
    void stop_while_flooding()
    {
        use_telnet(kFloods);
        ASSERT_TRUE(start_twik());
        ASSERT_TRUE(open_session("r2", 2002));
        ASSERT_TRUE(back_to_prompt());
        ASSERT_TRUE(open_session("r1", 2001));
        flood_from = tw.output().size() - tw.unread().size();
        ASSERT_TRUE(type(std::string(1, kCtrlS)));
        dir.write("go.2001", "");
        // The flood is under way: twik has output it cannot show.
        ASSERT_TRUE(wait_until([&] {
            std::string w = read_file(dir.file("wrote.2001"));
            return !w.empty() && std::stol(w) >= 8192;
        })) << "the shown session's flood did not start";
        dir.write("go.2002", "");
        ASSERT_TRUE(wait_until([&] { return access(dir.file("done.2002").c_str(), F_OK) == 0; },
                               milliseconds(30000)))
            << "the hidden session was held up by the stopped screen";
        ASSERT_TRUE(type("show run\r"));
        EXPECT_TRUE(wait_file_content(rx(2001), "show run\r\n"))
            << "keys did not reach the shown session while its screen was stopped";
        // Nothing got through to the screen.
        tw.collect_now();
        EXPECT_EQ(tw.unread(), "");
    }
    size_t flood_from = 0; // where the shown session's flood starts in the output
};

TEST_F(StoppedScreen, KeysAndHiddenSessionsGoOnAndEveryByteArrivesAfterwards)
{
    stop_while_flooding();
    ASSERT_FALSE(HasFatalFailure());
    // The prompt is asked for while nothing can be shown: it queues behind
    // what waits already, and the session's output goes on around it.
    ASSERT_TRUE(type(std::string(1, kCtrlX)));
    ASSERT_TRUE(type(std::string(1, kCtrlQ)));
    const std::string all = flood_lines(kFloodLines);
    // The output goes on at the prompt: before each piece of it the prompt's
    // row is cleared, and after each piece that ends a line the prompt is
    // drawn again. Without those, the output is the session's exactly.
    const std::string clear = "\r\x1b[J", redraw = clear + "TWIK> ";
    size_t prompt = std::string::npos;
    std::string shown;
    auto session_output = [&] {
        tw.collect_now();
        shown = tw.output().substr(flood_from);
        std::string s = shown;
        prompt = s.find(kPrompt);
        if (prompt != std::string::npos)
            s.erase(prompt, kPrompt.size());
        for (const std::string &own : {redraw, clear})
            for (size_t at = s.find(own); at != std::string::npos; at = s.find(own, at))
                s.erase(at, own.size());
        return s;
    };
    ASSERT_TRUE(
        wait_until([&] { return session_output().size() >= all.size(); }, milliseconds(60000)));
    std::string output = session_output();
    ASSERT_NE(prompt, std::string::npos) << "no prompt after Ctrl+X";
    // Behind what waited for the screen when Ctrl+X came.
    EXPECT_GT(prompt, 0u);
    EXPECT_EQ(output, all) << "session output lost or changed";
    // When the output has ended, the prompt is the last thing on the screen.
    EXPECT_TRUE(wait_until([&] {
        session_output();
        return shown.size() >= redraw.size() &&
               shown.compare(shown.size() - redraw.size(), redraw.size(), redraw) == 0;
    })) << "no prompt after the output";
    ASSERT_TRUE(type(std::string(1, kCtrlP)));
    EXPECT_TRUE(exited_with(tw.wait_exit(), 1));
    EXPECT_TRUE(tw.terminal_restored());
}

TEST_F(StoppedScreen, CtrlPEndsAtOnceAndRestoresTheTerminal)
{
    stop_while_flooding();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(type(std::string(1, kCtrlP)));
    // Waits only as long as the harness's patience; a twik that waited for
    // the terminal would still be there.
    EXPECT_TRUE(exited_with(tw.wait_exit(), 1));
    EXPECT_TRUE(tw.terminal_restored());
}

// How often text occurs in s.
size_t count(const std::string &s, const std::string &text)
{
    size_t n = 0;
    for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1))
        n++;
    return n;
}

// Behind a stopped terminal, twik's own texts pile up past the room kept for
// them (the help, asked for again and again) while a session with bracketed
// paste on is switched to and left: once the terminal goes on, the newest
// text (the version, asked for last) is there, one line says what was
// dropped, every text that arrives is whole, every mode byte arrives, and the
// prompt is the last thing on the screen.
TEST_F(TwikTest, StoppedTerminalKeepsTheNewestTextAndTheModeBytes)
{
    use_telnet(R"(stty raw -echo
echo "fake telnet $*"
printf '\033[?2004hguest$ '
exec cat >> "DIR/rx.$2"
)");
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_session("r1", 2001));
    ASSERT_TRUE(tw.expect_next(E + "[?2004hguest$ "));
    ASSERT_TRUE(type(std::string(1, kCtrlX)));
    ASSERT_TRUE(tw.expect_next(E + "[?2004l" + kPrompt));
    const size_t stopped_at = tw.raw_output().size(), shown_from = tw.output().size();

    ASSERT_TRUE(type(std::string(1, kCtrlS)));
    constexpr int kRounds = 20, kHelpsPerRound = 10; // about 110 kB of help
    for (int round = 0; round < kRounds; round++) {
        for (int k = 0; k < kHelpsPerRound; k++)
            ASSERT_TRUE(type(enter("?")));
        ASSERT_TRUE(type(enter("0") + std::string(1, kCtrlX)));
    }
    ASSERT_TRUE(type(enter("Z")));
    // The last of it has been read: the session got the keys typed after it.
    ASSERT_TRUE(type(enter("0") + "typed last"));
    EXPECT_TRUE(wait_file_content(rx(2001), "typed last"));
    ASSERT_TRUE(type(std::string(1, kCtrlX)));
    tw.collect_now();
    EXPECT_EQ(tw.raw_output().size(), stopped_at) << "the terminal was not stopped";

    ASSERT_TRUE(type(std::string(1, kCtrlQ)));
    const std::string notice_end = " bytes of earlier messages dropped: the terminal "
                                   "was stopped\n";
    // The version, asked for last, then its prompt; once the notice has been
    // written, the prompt is drawn again in place, from its own row, as the
    // last thing on the screen: one prompt, not a second below it.
    ASSERT_TRUE(tw.expect("Z" + kVersion + kPrompt, milliseconds(30000)))
        << "the newest text did not arrive";
    EXPECT_TRUE(wait_until([&] {
        tw.collect_now();
        const std::string out = tw.output();
        const std::string twice = E + "[?2004l" + kPrompt + "\r" + E + "[J" + kFirstPrompt;
        return out.size() >= twice.size() &&
               out.compare(out.size() - twice.size(), twice.size(), twice) == 0;
    })) << escape(tw.output().substr(tw.output().size() - 200));
    const std::string raw = tw.raw_output().substr(stopped_at);
    const std::string shown = tw.output().substr(shown_from);
    // One line says what went.
    EXPECT_EQ(count(shown, notice_end), 1u);
    EXPECT_EQ(count(shown, "\ntwik: "), 1u);
    // Every help that arrives is whole: as many starts and ends as helps.
    const size_t helps = count(shown, kHelp);
    EXPECT_GT(helps, 0u);
    EXPECT_LT(helps, static_cast<size_t>(kRounds * kHelpsPerRound)) << "nothing was dropped";
    EXPECT_EQ(count(shown, kHelp.substr(0, 30)), helps) << "a help cut at its end";
    EXPECT_EQ(count(shown, kHelp.substr(kHelp.size() - 30)), helps) << "a help cut at its start";
    // Every switch turned bracketed paste on, and every Ctrl+X off again.
    EXPECT_EQ(count(raw, E + "[?2004h"), static_cast<size_t>(kRounds + 1));
    EXPECT_EQ(count(raw, E + "[?2004l"), static_cast<size_t>(kRounds + 1));
    EXPECT_GT(raw.rfind(E + "[?2004l"), raw.rfind(E + "[?2004h"));

    ASSERT_TRUE(type(std::string(1, kCtrlP)));
    EXPECT_TRUE(exited_with(tw.wait_exit(), 1));
    EXPECT_TRUE(tw.terminal_restored());
}

// A console that echoed the start of a paste and then reads on without a
// word (a router that hung with its connection up): the paste fills the
// queue, and after a few seconds the keys go on all the same.
TEST_F(TwikTest, APasteIntoASilentConsoleDoesNotHoldTheKeyboard)
{
    use_telnet(R"(stty raw -echo
echo "fake telnet $*"
exec python3 -c '
import os
left = 2000
while True:
    b = os.read(0, 65536)
    if left > 0:
        os.write(1, b[:left])
        left -= len(b[:left])
')");
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_session("r1", 2001));
    std::string paste;
    for (int i = 0; paste.size() < 300 * 1024; i++)
        paste += "interface FastEthernet0/" + std::to_string(i) + "\r";
    // More than the session's queue holds: the keys behind it are read once
    // the session has not moved for a while, and the rest of the paste is
    // refused with the bell.
    ASSERT_TRUE(tw.send(paste + kCtrlX, milliseconds(60000)));
    ASSERT_TRUE(tw.expect("\a", milliseconds(30000)));
    ASSERT_TRUE(tw.expect(kPrompt, milliseconds(30000)));
    ASSERT_TRUE(type(std::string(1, kCtrlP)));
    EXPECT_TRUE(exited_with(tw.wait_exit(), 1));
    EXPECT_TRUE(tw.terminal_restored());
}

// twik's own bytes after output that stopped inside an escape sequence:
// CAN first, so that the terminal shows the prompt instead of ending the
// sequence with it. After output that ended cleanly, nothing extra.
struct CutCase {
    const char *name;
    std::string out;
    std::string before_prompt;
    std::string shown_again; // the last line as text: no sequence, whole or cut
};

void PrintTo(const CutCase &c, std::ostream *os)
{
    *os << c.name;
}

class CutSequence : public TwikTest, public ::testing::WithParamInterface<CutCase>
{
};

TEST_P(CutSequence, OwnTextAfterItCancelsItFirst)
{
    const CutCase c = GetParam();
    dir.write("out.2001", c.out);
    use_telnet(R"(stty raw -echo
echo "fake telnet $*"
cat "DIR/out.$2"
exec cat >> "DIR/rx.$2"
)");
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_session("r1", 2001));
    ASSERT_TRUE(tw.expect_next(c.out));
    ASSERT_TRUE(type(std::string(1, kCtrlX)));
    EXPECT_TRUE(tw.expect_next(c.before_prompt + kPrompt));
    // Back to the session, which shows its last line again as text (the
    // terminal is in no sequence after it), and away once more.
    ASSERT_TRUE(type(std::string("0") + kEnter));
    // (The last line starts at the greeting's line feed when both came in one read.)
    ASSERT_TRUE(tw.expect_next("0\n"));
    ASSERT_TRUE(tw.expect(c.shown_again));
    ASSERT_TRUE(type(std::string(1, kCtrlX)));
    EXPECT_TRUE(tw.expect_next(kPrompt));
}

INSTANTIATE_TEST_SUITE_P(Output, CutSequence,
                         ::testing::Values(CutCase{"cut_csi", "plain \x1b[0", "\x18", "plain "},
                                           CutCase{"cut_osc", "plain \x1b]0;title", "\x18",
                                                   "plain "},
                                           CutCase{"lone_esc", "plain \x1b", "\x18", "plain "},
                                           CutCase{"whole_csi", "plain \x1b[0m", "", "plain "},
                                           CutCase{"plain_text", "plain", "", "plain"}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
