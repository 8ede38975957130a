// Sessions to any host and port ("open"), with stand-in telnet programs that
// record the arguments they were started with: the forms that start
// sessions, every refusal starting none, ranges, and the window title that
// names a session.
#include "twik_fixture.h"

#include <regex>
#include <unistd.h>

using namespace twik_e2e;

namespace
{

// Like kRecorder, and first appends a line to DIR/starts with its number
// of arguments and the arguments themselves, one per line, to DIR/args.PORT.
constexpr std::string_view kArgsRecorder = R"(stty raw -echo
echo "$#: $*" >> "DIR/starts"
printf '%s\n' "$#" "$@" > "DIR/args.$2"
echo "fake telnet $*"
exec cat >> "DIR/rx.$2"
)";

// Sets the window title "R-PORT" (OSC 0, ended by BEL) before its greeting.
constexpr std::string_view kTitleSetter = R"(stty raw -echo
printf '\033]0;R-%s\007' "$2"
echo "fake telnet $*"
exec cat >> "DIR/rx.$2"
)";

// Starts a title, waits for DIR/go, ends it, then sets a whole one.
constexpr std::string_view kTitleCut = R"(stty raw -echo
printf '\033]0;half'
while [ ! -e DIR/go ]; do sleep 0.05; done
printf 'rest\007\033]0;R-whole\007'
echo "fake telnet $*"
exec cat >> "DIR/rx.$2"
)";

std::string show_list(const std::string &rows)
{
    return kShowHeading + rows + kPrompt;
}

class Open : public TwikTest
{
  protected:
    void SetUp() override
    {
        TwikTest::SetUp();
        use_telnet(kArgsRecorder);
    }

    std::string starts() const
    {
        return read_file(dir.file("starts"));
    }

    // Types a line that opens sessions and waits for the greeting of the
    // first one, which is shown.
    ::testing::AssertionResult open_line(const std::string &line, const std::string &host, int port)
    {
        if (auto r = type(enter(line)); !r)
            return r;
        return tw.expect_next(wrapped_echo(line) + "\nfake telnet " + host + " " +
                              std::to_string(port) + "\n");
    }
};

struct StartCase {
    const char *name;
    std::string line;
    std::string host; // the arguments telnet gets
    std::string port;
    std::string row; // the session's row in "show"
};

void PrintTo(const StartCase &c, std::ostream *os)
{
    *os << c.name;
}

class OpenStarts : public Open, public ::testing::WithParamInterface<StartCase>
{
};

// telnet gets exactly two arguments, the host and the port; the session is
// current, in session mode, and "show" gives its command column and name.
TEST_P(OpenStarts, TelnetGetsTheHostAndThePortAlone)
{
    const StartCase &c = GetParam();
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_line(c.line, c.host, std::stoi(c.port)));
    EXPECT_EQ(read_file(dir.file("args." + c.port)), "2\n" + c.host + "\n" + c.port + "\n");
    ASSERT_TRUE(type(enter("typed")));
    ASSERT_TRUE(wait_until([&] {
        return read_file(rx(std::stoi(c.port))) == as_received(enter("typed"));
    })) << read_file(rx(std::stoi(c.port)));
    ASSERT_TRUE(back_to_prompt());
    ASSERT_TRUE(type(enter("show")));
    EXPECT_TRUE(tw.expect_next("show" + show_list(c.row)));
    EXPECT_EQ(starts(), "2: " + c.host + " " + c.port + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Lines, OpenStarts,
    ::testing::Values(StartCase{"localhost_named", "open localhost 5003 core", "localhost", "5003",
                                show_row(0, "5003", "core")},
                      StartCase{"ipv4_loopback", "open 127.0.0.1 5000", "127.0.0.1", "5000",
                                show_row(0, "5000", "")},
                      StartCase{"ipv6_loopback", "open ::1 5001", "::1", "5001",
                                show_row(0, "5001", "")},
                      StartCase{"other_host_leading_zeros", "open 192.0.2.7 05000", "192.0.2.7",
                                "5000", show_row(0, "192.0.2.7:5000", "")},
                      StartCase{"ipv6_scoped", "open fe80::1%eth0 5003", "fe80::1%eth0", "5003",
                                show_row(0, "[fe80::1%eth0]:5003", "")},
                      StartCase{"words_after_the_name", "open  lab-1.example  23   edge more words",
                                "lab-1.example", "23", show_row(0, "lab-1.example:23", "edge")}),
    [](const auto &info) { return std::string(info.param.name); });

