// Pasting into sessions whose console drops what it cannot buffer, as an
// emulated router's console port does: every byte must arrive, none dropped,
// whatever the session does meanwhile.
#include "twik_fixture.h"

#include <chrono>
#include <string>
#include <unistd.h>

using namespace twik_e2e;

namespace
{

// A router's console as a stand-in telnet: it reads its terminal eagerly into
// a buffer of 1 KiB and throws away what does not fit (and counts it in
// DIR/dropped.PORT); it takes 20000 bytes a second out of the buffer, records
// them in DIR/rx.PORT and echoes each one as it takes it; after a carriage
// return it prints a line end and its prompt and spends 2 ms on the line. Its
// output leaves in bursts, 20 ms apart, as a console's echo over TCP often
// does: many lines are on their way before their echo is seen.
// Line feeds and zero bytes are taken but not echoed. How it answers depends
// on the port:
//   2001  as described;
//   2002  echoes, but prints no line end and no prompt after a line;
//   2003  ends after it has taken 2000 bytes;
//   2004  a buffer of 2 KiB; a line "crypto key generate ..." keeps the router
//         busy for 6 s: it prints a line of its own and a dot each second and
//         takes nothing more (its buffer still fills, and drops) until "[OK]"
//         and its prompt;
//   2006  every prompt asks the terminal where the cursor is (ESC [ 6 n); a
//         cursor position report (ESC [ ... R) is taken unseen;
//   2007  a buffer of 4 KiB; paused (as a virtual machine can be) once it has
//         taken 2000 bytes, until DIR/go.2007 exists: meanwhile its connection
//         keeps reading whatever comes, and hands it all to the buffer on resuming;
//   other ports: a plain recorder that never writes a byte (kRecorder).
constexpr std::string_view kDroppingConsole = R"(stty raw -echo
case "$2" in 2001|2002|2003|2004|2006|2007) ;; *) echo "fake telnet $*"; exec cat >> "DIR/rx.$2" ;; esac
exec python3 -c '
import os, select, sys, time
d, port = sys.argv[1], sys.argv[2]
# Greets only once it reads: keys sent after the greeting find it ready.
os.write(1, ("fake telnet " + sys.argv[3] + "\n").encode())
SIZE = {"2004": 2048, "2007": 4096}.get(port, 1024)
RATE, LINE_TIME, BUSY = 20000.0, 0.002, 6.0
PROMPT = b"\r\nR1(config)#" + (b"\x1b[6n" if port == "2006" else b"")
os.set_blocking(0, False)
rx = open(d + "/rx." + port, "ab", buffering=0)
buf = bytearray()
backlog = bytearray()
line = bytearray()
dropped = taken = 0
due = time.monotonic()
out = bytearray()
sent = 0.0
busy_until = dot_due = 0.0
in_report = False
def keep(data):
    global buf, dropped
    room = SIZE - len(buf)
    buf += data[:room]
    if len(data) > room:
        dropped += len(data) - room
        open(d + "/dropped." + port, "w").write(str(dropped))
while True:
    select.select([0], [], [], 0.001 if buf or out or busy_until or backlog else None)
    try:
        data = os.read(0, 65536)
        if not data:
            break
    except BlockingIOError:
        data = b""
    paused = port == "2007" and taken >= 2000 and not os.path.exists(d + "/go.2007")
    if paused:
        backlog += data
        data = b""
    elif backlog:
        data = bytes(backlog) + data
        backlog.clear()
    keep(data)
    now = time.monotonic()
    if busy_until and now >= busy_until:
        busy_until = 0.0
        out += b"\r\n[OK]" + PROMPT
    elif busy_until and now >= dot_due:
        out += b"."
        dot_due += 1.0
    if busy_until or paused:
        due = now
    due = max(due, now - 0.002)
    while buf and due <= now and not busy_until and not paused:
        c = buf.pop(0)
        rx.write(bytes([c]))
        taken += 1
        due += 1 / RATE
        if port == "2006" and (c == 27 or in_report):
            in_report = c != ord("R")
            continue
        if c == 13:
            if line.startswith(b"crypto key generate") and port == "2004":
                out += b"\r\n% Generating 2048 bit RSA keys, keys will be non-exportable..."
                busy_until = now + BUSY
                dot_due = now + 1.0
            elif port != "2002":
                out += PROMPT
            line.clear()
            due += LINE_TIME
        elif c not in (0, 10):
            out.append(c)
            line.append(c)
        if port == "2003" and taken >= 2000:
            os.write(1, out)
            sys.exit(0)
        if port == "2007" and taken == 2000:
            break
    if out and now - sent >= 0.02:
        os.write(1, out)
        out.clear()
        sent = now
