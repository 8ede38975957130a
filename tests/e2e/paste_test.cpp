// Pasting into sessions whose console drops what it cannot buffer, as an
// emulated router's console port does: every byte must arrive, none dropped,
// whatever the session does meanwhile.
#include "twik_fixture.h"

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
//   other ports: a plain recorder that never writes a byte (kRecorder).
constexpr std::string_view kDroppingConsole = R"(stty raw -echo
echo "fake telnet $*"
case "$2" in 2001|2002|2003) ;; *) exec cat >> "DIR/rx.$2" ;; esac
exec python3 -c '
import os, select, sys, time
d, port = sys.argv[1], sys.argv[2]
SIZE, RATE, LINE_TIME = 1024, 20000.0, 0.002
os.set_blocking(0, False)
rx = open(d + "/rx." + port, "ab", buffering=0)
buf = bytearray()
dropped = taken = 0
due = time.monotonic()
out = bytearray()
sent = 0.0
while True:
    select.select([0], [], [], 0.001 if buf or out else None)
    try:
        data = os.read(0, 65536)
        if not data:
            break
    except BlockingIOError:
        data = b""
    room = SIZE - len(buf)
    buf += data[:room]
    if len(data) > room:
        dropped += len(data) - room
        open(d + "/dropped." + port, "w").write(str(dropped))
    now = time.monotonic()
    due = max(due, now - 0.002)
    while buf and due <= now:
        c = buf.pop(0)
        rx.write(bytes([c]))
        taken += 1
        due += 1 / RATE
        if c == 13:
            if port != "2002":
                out += b"\r\nR1(config)#"
            due += LINE_TIME
        elif c not in (0, 10):
            out.append(c)
        if port == "2003" and taken >= 2000:
            os.write(1, out)
            sys.exit(0)
    if out and now - sent >= 0.02:
        os.write(1, out)
        out.clear()
        sent = now
' "DIR" "$2"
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

// What the session receives for keys typed: Enter goes out as CR LF.
std::string as_received(const std::string &typed)
{
    std::string s;
    for (char c : typed) {
        s += c;
        if (c == '\r')
            s += '\n';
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

    // Ctrl+X must bring the prompt once everything has been typed in.
    ::testing::AssertionResult prompt_answers()
    {
        if (auto r = type(std::string(1, kCtrlX)); !r)
            return r;
        return tw.expect(kPrompt);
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
    EXPECT_TRUE(prompt_answers());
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
    ASSERT_TRUE(prompt_answers());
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

} // namespace