// A name made of shell characters is only a name: nothing runs it.
TEST_F(Open, ShellCharactersInANameRunNothing)
{
    ASSERT_TRUE(start_twik());
    std::string name = "$(touch${IFS}" + dir.file("pwned") + ");`id`";
    ASSERT_TRUE(open_line("open localhost 5000 " + name, "localhost", 5000));
    ASSERT_TRUE(back_to_prompt());
    ASSERT_TRUE(type(enter("show")));
    EXPECT_TRUE(tw.expect_next("show" + show_list(show_row(0, "5000", name))));
    EXPECT_EQ(access(dir.file("pwned").c_str(), F_OK), -1);
    EXPECT_EQ(starts(), "2: localhost 5000\n");
}

struct BadCase {
    const char *name;
    std::string line;
    std::string error;
};

void PrintTo(const BadCase &c, std::ostream *os)
{
    *os << c.name;
}

class OpenRefuses : public Open, public ::testing::WithParamInterface<BadCase>
{
};

// One line says what is wrong, then the prompt; no bell, nothing starts,
// and the next line is a command again.
TEST_P(OpenRefuses, OneLineAndNoStart)
{
    const BadCase &c = GetParam();
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(type(enter(c.line)));
    ASSERT_TRUE(tw.expect_next(c.line + "\n\r" + c.error + kPrompt));
    ASSERT_TRUE(type(enter("Z")));
    ASSERT_TRUE(tw.expect_next(kVersionAfterZ));
    EXPECT_TRUE(wait_sessions(0));
    EXPECT_EQ(starts(), "");
}

const std::string kUsage = "usage: open HOST PORT [name], open HOST FIRST-LAST";
const std::string kBadRange = "open: a range is FIRST-LAST with FIRST <= LAST, at most ten ports";

INSTANTIATE_TEST_SUITE_P(
    Lines, OpenRefuses,
    ::testing::Values(
        BadCase{"alone", "open", kUsage}, BadCase{"no_port", "open localhost", kUsage},
        BadCase{"option_like_host", "open -lroot 23", "open: not a host name: -lroot"},
        BadCase{"shell_list", "open a;b 23", "open: not a host name: a;b"},
        BadCase{"command_substitution", "open $(id) 23", "open: not a host name: $(id)"},
        BadCase{"port_zero", "open localhost 0", "open: a port is 1 to 65535: 0"},
        BadCase{"port_too_big", "open localhost 65536", "open: a port is 1 to 65535: 65536"},
        BadCase{"port_not_a_number", "open localhost 50x0", "open: a port is 1 to 65535: 50x0"},
        BadCase{"range_reversed", "open localhost 5004-5000", kBadRange},
        BadCase{"range_too_long", "open localhost 5000-5010", kBadRange},
        BadCase{"range_with_a_name", "open localhost 5000-5002 core",
                "open: a range takes no name"}),
    [](const auto &info) { return std::string(info.param.name); });