' "DIR" "$2" "$*"
)";

// A configuration as a terminal pastes it: lines end in a carriage return.
std::string config_lines(int n)
{
    std::string s;
    for (int i = 0; i < n; i++) {
        s += "interface FastEthernet" + std::to_string(i % 4) + "/" + std::to_string(i) + "\r";
        s += " description link " + std::to_string(i) + " to the core\r";
        s += " ip address 10." + std::to_string(i % 250) + ".0.1 255.255.255.0\r";
        s += "!\r";
    }
    return s;
}

class Paste : public TwikTest
{
  protected:
    void SetUp() override
    {
        TwikTest::SetUp();
        use_telnet(kDroppingConsole);
    }

    bool dropped_nothing(int port) const
    {
        return access(dir.file("dropped." + std::to_string(port)).c_str(), F_OK) != 0;
    }

    // Waits until the console has taken all of typed, reading twik's screen
    // meanwhile as a terminal does (the echo goes on behind the prompt).
    ::testing::AssertionResult arrives_whole(int port, const std::string &typed)
    {
        const std::string want = as_received(typed);
        auto deadline = std::chrono::steady_clock::now() + milliseconds(120000);
        while (read_file(rx(port)).size() < want.size() &&
               std::chrono::steady_clock::now() < deadline)
            tw.collect_for(milliseconds(100));
        return wait_file_content(rx(port), want, milliseconds(1000));
    }
};

struct PasteCase {
    const char *name;
    int port;
    std::string typed;
};

void PrintTo(const PasteCase &c, std::ostream *os)
{
    *os << c.name;
}

class PasteInto : public Paste, public ::testing::WithParamInterface<PasteCase>
{
};

TEST_P(PasteInto, ArrivesWholeWithNothingDropped)
{
    const PasteCase &c = GetParam();
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_session("r" + std::to_string(c.port - 2000), c.port));
    ASSERT_TRUE(tw.send(c.typed, milliseconds(60000)));
    EXPECT_TRUE(wait_file_content(rx(c.port), as_received(c.typed), milliseconds(60000)));
    EXPECT_TRUE(dropped_nothing(c.port));
    EXPECT_TRUE(to_prompt());
}

INSTANTIATE_TEST_SUITE_P(Sessions, PasteInto,
                         ::testing::Values(
                             // 16 KB of configuration, sixteen times the console's buffer.
                             PasteCase{"echoing_router", 2001, config_lines(100) + "end\r"},
                             PasteCase{"echo_without_line_end", 2002, config_lines(100) + "end\r"},
                             // One line four times the console's buffer: it goes in pieces.
                             PasteCase{"line_longer_than_the_buffer", 2001,
                                       "banner motd " + std::string(4096, 'x') + "\r" + "end\r"},
                             // Never answers: must not be held back (it drops nothing either).
                             PasteCase{"never_echoes", 2005, config_lines(1000) + "end\r"}),
                         [](const auto &info) { return std::string(info.param.name); });

// Switching to another session in the middle of a paste: the rest still goes
// in, at the console's pace, while its output is held; switching back shows it.
TEST_F(Paste, SwitchingAwayMidPasteLosesNothing)
{
    const std::string typed = config_lines(150) + "end\r"; // about 2 s of the console's time
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_session("r1", 2001));
    ASSERT_TRUE(tw.send(typed + kCtrlX, milliseconds(60000)));
    ASSERT_TRUE(tw.expect(kPrompt));
    // The router's echo still goes on behind the prompt until another session is shown.
    ASSERT_TRUE(type(std::string("r5") + kEnter));
    ASSERT_TRUE(tw.expect("fake telnet localhost 2005\n"));
    ASSERT_TRUE(type("seen by r5\r"));
    EXPECT_TRUE(wait_file_content(rx(2001), as_received(typed), milliseconds(60000)));
    EXPECT_TRUE(dropped_nothing(2001));
    EXPECT_TRUE(wait_file_content(rx(2005), "seen by r5\r\n"));
    // Back on the router: its echo of the last lines comes up.
    ASSERT_TRUE(to_prompt());
    ASSERT_TRUE(type(std::string("0") + kEnter));
    EXPECT_TRUE(tw.expect(
        "ip address 10.149.0.1 255.255.255.0\nR1(config)#!\nR1(config)#end\nR1(config)#"));
}

