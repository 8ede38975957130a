// Shared pieces of the end-to-end tests: the texts twik prints, the stand-in
// telnet programs, and a fixture that runs twik on its own terminal.
#pragma once

#include "pty_harness.h"
#include "wrapped_echo.h"

#include <string>
#include <string_view>
#include <vector>

namespace twik_e2e
{

using namespace pty_harness;

// Keys as a terminal sends them. Enter is a carriage return; the terminal's
// usual input translation turns it into a line feed for twik.
inline constexpr char kEnter[] = "\r";
inline constexpr char kCtrlC = '\x03';
inline constexpr char kCtrlH = '\x08';
inline constexpr char kTab = '\t';
inline constexpr char kCtrlP = '\x10';
inline constexpr char kCtrlX = '\x18';
inline constexpr char kCtrlZ = '\x1a';
inline constexpr char kDelete = '\x7f';

inline const std::string kBannerStart =
    "\nWelcome to Tarnwick (for dynamips), v0.03s, May 21, 2007, dedicated to Zorane\n";
inline const std::string kBannerEnd = "\n\nPress '?' to get help.\n\n";
inline const std::string kFirstPrompt = "TWIK> ";
inline const std::string kPrompt = "\n\rTWIK> "; // every prompt after the first
inline const std::string kHelp =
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
    "open HOST PORT [name]  telnet to HOST PORT; open HOST FIRST-LAST: each port\n";
inline const std::string kVersion = "\n\n0.03s@May 21, 2007, dedicated to Zorane\n";
inline const std::string kShowHeading = "\n\nsid      command      name\n";

// What typing "Z" and Enter at an empty prompt shows. Used as a marker: when
// it follows a step exactly, the step printed nothing more and left the
// console in command mode with an empty line.
inline const std::string kVersionAfterZ = "Z" + kVersion + kPrompt;

// Stand-in telnet programs, written as "telnet" into the PATH directory that
// comes first. DIR stands for the test's directory. They switch their
// terminal to raw mode first, so that received bytes are recorded exactly as
// twik sent them, and only then greet: once the greeting has been seen, every
// key sent later is recorded as is, in DIR/rx.PORT.
inline constexpr std::string_view kRecorder = R"(stty raw -echo
echo "fake telnet $*"
exec cat >> "DIR/rx.$2"
)";

// Ends at once with status 3.
inline constexpr std::string_view kQuitsAtOnce = "exit 3\n";

// Writes more than one read of output and then ends.
inline constexpr std::string_view kLastWords = R"(stty raw -echo
echo "fake telnet $*"
seq 1 3000
echo "last words $2"
exit 0
)";

// Greets; once DIR/go.PORT exists, writes some 4 KB (well below what a
// terminal holds unread) and ends.
inline constexpr std::string_view kLastWordsOnCue = R"(stty raw -echo
echo "fake telnet $*"
while [ ! -e "DIR/go.$2" ]; do sleep 0.01; done
seq 1 1000
echo "last words $2"
exit 0
)";

// Greets, then writes one more line only when DIR/go.PORT exists, and marks
// that in DIR/done.PORT; then records like kRecorder.
inline constexpr std::string_view kLateOutput = R"(stty raw -echo
echo "fake telnet $*"
while [ ! -e "DIR/go.$2" ]; do sleep 0.01; done
echo "late output $2"
touch "DIR/done.$2"
exec cat >> "DIR/rx.$2"
)";

// Takes its input slowly, one read of at most 4 KiB at a time with pauses, so
// that the session's terminal fills up and twik has to hold keys back.
inline constexpr std::string_view kSlowReader = R"(stty raw -echo
echo "fake telnet $*"
n=0
while [ $n -lt 64 ]; do
    dd bs=4096 count=1 status=none >> "DIR/rx.$2" || exit 1
    n=$((n + 1))
    sleep 0.01
done
exec cat >> "DIR/rx.$2"
)";

// Reads in bursts: all it can get for a moment, then nothing for a moment, and
// never writes a byte back. Keys pile up while it pauses and then go in one
// rush, so twik's queue for the session fills up and empties at once, again
// and again, with no output from the session to wake twik.
inline constexpr std::string_view kBurstReader = R"(stty raw -echo
echo "fake telnet $*"
exec python3 -c '
import fcntl, os, sys, time
fcntl.fcntl(0, fcntl.F_SETFL, os.O_NONBLOCK)
out = open(sys.argv[1], "ab", buffering=0)
while True:
    end = time.monotonic() + 0.02
    while time.monotonic() < end:
        try:
            out.write(os.read(0, 65536))
        except BlockingIOError:
            time.sleep(0.001)
    time.sleep(0.02)
' "DIR/rx.$2"
)";

// Greets; once DIR/go.PORT exists, writes `output`, and then, when `later` is
// given, once DIR/go2.PORT exists, writes `later`; then records like
// kRecorder. Both are printf formats in single quotes (\033 for ESC).
std::string writes_on_cue(std::string_view output, std::string_view later = {});

// A user's terminal that differs from the system defaults in many places, so
// that "some sane settings" instead of the user's own show up.
termios unusual_settings();

// A row of "show".
std::string show_row(int sid, const std::string &command, const std::string &name);

// A line as typed: the text, then Enter.
std::string enter(const std::string &line);

// s, n times over.
std::string repeat(const std::string &s, int n);

// What a session receives for keys typed: Enter goes out as CR LF.
std::string as_received(const std::string &typed);

// The numbers of a CSI sequence's parameters after its private marker (the
// first byte), separated by ';': -1 for one left empty.
std::vector<int> private_numbers(const std::string &params);

// twik on a fresh terminal, with stand-in telnet programs on its PATH.
class TwikTest : public ::testing::Test
{
  protected:
    void SetUp() override;

    // Writes the stand-in telnet (DIR replaced by the test's directory).
    void use_telnet(std::string_view script);

    // Starts twik and waits for the banner and the first prompt.
    ::testing::AssertionResult start_twik(const termios *settings = nullptr,
                                          unsigned short rows = 24, unsigned short cols = 80);

    ::testing::AssertionResult type(std::string_view keys)
    {
        return tw.send(keys);
    }

    // Types a line and Enter that start a session, and waits for the
    // stand-in's greeting for the given port.
    ::testing::AssertionResult open_session(const std::string &line, int port);

    // Ctrl+X in session mode: expects exactly a fresh prompt.
    ::testing::AssertionResult back_to_prompt();

    // Ctrl+X from a session whose output may still be coming: the prompt
    // shows, after whatever came first.
    ::testing::AssertionResult to_prompt();

    // Waits until twik has exactly n children, none of them ended.
    ::testing::AssertionResult wait_sessions(size_t n);

    // What the stand-in for this port has received.
    std::string rx(int port) const
    {
        return dir.file("rx." + std::to_string(port));
    }

    // Succeeds when none of these processes exists any more (not even as a
    // zombie) and this test process has no child left.
    static ::testing::AssertionResult all_gone(const std::vector<pid_t> &pids);

    TempDir dir;
    std::vector<std::string> env; // twik's environment; a test may change it before start_twik
    PtyProcess tw;
};

} // namespace twik_e2e