// A range opens one session per port in the next free slots; the first is
// shown, the others run hidden and their output is kept for the switch.
TEST_F(Open, RangeOpensEveryPortAndShowsTheFirst)
{
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_line("open localhost 5000-5002", "localhost", 5000));
    ASSERT_TRUE(wait_sessions(3));
    // The hidden sessions' greetings were not shown: only the prompt comes.
    ASSERT_TRUE(back_to_prompt());
    ASSERT_TRUE(type(enter("show")));
    EXPECT_TRUE(
        tw.expect_next("show" + show_list(show_row(0, "5000", "") + show_row(1, "5001", "") +
                                          show_row(2, "5002", ""))));
    ASSERT_TRUE(type(enter("2")));
    ASSERT_TRUE(tw.expect_next("2\nfake telnet localhost 5002\n"));
    for (const char *port : {"5000", "5001", "5002"})
        EXPECT_EQ(read_file(dir.file(std::string("args.") + port)),
                  std::string("2\nlocalhost\n") + port + "\n");
}

// Seven slots taken: a range of ten opens three and says which; with all
// ten taken, nothing opens and one line says so.
TEST_F(Open, RangeThatRunsOutOfSlots)
{
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_line("open localhost 6000-6006", "localhost", 6000));
    ASSERT_TRUE(wait_sessions(7));
    ASSERT_TRUE(back_to_prompt());
    std::string line = "open localhost 5000-5009";
    ASSERT_TRUE(type(enter(line)));
    ASSERT_TRUE(tw.expect_next(
        line + "\n\ropen: opened ports 5000-5002; no free session for 5003-5009\r\n" +
        "fake telnet localhost 5000\n"));
    ASSERT_TRUE(wait_sessions(10));
    ASSERT_TRUE(back_to_prompt());
    ASSERT_TRUE(type(enter("open localhost 7000")));
    ASSERT_TRUE(
        tw.expect_next("open localhost 7000\n\ropen: all ten sessions are in use" + kPrompt));
    EXPECT_TRUE(wait_sessions(10));
    EXPECT_EQ(access(dir.file("args.5003").c_str(), F_OK), -1);
    EXPECT_EQ(access(dir.file("args.7000").c_str(), F_OK), -1);
}

// Without a name, the first window title the console sets names the
// session, shown or hidden; the title's bytes still reach the screen.
TEST_F(Open, WindowTitleNamesASessionWithoutOne)
{
    use_telnet(kTitleSetter);
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(type(enter("open localhost 5000-5001")));
    ASSERT_TRUE(tw.expect("\x1b]0;R-5000\x07"
                          "fake telnet localhost 5000\n"));
    ASSERT_TRUE(back_to_prompt());
    ASSERT_TRUE(type(enter("1")));
    // The hidden one's kept output, title included, once it is shown.
    ASSERT_TRUE(tw.expect("\x1b]0;R-5001\x07"
                          "fake telnet localhost 5001\n"));
    ASSERT_TRUE(to_prompt());
    ASSERT_TRUE(type(enter("show")));
    EXPECT_TRUE(tw.expect_next(
        "show" + show_list(show_row(0, "5000", "R-5000") + show_row(1, "5001", "R-5001"))));
    EXPECT_NE(tw.raw_output().find("\x1b]0;R-5000\x07"), std::string::npos);
}

// A title that twik's own bytes cut (the CAN before the prompt of Ctrl+X)
// was abandoned by the terminal, so it names nothing; the next one does.
TEST_F(Open, TitleCutByTwiksOwnBytesNamesNothing)
{
    use_telnet(kTitleCut);
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(type(enter("open localhost 5000")));
    ASSERT_TRUE(tw.expect("\x1b]0;half"));
    ASSERT_TRUE(type(std::string(1, kCtrlX)));
    ASSERT_TRUE(tw.expect("\x18"));
    dir.write("go", "");
    // The output came at the prompt: the prompt is drawn again under it.
    ASSERT_TRUE(tw.expect("fake telnet localhost 5000\n\r\x1b[J" + kFirstPrompt));
    ASSERT_TRUE(type(enter("show")));
    EXPECT_TRUE(tw.expect_next("show" + show_list(show_row(0, "5000", "R-whole"))));
}