// The session ends in the middle of a paste: what was queued for it goes with
// it, and the next session in its slot starts with nothing of it.
TEST_F(Paste, SessionEndingMidPasteTakesItsQueueAlong)
{
    const std::string typed = config_lines(60); // about 6 KB: all of it queued at once
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_session("r3", 2003));
    ASSERT_TRUE(tw.send(typed, milliseconds(60000)));
    ASSERT_TRUE(wait_sessions(0));
    std::string got = read_file(rx(2003));
    EXPECT_EQ(got.size(), 2000u);
    EXPECT_EQ(got, as_received(typed).substr(0, got.size()));
    EXPECT_TRUE(dropped_nothing(2003));
    tw.collect_now(); // its last echo was shown before its slot was freed
    tw.skip_unread();
    ASSERT_TRUE(open_session("r5", 2005));
    ASSERT_TRUE(type("fresh\r"));
    EXPECT_TRUE(wait_file_content(rx(2005), "fresh\r\n"));
}

// The set-up every lab pastes first: the router makes its keys, which keeps it
// from taking input for a while, in the middle of the paste.
const std::string kSshSetup = "hostname R1\rip domain-name lab\rcrypto key generate rsa modulus "
                              "2048\rip ssh version 2\r";

// A router busy with a slow command inside the paste is waited for: nothing
// is sent that its buffer cannot hold, and every line arrives.
TEST_F(Paste, ABusyRouterGetsEveryLine)
{
    const std::string typed = kSshSetup + config_lines(100) + "end\r";
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_session("r4", 2004));
    ASSERT_TRUE(tw.send(typed, milliseconds(60000)));
    EXPECT_TRUE(wait_file_content(rx(2004), as_received(typed), milliseconds(60000)));
    EXPECT_TRUE(dropped_nothing(2004));
    EXPECT_TRUE(to_prompt());
}

// A console that asks the terminal where the cursor is gets the terminal's
// answer, which it never echoes; a paste after it is still paced.
TEST_F(Paste, AConsoleThatAsksTheTerminalGetsEveryLine)
{
    const std::string answer = "\x1b[24;12R";
    const std::string typed = config_lines(60) + "end\r";
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_session("r6", 2006));
    ASSERT_TRUE(type("\r"));
    ASSERT_TRUE(tw.expect("R1(config)#\x1b[6n"));
    ASSERT_TRUE(type(answer)); // as the terminal answers
    // A moment later, as a user's paste comes: long after any echo would have.
    usleep(300 * 1000);
    ASSERT_TRUE(tw.send(typed, milliseconds(60000)));
    EXPECT_TRUE(
        wait_file_content(rx(2006), as_received("\r" + answer + typed), milliseconds(60000)));
    EXPECT_TRUE(dropped_nothing(2006));
    EXPECT_TRUE(to_prompt());
}

// Keys after a paste are read at once, however long the paste takes to go in:
// Ctrl+X brings the prompt while the busy router has taken little of it, and
// the rest still arrives whole behind the prompt.
TEST_F(Paste, CtrlXRightAfterABigPasteBringsThePromptWhileItGoesIn)
{
    const std::string typed = kSshSetup + config_lines(450) + "end\r"; // about 45 KB
    ASSERT_GT(typed.size(), 16384u * 2);
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_session("r4", 2004));
    ASSERT_TRUE(tw.send(typed + kCtrlX, milliseconds(60000)));
    ASSERT_TRUE(tw.expect(kPrompt));
    // The router is still busy with its keys: most of the paste is still to come.
    EXPECT_LT(read_file(rx(2004)).size(), typed.size() / 2);
    EXPECT_TRUE(arrives_whole(2004, typed));
    EXPECT_TRUE(dropped_nothing(2004));
    // Back on the router: the end of its echo comes up.
    ASSERT_TRUE(type(std::string("0") + kEnter));
    EXPECT_TRUE(tw.expect("R1(config)#end\nR1(config)#", milliseconds(30000)));
}

// A console that stops taking input while its connection takes everything
// (a paused virtual machine) does not hold the keyboard, and is not flooded:
// when it resumes, the paste goes on and arrives whole.
TEST_F(Paste, APausedConsoleHoldsNeitherTheKeyboardNorThePaste)
{
    const std::string typed = config_lines(450) + "end\r"; // about 45 KB
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_session("r7", 2007));
    ASSERT_TRUE(tw.send(typed, milliseconds(60000)));
    ASSERT_TRUE(type(std::string(1, kCtrlX)));
    ASSERT_TRUE(tw.expect(kPrompt));
    ASSERT_TRUE(type(std::string("show") + kEnter));
    ASSERT_TRUE(tw.expect(kShowHeading + show_row(0, "r7", "") + kPrompt));
    // Paused: the paste waits in twik, nowhere near the console's buffer.
    EXPECT_LT(read_file(rx(2007)).size(), 4096u);
    dir.write("go.2007", "");
    EXPECT_TRUE(arrives_whole(2007, typed));
    EXPECT_TRUE(dropped_nothing(2007));
}

// Ctrl+C in a session stops a paste that pacing still holds back: the
// console gets what was already on its way and nothing more of the paste.
// Ctrl+X and the prompt show that twik has read the whole paste, so the
// Ctrl+C comes in a later read of the keyboard.
class CtrlC : public Paste
{
  protected:
    // A paste the console needs some 13 s to take.
    const std::string typed = config_lines(1000) + "end\r";

    // Pastes into the current session and brings the prompt.
    ::testing::AssertionResult paste_then_prompt()
    {
        if (auto r = tw.send(typed + kCtrlX, milliseconds(60000)); !r)
            return r;
        return tw.expect(kPrompt);
    }

    // What the console has taken once it has taken nothing more for a
    // while (the screen is read meanwhile, as a terminal does).
    std::string taken_when_quiet(int port)
    {
        std::string got = read_file(rx(port));
        auto deadline = std::chrono::steady_clock::now() + milliseconds(60000);
        for (;;) {
            tw.collect_for(milliseconds(1500));
            std::string now = read_file(rx(port));
            if (now == got || std::chrono::steady_clock::now() >= deadline)
                return now;
            got = now;
        }
    }

    // got is the paste as received, cut short.
    ::testing::AssertionResult cut_short(const std::string &got) const
    {
        const std::string whole = as_received(typed);
        if (got.size() < whole.size() && whole.starts_with(got))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "the console took " << got.size() << " bytes of " << whole.size()
               << (whole.starts_with(got) ? ", all of the paste"
                                          : ", not a beginning of the paste");
    }

    // Waits until the console has taken the keys of last, and demands that
    // before them it took only the paste, cut short.
    ::testing::AssertionResult paste_cut_then(int port, const std::string &last)
    {
        const std::string tail = as_received(last);
        std::string got;
        bool came = wait_until(
            [&] {
                tw.collect_now();
                got = read_file(rx(port));
                return got.ends_with(tail);
            },
            milliseconds(60000));
        if (!came)
            return ::testing::AssertionFailure() << "\"" << escape(last) << "\" did not reach port "
                                                 << port << " (" << got.size() << " bytes taken)";
        tw.collect_for(milliseconds(500));
        if (read_file(rx(port)) != got)
            return ::testing::AssertionFailure() << "port " << port << " took more after them";
        return cut_short(got.substr(0, got.size() - tail.size())) << " (port " << port << ")";
    }
};

TEST_F(CtrlC, StopsThePasteAndKeysAfterItArrive)
{
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_session("r1", 2001));
    ASSERT_TRUE(paste_then_prompt());
    ASSERT_TRUE(type(std::string("0") + kEnter));
    ASSERT_TRUE(type(std::string(1, kCtrlC)));
    EXPECT_TRUE(cut_short(taken_when_quiet(2001)));
    ASSERT_TRUE(type("show version\r"));
    EXPECT_TRUE(paste_cut_then(2001, "show version\r"));
    EXPECT_TRUE(dropped_nothing(2001));
}

// The keys read together with the Ctrl+C, before and after it, go as typed.
TEST_F(CtrlC, KeysOfTheSameReadGoAsTyped)
{
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_session("r1", 2001));
    ASSERT_TRUE(paste_then_prompt());
    ASSERT_TRUE(type(std::string("0") + kEnter + "before\r" + kCtrlC + "after\r"));
    EXPECT_TRUE(paste_cut_then(2001, "before\rafter\r"));
    EXPECT_TRUE(dropped_nothing(2001));
}

// With "all", Ctrl+C stops the paste in every session of the set.
TEST_F(CtrlC, StopsThePasteInEverySessionOfAll)
{
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_session("r1", 2001));
    ASSERT_TRUE(to_prompt());
    ASSERT_TRUE(type(std::string("r2") + kEnter));
    ASSERT_TRUE(tw.expect("fake telnet localhost 2002\n"));
    ASSERT_TRUE(to_prompt());
    ASSERT_TRUE(type(std::string("all") + kEnter));
    ASSERT_TRUE(tw.expect("all: keys go to sessions 0 1; Ctrl+x ends it\n"));
    ASSERT_TRUE(paste_then_prompt());
    ASSERT_TRUE(type(std::string("all") + kEnter));
    ASSERT_TRUE(tw.expect("all: keys go to sessions 0 1; Ctrl+x ends it\n"));
    ASSERT_TRUE(type(std::string(1, kCtrlC)));
    ASSERT_TRUE(type("show clock\r"));
    for (int port : {2001, 2002}) {
        EXPECT_TRUE(paste_cut_then(port, "show clock\r"));
        EXPECT_TRUE(dropped_nothing(port));
    }
}

} // namespace