// A name the user gave stays; an r session keeps its empty label.
TEST_F(Open, WindowTitleNeverReplacesANameNorNamesAnREntry)
{
    use_telnet(kTitleSetter);
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(type(enter("open localhost 5000 mine")));
    ASSERT_TRUE(tw.expect("fake telnet localhost 5000\n"));
    ASSERT_TRUE(back_to_prompt());
    ASSERT_TRUE(type(enter("r1")));
    ASSERT_TRUE(tw.expect("fake telnet localhost 2001\n"));
    ASSERT_TRUE(back_to_prompt());
    ASSERT_TRUE(type(enter("show")));
    EXPECT_TRUE(
        tw.expect_next("show" + show_list(show_row(0, "5000", "mine") + show_row(1, "r1", ""))));
}

// An open session is like any other: "kill" ends it and frees its slot.
TEST_F(Open, KillEndsAnOpenSession)
{
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_line("open 192.0.2.7 23 far", "192.0.2.7", 23));
    ASSERT_TRUE(back_to_prompt());
    ASSERT_TRUE(type(enter("kill 0")));
    ASSERT_TRUE(tw.expect_next("kill 0\nsession 0 was killed" + kPrompt));
    ASSERT_TRUE(wait_sessions(0));
    ASSERT_TRUE(type(enter("show")));
    EXPECT_TRUE(tw.expect_next("show" + show_list("")));
}

// "all" types into the sessions of a range as into any others.
TEST_F(Open, AllTypesIntoTheSessionsOfARange)
{
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_line("open localhost 5000-5001", "localhost", 5000));
    ASSERT_TRUE(wait_sessions(2));
    ASSERT_TRUE(back_to_prompt());
    ASSERT_TRUE(type(enter("all")));
    ASSERT_TRUE(tw.expect("all: keys go to sessions 0 1; Ctrl+x ends it\n"));
    ASSERT_TRUE(type(enter("ntp server 192.0.2.1")));
    for (int port : {5000, 5001}) {
        EXPECT_TRUE(wait_until([&] {
            return read_file(rx(port)) == as_received(enter("ntp server 192.0.2.1"));
        })) << port
            << ": " << read_file(rx(port));
    }
}

// A record's default file name comes from the command column, its unsafe
// characters made '_', and stays well under the file system's limit.
TEST_F(Open, LogOfAnOpenSessionIsNamedAfterItsColumn)
{
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir.path(),
                                     TWIK_BIN};
    ASSERT_TRUE(tw.start(argv, 24, 80, env));
    ASSERT_TRUE(tw.expect(kBannerEnd + kFirstPrompt));
    ASSERT_TRUE(open_line("open fe80::1%eth0 5003", "fe80::1%eth0", 5003));
    ASSERT_TRUE(back_to_prompt());
    const std::string host(200, 'h'), name(127, 'N');
    ASSERT_TRUE(open_line("open " + host + " 5004 " + name, host, 5004));
    ASSERT_TRUE(back_to_prompt());
    const std::string stamp = R"(-\d{8}-\d{6}\.log)";
    struct {
        int slot;
        std::string file; // a pattern
    } cases[] = {
        {0, "_fe80__1_eth0__5003" + stamp},
        {1, std::string(26, 'h') + "_5004-" + name + stamp},
    };
    for (const auto &c : cases) {
        std::string line = "log " + std::to_string(c.slot);
        std::string intro = "log of session " + std::to_string(c.slot) + " goes to ";
        ASSERT_TRUE(type(enter(line)));
        ASSERT_TRUE(tw.expect_next(line + "\n\r" + intro));
        ASSERT_TRUE(tw.expect(kPrompt));
        std::string answer = tw.output().substr(0, tw.output().size() - kPrompt.size());
        std::string file = answer.substr(answer.rfind(intro) + intro.size());
        EXPECT_TRUE(std::regex_match(file, std::regex(c.file))) << file;
        EXPECT_LT(file.size(), 255u);
        EXPECT_EQ(access(dir.file(file).c_str(), F_OK), 0) << file;
    }
}

} // namespace
