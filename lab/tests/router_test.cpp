/*
 * Drives a simulated router console one key byte at a time and checks the text it sends back,
 * along with the state it leaves in Router. Typically a test makes a Console, types keys with '\r'
 * as Enter, and compares the echo, the prompt or a listing with what is expected. State carries
 * over between type() calls on the same Console, so a test reaches a mode by typing its way there
 * with "enable" and "conf t". Two calls act outside the key stream: router_dropped reports lost
 * bytes, and router_resume ends the busy time of key generation. Tables of typed keys get a new
 * Console per row, so that mode, hostname and counters don't leak from one row to the next.
 */
#include "router.h"

#include <gtest/gtest.h>
#include <random>
#include <regex>

using namespace lab;

namespace
{

// Owns one Router and plays the terminal to it. A line may be begun in one type() call and ended
// in a later one, and tests read or alter r directly between calls.
struct Console {
    Router r;
    // Index 3 gives the hostname R3, which the expected prompts and caret columns rely on. The
    // default settings leave both the enable password and the cursor question off.
    explicit Console(int index = 3, RouterSettings settings = {})
    {
        // Starting the router at the current time is what lets the version test expect an uptime
        // of 0 minutes.
        router_init(r, index, std::time(nullptr), settings);
    }
    // Returns what these keys alone produced, without earlier output. The view carries its length,
    // so a NUL byte gets through if the caller builds a std::string with an explicit size; a bare
    // literal would end at its first NUL.
    std::string type(std::string_view keys)
    {
        std::string out;
        // The router sees a single byte per call, so anything longer, such as "\r\n" or a cursor
        // report, has to be recognised from state kept in r.
        for (char c : keys)
            router_feed(r, c, out);
        return out;
    }
};

bool ends_with(std::string_view s, std::string_view tail)
{
    // The size test has to come first: the subtraction is unsigned, so "R3" against "R3>" would
    // wrap round to a huge position and substr would throw.
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::size_t count_of(std::string_view hay, std::string_view needle)
{
    std::size_t n = 0;
    // The search moves on by one character, not by the needle's length, so matches may overlap.
    // That matters for needles that begin and end with "\r\n": in "\r\na\r\na\r\n" the needle
    // "\r\na\r\n" is found at 0 and again at 3, sharing the middle line break, and counts 2.
    for (std::size_t p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + 1))
        ++n;
    return n;
}

TEST(RouterConsole, WelcomeEndsInUserPrompt)
{
    Console c;
    const std::string w = router_welcome(c.r);
    EXPECT_NE(w.find("R3"), std::string::npos);
    // Nothing may follow the '>', so the first key typed is echoed right behind the prompt.
    EXPECT_TRUE(ends_with(w, "\r\n\r\nR3>")) << w;
}

TEST(RouterConsole, PromptFollowsMode)
{
    // The keys are std::string for the sake of the last row, whose NUL needs an explicit length of
    // 4. There '\r' ends a line and the '\n' or NUL after it is ignored, so four bytes give two
    // prompts, not four.
    const struct {
        std::string keys;
        const char *prompt;
    } cases[] = {
        {"enable\r", "\r\nR3#"},
        {"en\r", "\r\nR3#"},
        {"enable\rdisable\r", "\r\nR3>"},
        {"enable\rconf t\r", "\r\nR3(config)#"},
        {"enable\rconfigure terminal\r", "End with CNTL/Z.\r\nR3(config)#"},
        {"enable\rconf\r", "\r\nR3(config)#"},
        {"conf t\r", "marker.\r\n\r\nR3>"}, // configuration needs enable
        {"enable\rconf t\rinterface fa0/0\r", "\r\nR3(config-if)#"},
        {"enable\rconf t\rint Serial 1/1\rdescription x\r", "\r\nR3(config-if)#"},
        {"enable\rconf t\rint fa0/0\rexit\r", "\r\nR3(config)#"},
        {"enable\rconf t\rint fa0/0\rexit\rexit\r", "\r\nR3#"},
        {"enable\rconf t\rint fa0/0\rend\r", "\r\nR3#"},
        {"enable\rconf t\rrouter ospf 1\r", "\r\nR3(config-router)#"},
        {"enable\rconf t\rline vty 0 4\r", "\r\nR3(config-line)#"},
        {"enable\rconf t\rint lo0\rrouter ospf 1\rexit\r", "\r\nR3(config)#"},
        {"enable\rconf t\rlogging buffered 4096\r", "\r\nR3(config)#"},
        {"enable\rconf t\rhostname core1\r", "\r\ncore1(config)#"},
        {"enable\rconf t\rhostname core1\rend\r", "\r\ncore1#"},
        {"enable\rconf t\rint fa0/0\rab\x1a", "^Z\r\nR3#"},
        {"\r", "\r\nR3>"},
        {std::string("\r\n\r\0", 4), "\r\nR3>\r\nR3>"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.keys);
        Console c;
        const std::string out = c.type(tc.keys);
        EXPECT_TRUE(ends_with(out, tc.prompt)) << out;
        // "exit" in the rows above is typed in configuration modes, where it steps back one level;
        // it must not end the session.
        EXPECT_FALSE(c.r.closed);
    }
}

// With enable_password, "enable" from user mode takes the next line, unechoed,
// as the password: any but an empty one will do.
TEST(RouterConsole, EnablePasswordIsTakenUnseen)
{
    // The leading "\r\n" is the echo of the Enter that ended the password, the one part of that
    // line that shows.
    const std::string bad = "\r\n% Bad secrets\r\n\r\nR3>";
    // A password counts as empty by what is left after editing: "ab\b\x7f" erases both characters
    // and fails, and control bytes, Ctrl-Z among them, add nothing. A single space is enough to
    // pass. An overlong password rings no bell, since that would show on the terminal.
    const struct {
        std::string keys;
        std::string out;
        Mode mode;
    } cases[] = {
        {"enable\r", "enable\r\nPassword: ", Mode::User},
        {"enable\rcisco\r", "enable\r\nPassword: \r\nR3#", Mode::Enable},
        {"en\rs3cr\x7f\bet\r", "en\r\nPassword: \r\nR3#", Mode::Enable},
        {"enable\r \r", "enable\r\nPassword: \r\nR3#", Mode::Enable},
        {"enable\r\r", "enable\r\nPassword: " + bad, Mode::User},
        {"enable\rab\b\x7f\r", "enable\r\nPassword: " + bad, Mode::User},
        {"enable\r\x01\x1a\x1b\r", "enable\r\nPassword: " + bad, Mode::User},
        {"enable\r" + std::string(LINE_LIMIT + 50, 'x') + "\r", "enable\r\nPassword: \r\nR3#",
         Mode::Enable},
        // Commands typed at "Password: " are passwords.
        {"enable\rexit\r", "enable\r\nPassword: \r\nR3#", Mode::Enable},
        {"enable\rshow version\r", "enable\r\nPassword: \r\nR3#", Mode::Enable},
        // Only user mode asks.
        {"enable\rpw\renable\r", "enable\r\nPassword: \r\nR3#enable\r\nR3#", Mode::Enable},
        {"enable\rpw\rdisable\renable\r",
         "enable\r\nPassword: \r\nR3#disable\r\nR3>enable\r\nPassword: ", Mode::User},
        {"enable\r\renable\rx\r", "enable\r\nPassword: " + bad + "enable\r\nPassword: \r\nR3#",
         Mode::Enable},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.keys);
        Console c(3, {.enable_password = true});
        EXPECT_EQ(c.type(tc.keys), tc.out);
        EXPECT_EQ(c.r.mode, tc.mode);
        EXPECT_FALSE(c.r.closed);
        // The password line counts as a received line like any other, so each '\r' typed adds one:
        // "enable\rpw\renable\r" gives 3.
        EXPECT_EQ(c.r.lines_received, static_cast<std::uint64_t>(count_of(tc.keys, "\r")));
    }
    Console plain; // without the setting, no password is asked for
    EXPECT_EQ(plain.type("enable\r"), "enable\r\nR3#");
}

// With ask_cursor every prompt asks where the cursor is, and the terminal's
// answers are swallowed wherever they come; anything else that begins with
// ESC is typed as without the setting.
TEST(RouterConsole, CursorReportsAreTakenUnseen)
{
    // The standard terminal request for the cursor position; the terminal answers with ESC [ row ;
    // column R, which arrives mixed in with the user's keys.
    const std::string ask = "\x1b[6n";
    // Sixteen is the longest run of digits still taken as a report. With a seventeenth the bytes
    // held so far are released as typed text, which keeps the held sequence bounded.
    const std::string digits16(16, '9');
    // While a sequence could still become a report its bytes are held back, neither echoed nor put
    // in the line. The first byte that rules a report out releases them, without the ESC, which is
    // ignored like other control bytes. So "\x1b[1;2\x7f" first types "[1;2" and the delete then
    // removes the '2'. A second ESC releases the first sequence and starts a new one.
    const struct {
        std::string keys;
        std::string out;
        std::string line; // the line being typed afterwards
    } cases[] = {
        {"\x1b[24;80R", "", ""},
        {"\x1b[R", "", ""},
        {"\x1b[24;80R\x1b[1;1R", "", ""},
        {"\x1b[" + digits16 + "R", "", ""},
        {"\x1b[24;80Renable\r", "enable\r\nR3#" + ask, ""},
        {"ena\x1b[1;1Rble\r", "enable\r\nR3#" + ask, ""},
        {"enable\x1b[5;17R\r", "enable\r\nR3#" + ask, ""},
        {"ab\x1b[5;17R\x7f", "ab\b \b", "a"},
        {"\x1b\x1b[2;3Rx", "x", "x"},
        {"x\x1b", "x", "x"},    // a report may follow: held
        {"x\x1b[12", "x", "x"}, // still may
        {"\x1b[A", "[A", "[A"}, // an arrow key is not a report
        {"\x1b[12x", "[12x", "[12x"},
        {"\x1bOP", "OP", "OP"},
        {"\x1b[1;2\x7f", "[1;2\b \b", "[1;"},
        {"\x1b[1;2\x1b[3;4R", "[1;2", "[1;2"},
        {"\x1b[" + digits16 + "9R", "[" + digits16 + "9R", "[" + digits16 + "9R"},
        {"show bogus\r",
         "show bogus\r\n        ^\r\n% Invalid input detected at '^' marker.\r\n\r\nR3>" + ask, ""},
        {"enable\rconf t\r\x1b[3;1Rint\x1b[3;1R\x1a",
         "enable\r\nR3#" + ask +
             "conf t\r\nEnter configuration commands, one per line.  End with "
             "CNTL/Z.\r\nR3(config)#" +
             ask + "int^Z\r\nR3#" + ask,
         ""},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.keys);
        Console c(3, {.ask_cursor = true});
        // The welcome text carries the first prompt, so it has to ask as well; the answers typed
        // below may be replies to it.
        EXPECT_TRUE(ends_with(router_welcome(c.r), "\r\n\r\nR3>" + ask));
        EXPECT_EQ(c.type(tc.keys), tc.out);
        EXPECT_EQ(c.r.line, tc.line);
        // Swallowed and still held bytes count too: "\x1b[24;80R" adds 8 although it leaves no
        // trace in the line.
        EXPECT_EQ(c.r.bytes_received, tc.keys.size());
        EXPECT_EQ(c.r.lines_received, static_cast<std::uint64_t>(count_of(tc.keys, "\r")));
    }
    Console plain; // without the setting a report is typed
    EXPECT_EQ(plain.type("\x1b[24;80R"), "[24;80R");
}

// A report counts as received; it is no line, and begins none.
TEST(RouterConsole, CursorReportsCountAsReceivedBytes)
{
    Console c(3, {.ask_cursor = true});
    const std::string report = "\x1b[24;80R";
    c.type(report);
    // The counters command reports figures as they stood when its line began, so a report ahead of
    // the line must not mark that beginning.
    EXPECT_FALSE(c.r.line_started);
    // The 8 bytes are the report; the 18 of "show lab counters\r" belong to the asking line itself
    // and are left out.
    EXPECT_NE(c.type("show lab counters\r").find("bytes received: 8, lines received: 0, "),
              std::string::npos);
    router_dropped(c.r, 3);
    c.type(report + "sh" + report + " lab counters");
    router_dropped(c.r, 4); // inside the line, so not counted before it
    // The second line begins at "sh", after the first report (8), the first command (18), 3
    // dropped bytes and another report (8), which makes 37. The report typed inside the line and
    // the 4 bytes lost there come after that point.
    EXPECT_NE(c.type("\r").find("bytes received: " + std::to_string(8 + 18 + 3 + 8) +
                                ", lines received: 1, bytes dropped: 3\r\n"
                                "most bytes waiting: 0\r\nmost output bytes waiting: 0, "
                                "output waited: 0 ms, longest output wait: 0 ms, log lines: "
                                "0\r\nR3>\x1b[6n"),
              std::string::npos);
    // A held ESC that turns out not to be a report begins the line where it
    // came, before the drops that follow it.
    c.type("\x1b");
    router_dropped(c.r, 2);
    // To the 37 bytes are added the rest of the previous exchange: "sh" (2), a report (8), 4
    // dropped, " lab counters" (13) and '\r' (1), giving 65. The held ESC is where this line
    // starts, so neither it nor the 2 bytes dropped after it are included, and the dropped total
    // is 3 + 4 = 7.
    EXPECT_NE(c.type("show lab counters\r")
                  .find("bytes received: 65, lines received: 2, bytes dropped: 7\r\n"),
              std::string::npos);
}

// The other prompts ask too: after key generation and after a password;
// "Password: " itself does not.
TEST(RouterConsole, CursorIsAskedAfterEveryPrompt)
{
    Console c(3, {.enable_password = true, .ask_cursor = true});
    EXPECT_EQ(c.type("enable\r"), "enable\r\nPassword: ");
    // The report comes ahead of the password and is taken out of it; nothing of either is echoed.
    EXPECT_EQ(c.type("\x1b[2;11Rpw\r"), "\r\nR3#\x1b[6n");
    c.type("conf t\rcrypto key generate rsa\r");
    std::string done;
    // This prompt is written by router_resume and not by a typed line, so it is a separate place
    // where the question must be added.
    router_resume(c.r, 5, done);
    EXPECT_EQ(done, "\r\n[OK] (elapsed time was 5 seconds)\r\nR3(config)#\x1b[6n");
}

// Contrast with Ctrl-Z, which leaves configuration mode at once: the word "end" is ordinary text
// until Enter, and the mode behind router_prompt stays as it was.
TEST(RouterConsole, EndTypedWithoutEnterWaitsForIt)
{
    Console c;
    c.type("enable\rconf t\r");
    EXPECT_EQ(c.type("end"), "end");
    EXPECT_EQ(router_prompt(c.r), "R3(config)#");
    EXPECT_EQ(c.type("\r"), "\r\nR3#");
}

TEST(RouterConsole, LineEditing)
{
    // Erasing echoes "\b \b": step back, overwrite with a space, step back again. With nothing
    // left to erase there is no echo, so the cursor can't run back into the prompt. Bytes above
    // 0x7f are echoed as they come, which lets the two bytes of a UTF-8 letter through.
    const struct {
        std::string keys;
        std::string echo;
    } cases[] = {
        {"ab\x7f", "ab\b \b"},
        {"a\b\b\x7f", "a\b \b"},
        {"\b", ""},
        {"x\n", "x"},
        {std::string("y\0z", 3), "yz"},
        {"\x01\x1b\t", ""}, // other controls are ignored
        {"\x1a", ""},       // Ctrl-Z means nothing outside configuration mode
        {"\xc3\xa9", "\xc3\xa9"},
        {"ex\x7f\benable\r", "ex\b \b\b \benable\r\nR3#"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.keys);
        Console c;
        EXPECT_EQ(c.type(tc.keys), tc.echo);
    }
}

TEST(RouterConsole, OverlongLineIsCutWithBell)
{
    Console c;
    const std::string out = c.type(std::string(LINE_LIMIT + 5, 'a'));
    // Each byte past the limit is answered with a bell and discarded, so the stored line and what
    // the terminal shows stay the same length.
    EXPECT_EQ(out, std::string(LINE_LIMIT, 'a') + std::string(5, '\a'));
    EXPECT_EQ(c.r.line.size(), LINE_LIMIT);
    // Erasing one character must free one place at once, so that the next key is echoed again and
    // not answered with a bell.
    EXPECT_EQ(c.type("\b"), "\b \b");
    EXPECT_EQ(c.type("b"), "b");
}

// The caret has to stand under the offending word as the user sees it, so its column is the
// prompt's length plus the word's offset in the line. For "show bogus" that is 3 for "R3>" plus 5,
// so 8 spaces; for "interface bogus0" it is 11 for "R3(config)#" plus 10, so 21.
TEST(RouterConsole, BadInputIsReported)
{
    const std::string marker = "% Invalid input detected at '^' marker.\r\n";
    // "e" is ambiguous because user mode takes both "enable" and "exit". A line that stops too
    // early is reported as incomplete, without a caret, since there is no word to point at. The
    // two rows that begin with '^' leave the column unchecked.
    const struct {
        const char *keys;
        std::string expected;
    } cases[] = {
        {"foo\r", "foo\r\n   ^\r\n" + marker},
        {"show bogus\r", "\r\n        ^\r\n" + marker},
        {"show version now\r", "\r\n                ^\r\n" + marker},
        {"enable\rconf x\r", "conf x\r\n        ^\r\n" + marker},
        {"enable\rconf t\rinterface bogus0\r", "\r\n                     ^\r\n" + marker},
        {"e\r", "% Ambiguous command:  \"e\"\r\n"},
        {"show\r", "% Incomplete command.\r\n"},
        {"show ip\r", "% Incomplete command.\r\n"},
        {"enable\rconf t\rinterface\r", "% Incomplete command.\r\n"},
        {"enable\rconf t\rdo configure\r", "^\r\n" + marker},
        {"configure terminal\r", "^\r\n" + marker},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.keys);
        Console c;
        const std::string out = c.type(tc.keys);
        EXPECT_NE(out.find(tc.expected), std::string::npos) << out;
    }
}

TEST(RouterConsole, ExitFromExecClosesAndIgnoresTheRest)
{
    for (const char *keys :
         {"exit\r", "logout\r", "enable\rquit\r", "enable\rconf t\rend\rexit\r"}) {
        SCOPED_TRACE(keys);
        Console c;
        const std::string out = c.type(keys);
        EXPECT_TRUE(c.r.closed);
        EXPECT_TRUE(ends_with(out, "\r\n")) << out; // no prompt after the goodbye
        // After closing, the router gives neither echo nor prompt, so keys already on their way
        // when the session ends have no effect.
        EXPECT_EQ(c.type("enable\r"), "");
    }
}

TEST(RouterConsole, RunningConfigReflectsConfiguration)
{
    Console c;
    // Sections are left both with "exit" and, at the close, with "end", and "int fa0/1" is typed
    // short so that the listing can be checked for the full interface name.
    c.type("enable\rconf t\rhostname edge7\r"
           "interface Serial1/0\rip address 10.1.1.1 255.255.255.252\rno shutdown\r"
           "description uplink\rexit\r"
           "router ospf 1\rnetwork 10.0.0.0 0.255.255.255 area 0\rexit\r"
           "ip domain name lab.example\r"
           "int fa0/1\rdescription spare\rend\r");
    const std::string run = c.type("show running-config\r");
    // Within a section the order of lines counts: the address comes first, then defaults such as
    // "duplex auto", then what was added, and "shutdown" last. Serial1/0 lacks that last line
    // because "no shutdown" was typed.
    for (const char *part : {
             "hostname edge7\r\n",
             "interface Serial1/0\r\n ip address 10.1.1.1 255.255.255.252\r\n"
             " serial restart-delay 0\r\n description uplink\r\n!\r\n",
             "interface FastEthernet0/1\r\n no ip address\r\n duplex auto\r\n speed auto\r\n"
             " description spare\r\n shutdown\r\n!\r\n",
             "router ospf 1\r\n network 10.0.0.0 0.255.255.255 area 0\r\n!\r\n",
             "\r\nip domain name lab.example\r\n",
         })
        EXPECT_NE(run.find(part), std::string::npos) << part;
    // The listing starts with the echo of the command, since type() returns echo and output in one
    // string.
    EXPECT_TRUE(run.starts_with("show running-config\r\nBuilding configuration...\r\n"));
    EXPECT_TRUE(ends_with(run, "\r\nend\r\nedge7#")) << run.substr(run.size() - 40);
    EXPECT_GT(count_of(run, "\r\n"), 300u); // many screens' worth

    // The brief view is built from the same settings: a typed address shows as "manual" and up,
    // while the untouched shutdown state of fa0/1 shows as administratively down. The patterns
    // allow any number of spaces between columns.
    const std::string brief = c.type("show ip interface brief\r");
    EXPECT_TRUE(
        std::regex_search(brief, std::regex("Serial1/0 +10\\.1\\.1\\.1 +YES manual up +up")))
        << brief;
    EXPECT_TRUE(std::regex_search(
        brief, std::regex("FastEthernet0/1 +unassigned +YES unset +administratively down down")))
        << brief;
}

// Configuration lines given in order, and the running configuration they
// leave: a setting given again replaces the one before (where it was), "no"
// removes what it names, an on/off switch shows as "no X" when off, and a new
// loopback is up.
TEST(RouterConsole, RunningConfigKeepsTheLatestOfEachSetting)
{
    const std::string con0 = "\r\nline con 0\r\n";
    const struct {
        const char *name;
        std::string lines;                              // typed in configuration mode
        // A count of 0 means the text must be absent. Parts that span several lines also fix the
        // order of those lines and, with the line after them, that nothing else was added.
        std::vector<std::pair<std::string, int>> parts; // and how often each shows
    } cases[] = {
        {"a line's setting given again",
         "line con 0\rexec-timeout 0 0\rprivilege level 15\rexit\r",
         {{con0 + " exec-timeout 0 0\r\n privilege level 15\r\n logging synchronous\r\nline aux",
           1},
          {" exec-timeout 0 0\r\n", 2}}}, // con 0 and aux 0
        {"a new value replaces the old one where it was",
         "line con 0\rexec-timeout 5 0\r",
         {{con0 + " exec-timeout 5 0\r\n privilege level 15\r\n logging synchronous\r\nline aux",
           1},
          {" exec-timeout 0 0\r\n", 1}}},
        {"no removes the setting",
         "line con 0\rno logging synchronous\rno exec-timeout\r",
         {{con0 + " privilege level 15\r\nline aux", 1}, {" logging synchronous", 0}}},
        {"a switch turned on",
         "service password-encryption\r",
         {{"\r\nservice password-encryption\r\n", 1}, {"no service password-encryption", 0}}},
        {"a switch turned on, then off again",
         "service password-encryption\rno service password-encryption\r",
         {{"\r\nno service password-encryption\r\n", 1}, {"\r\nservice password-encryption", 0}}},
        {"a switch already off, given again",
         "no service password-encryption\rno ip domain lookup\rno ip http server\r",
         {{"\r\nno service password-encryption\r\n", 1},
          {"\r\nno ip domain lookup\r\n", 1},
          {"\r\nno ip http server\r\n", 1}}},
        {"both spellings of a setting are one setting",
         "ip domain-lookup\rip domain name a.example\rip domain-name b.example\r",
         {{"\r\nip domain-lookup\r\n", 1},
          {"ip domain lookup", 0},
          {"\r\nip domain-name b.example\r\n", 1},
          {"a.example", 0}}},
        {"a global setting given twice",
         "logging buffered 4096\rlogging buffered 8192\r",
         {{"\r\nlogging buffered 8192\r\n", 1}, {"logging buffered 4096", 0}}},
        {"lines that may be many stay, each once",
         "ip route 10.99.0.0 255.255.0.0 1.1.1.1\rip route 10.99.0.0 255.255.0.0 2.2.2.2\r"
         "ip route 10.99.0.0 255.255.0.0 1.1.1.1\r",
         {{"\r\nip route 10.99.0.0 255.255.0.0 1.1.1.1\r\n", 1},
          {"\r\nip route 10.99.0.0 255.255.0.0 2.2.2.2\r\n", 1}}},
        {"no with the start of lines removes each of them",
         "ip route 10.99.0.0 255.255.0.0 1.1.1.1\rip route 10.99.0.0 255.255.0.0 2.2.2.2\r"
         "ip route 10.98.0.0 255.255.0.0 1.1.1.1\rno ip route 10.99.0.0 255.255.0.0\r",
         {{"10.99.0.0", 0}, {"\r\nip route 10.98.0.0 255.255.0.0 1.1.1.1\r\n", 1}}},
        {"an interface's description given twice",
         "interface fa0/1\rdescription first\rdescription second\rno shutdown\r",
         {{"interface FastEthernet0/1\r\n no ip address\r\n duplex auto\r\n speed auto\r\n"
           " description second\r\n!\r\n",
           1},
          {"first", 0}}},
        {"a new loopback is up",
         "interface Loopback1\rip address 10.0.0.1 255.255.255.255\r",
         {{"interface Loopback1\r\n ip address 10.0.0.1 255.255.255.255\r\n!\r\n", 1}}},
        {"a loopback shut down",
         "interface Loopback2\rshutdown\r",
         {{"interface Loopback2\r\n no ip address\r\n shutdown\r\n!\r\n", 1}}},
        {"a new interface of another kind is shut down",
         "interface Tunnel1\r",
         {{"interface Tunnel1\r\n no ip address\r\n shutdown\r\n!\r\n", 1}}},
        {"a loopback entered again keeps its state",
         "interface Loopback1\rexit\rinterface Loopback1\rdescription x\r",
         {{"interface Loopback1\r\n no ip address\r\n description x\r\n!\r\n", 1}}},
        {"no interface removes a virtual interface, not a physical one",
         "interface Loopback1\rexit\rno interface Loopback1\rno interface fa0/0\r",
         {{"Loopback1", 0}, {"\r\ninterface FastEthernet0/0\r\n", 1}}},
        {"no router removes the process",
         "router ospf 1\rnetwork 10.0.0.0 0.255.255.255 area 0\rexit\rno router ospf 1\r",
         {{"router ospf", 0}, {"network 10.0.0.0", 0}}},
        {"a router's networks, one given twice",
         "router ospf 1\rnetwork 10.0.0.0 0.255.255.255 area 0\rrouter-id 1.1.1.1\r"
         "network 10.0.0.0 0.255.255.255 area 0\rrouter-id 2.2.2.2\r"
         "network 172.16.0.0 0.0.255.255 area 0\r",
         {{"router ospf 1\r\n network 10.0.0.0 0.255.255.255 area 0\r\n router-id 2.2.2.2\r\n"
           " network 172.16.0.0 0.0.255.255 area 0\r\n!\r\n",
           1}}},
        {"no hostname", "no hostname\r", {{"\r\nhostname Router\r\n", 1}, {"hostname R3", 0}}},
        {"comments are not kept", "! a comment\r!\r", {{"a comment", 0}}},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        Console c;
        // "end" works from any depth of configuration, so a row may stop inside an interface, line
        // or router section without closing it.
        c.type("enable\rconf t\r" + tc.lines + "end\r");
        const std::string run = c.type("show running-config\r");
        for (const auto &[part, times] : tc.parts)
            EXPECT_EQ(count_of(run, part), static_cast<std::size_t>(times)) << part << "\n" << run;
    }

    // Comments leave the listing as it was; a loopback is up in the brief too.
    Console fresh, commented;
    // Both consoles finish in enable mode with the same hostname, so the two outputs can be
    // compared whole, closing prompt included.
    commented.type("enable\rconf t\r!\r! x\rend\r");
    fresh.type("enable\r");
    EXPECT_EQ(commented.type("show running-config\r"), fresh.type("show running-config\r"));
    Console loop;
    loop.type("enable\rconf t\rint lo7\rip address 10.7.7.7 255.255.255.255\rend\r");
    EXPECT_TRUE(std::regex_search(loop.type("show ip interface brief\r"),
                                  std::regex("Loopback7 +10\\.7\\.7\\.7 +YES manual up +up")));
}

TEST(RouterConsole, StoredConfigurationIsBounded)
{
    Console c;
    c.type("enable\rconf t\r");
    // 100 more lines than fit, each with a different host name, because a repeated line would be
    // stored once and would not fill the space.
    for (std::size_t i = 0; i < CONFIG_LINES_MAX + 100; ++i)
        c.type("ip host h" + std::to_string(i) + " 10.0.0.1\r");
    c.type("interface Tunnel9\r"); // a new section past the limit is not kept either
    c.type("description lost\rend\r");
    EXPECT_EQ(c.r.stored_lines, CONFIG_LINES_MAX);
    const std::string run = c.type("show run\r");
    // The names h3999 and h4000 tie these checks to a limit of 4000 lines: counting from h0, h3999
    // is the last one kept. Changing CONFIG_LINES_MAX means changing them.
    EXPECT_NE(run.find("ip host h3999 10.0.0.1\r\n"), std::string::npos);
    EXPECT_EQ(run.find("ip host h4000 "), std::string::npos);
    EXPECT_EQ(run.find("Tunnel9"), std::string::npos);
    // The 102 lines refused are the 100 extra hosts, the Tunnel9 interface and its description.
    // The description must not end up in some other section either.
    EXPECT_NE(run.find("! 102 further configuration lines"), std::string::npos);
}

TEST(RouterConsole, CountersCoverEverythingBeforeTheCommandLine)
{
    Console c;
    // The size of 16 keeps the NUL after "conf t\r" in the string. All 33 bytes count, line feeds,
    // NUL and delete included, but the lines are the five '\r': "enable", "conf t", the edited
    // line, the empty one and "end".
    const std::string before =
        std::string("enable\r\nconf t\r\0", 16) + "descr x\x7fy\r\n\n" + "\r" + "end\r";
    c.type(before);
    EXPECT_EQ(c.type("show lab counters\r"),
              "show lab counters\r\nbytes received: " + std::to_string(before.size()) +
                  ", lines received: 5, bytes dropped: 0\r\nmost bytes waiting: 0\r\n"
                  "most output bytes waiting: 0, output waited: 0 ms, longest output wait: 0 ms, "
                  "log lines: 0\r\nR3#");
    // The next call counts the first one too, and works from configuration mode.
    c.type("conf t\r");
    // 33 bytes before, 18 for the first counters command and 7 for "conf t\r" make 58, and those
    // two lines raise the count from 5 to 7. The "do" line itself is again left out.
    const std::size_t total = before.size() + std::string("show lab counters\rconf t\r").size();
    EXPECT_NE(c.type("do show lab counters\r")
                  .find("bytes received: " + std::to_string(total) +
                        ", lines received: 7, bytes dropped: 0\r\n"),
              std::string::npos);
}

// Bytes the console port dropped count as received, where they came in the
// stream: those before the command line are in its figures, later ones not.
TEST(RouterConsole, CountersPlaceDroppedBytesInTheStream)
{
    Console c;
    c.type("enable\rsh");   // 9 bytes typed, the line begun
    router_dropped(c.r, 5); // lost in the middle of that line
    c.type("\r");
    router_dropped(c.r, 2); // lost between two lines
    router_dropped(c.r, 1);
    std::string out = c.type("show lab counters");
    router_dropped(c.r, 40); // lost inside the command line: after its start
    out += c.type("\r");
    // 9 bytes typed, 5 lost, 1 for '\r', then 2 + 1 lost make 18, of which 8 were dropped. The 40
    // lost inside the command line must not show yet.
    EXPECT_NE(out.find("bytes received: 18, lines received: 2, bytes dropped: 8\r\n"),
              std::string::npos)
        << out;
    // The previous command now counts in full: 17 characters, the 40 bytes lost within it and its
    // '\r' bring 18 to 76, and the dropped bytes from 8 to 48.
    EXPECT_NE(c.type("show lab counters\r")
                  .find("bytes received: " + std::to_string(18 + 17 + 40 + 1) +
                        ", lines received: 3, bytes dropped: 48\r\n"),
              std::string::npos);
}

// Key generation prints its first lines and leaves the router busy: it takes
// no bytes (not even to count them) until the server resumes it.
TEST(RouterConsole, KeyGenerationKeepsTheRouterBusyUntilResumed)
{
    // The key name is the hostname and the domain, "lab" if none was set, and the size is 1024
    // bits unless a modulus is given. 360 and 4096 are the ends of the accepted range. "0512" is
    // read as decimal 512, not as octal. The interface row shows that the command also works in a
    // section and returns to it.
    const struct {
        std::string keys; // after "enable", "conf t"
        const char *name;
        int bits;
        const char *prompt;
    } cases[] = {
        {"crypto key generate rsa\r", "R3.lab", 1024, "R3(config)#"},
        {"cry k g r mod 2048\r", "R3.lab", 2048, "R3(config)#"},
        {"CRYPTO KEY GENERATE RSA MODULUS 360\r", "R3.lab", 360, "R3(config)#"},
        {"crypto key generate rsa modulus 4096\r", "R3.lab", 4096, "R3(config)#"},
        {"ip domain-name example.net\rcrypto key generate rsa\r", "R3.example.net", 1024,
         "R3(config)#"},
        {"ip domain name lab.example\rhostname edge\rcrypto key gen rsa modulus 0512\r",
         "edge.lab.example", 512, "edge(config)#"},
        {"interface fa0/0\rcrypto key generate rsa\r", "R3.lab", 1024, "R3(config-if)#"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.keys);
        Console c;
        c.type("enable\rconf t\r");
        const std::string out = c.type(tc.keys);
        const std::string n = std::to_string(tc.bits);
        // The output must stop at the dots with no prompt after them, since the router isn't ready
        // for a command yet.
        EXPECT_TRUE(ends_with(out, std::string("\r\nThe name for the keys will be: ") + tc.name +
                                       "\r\n% The key modulus size is " + n +
                                       " bits\r\n% Generating " + n +
                                       " bit RSA keys, keys will be non-exportable..."))
            << out;
        EXPECT_TRUE(c.r.busy);
        const std::uint64_t received = c.r.bytes_received;
        // These keys are lost, not queued. Had "end" been kept, the prompt checked after the
        // resume would be that of enable mode.
        EXPECT_EQ(c.type("end\rshow run\r"), "");
        EXPECT_EQ(c.r.bytes_received, received);

        std::string done;
        // The caller supplies the elapsed seconds, so no real time has to pass; the text and the
        // prompt are then printed and keys are taken again.
        router_resume(c.r, 20, done);
        EXPECT_EQ(done, std::string("\r\n[OK] (elapsed time was 20 seconds)\r\n") + tc.prompt);
        EXPECT_FALSE(c.r.busy);
        EXPECT_EQ(c.type("end\r"), "end\r\n" + c.r.hostname + "#");
        // The key generation is not configuration.
        EXPECT_EQ(c.type("show run\r").find("crypto key"), std::string::npos);
        done.clear();
        // Resuming a router that isn't busy must print nothing, or a stray second prompt would
        // appear on the terminal.
        router_resume(c.r, 20, done); // once only
        EXPECT_EQ(done, "");
    }
}

TEST(RouterConsole, KeyGenerationErrors)
{
    // 359 and 4097 lie just outside the accepted range. The caret marks the start of the refused
    // word, so for "-1024" it stands under the minus sign.
    const struct {
        const char *keys;
        const char *marked; // the word the '^' marks; nullptr: incomplete command
    } cases[] = {
        {"crypto key generate rsa modulus 359\r", "359"},
        {"crypto key generate rsa modulus 4097\r", "4097"},
        {"crypto key generate rsa modulus 10240\r", "10240"},
        {"crypto key generate rsa modulus 1k\r", "1k"},
        {"crypto key generate rsa modulus -1024\r", "-1024"},
        {"crypto key generate rsa modulus 1024 now\r", "now"},
        {"crypto key generate rsa label x\r", "label"},
        {"crypto key generate dsa\r", "dsa"},
        {"crypto key zeroize rsa\r", "zeroize"},
        {"crypto key generate rsa modulus\r", nullptr},
        {"crypto key generate\r", nullptr},
        {"crypto key\r", nullptr},
    };
    const std::string prompt = "R3(config)#";
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.keys);
        Console c;
        c.type("enable\rconf t\r");
        const std::string keys = tc.keys;
        const std::string out = c.type(keys);
        // For "modulus 359" the number is at offset 32 and the prompt takes 11, so the caret
        // follows 43 spaces. find returns the first occurrence, so a marked word must not appear
        // earlier in its own command.
        const std::string said = tc.marked
                                     ? std::string(prompt.size() + keys.find(tc.marked), ' ') +
                                           "^\r\n% Invalid input detected at '^' marker.\r\n\r\n"
                                     : "% Incomplete command.\r\n\r\n";
        // The final '\r' is cut off because it is echoed as "\r\n". Comparing the whole output
        // also proves that no key generation text was printed before the error.
        EXPECT_EQ(out, keys.substr(0, keys.size() - 1) + "\r\n" + said + prompt);
        EXPECT_FALSE(c.r.busy);
    }
    // Outside configuration mode the command does not exist.
    for (const char *keys : {"crypto key generate rsa\r", "enable\rcrypto key generate rsa\r"}) {
        // The caret stands under the first letter of "crypto": "R3>" and "R3#" are both three
        // characters wide, so one expected text serves both modes.
        SCOPED_TRACE(keys);
        Console c;
        const std::string out = c.type(keys);
        EXPECT_NE(out.find("   ^\r\n% Invalid input detected"), std::string::npos) << out;
        EXPECT_FALSE(c.r.busy);
    }
    // Other crypto lines are configuration, kept as they are.
    Console c;
    // A bare "crypto" is stored like any other line, whereas "crypto key" is an incomplete
    // command; the special handling begins with the second word.
    c.type("enable\rconf t\rcrypto isakmp policy 10\rcrypto\rend\r");
    EXPECT_FALSE(c.r.busy);
    const std::string run = c.type("show run\r");
    EXPECT_NE(run.find("\r\ncrypto isakmp policy 10\r\ncrypto\r\n"), std::string::npos);
}

TEST(RouterConsole, ShowVersionAndClock)
{
    Console c;
    const std::string ver = c.type("show version\r");
    EXPECT_GE(count_of(ver, "\r\n"), 12u);
    EXPECT_NE(ver.find("R3 uptime is 0 minutes\r\n"), std::string::npos) << ver;
    EXPECT_NE(ver.find("2 FastEthernet interfaces\r\n4 Serial interfaces\r\n"), std::string::npos);
    // regex_match has to cover the whole string, so nothing may stand before the '*' or after the
    // line break. The day is two places wide with a space in front of a single digit, as in " 7"
    // or "17".
    EXPECT_TRUE(std::regex_match(
        show_clock(),
        std::regex(
            R"(\*\d\d:\d\d:\d\d\.\d{3} UTC [A-Z][a-z]{2} [A-Z][a-z]{2} [ 123]\d \d{4}\r\n)")))
        << show_clock();
}

TEST(RouterConsole, InterfaceNames)
{
    // An empty name stands for text that is no interface: an unknown kind, a kind without a
    // number, a number with a letter in it, or a number alone. Case and a space before the number
    // make no difference, and a subinterface suffix such as ".100" is kept.
    const struct {
        const char *typed;
        const char *name;
    } cases[] = {
        {"fa0/0", "FastEthernet0/0"},
        {"Gi 0/1", "GigabitEthernet0/1"},
        {"s1/0.100", "Serial1/0.100"},
        {"LOOPBACK 12", "Loopback12"},
        {"e0", "Ethernet0"},
        {"port-channel1", "Port-channel1"},
        {"bogus0", ""},
        {"fa", ""},
        {"fa0/x", ""},
        {"0/0", ""},
    };
    for (const auto &tc : cases)
        EXPECT_EQ(canonical_interface(tc.typed), tc.name) << tc.typed;
}

TEST(RouterConsole, SurvivesArbitraryBytes)
{
    // The fixed seed makes mt19937 give the same numbers on every run, so a failure can be
    // repeated.
    std::mt19937 rng(99);
    Console c;
    c.type("enable\rconf t\r"); // reach the modes with the most state
    std::string out;
    for (int i = 0; i < 200000; ++i) {
        const int pick = static_cast<int>(rng() % 10);
        // One draw in ten is Enter and one is a space, so that lines end and split into words
        // often enough to reach the command parser; uniformly random bytes would mostly just fill
        // the line up.
        const char ch = pick == 0 ? '\r' : pick == 1 ? ' ' : static_cast<char>(rng() % 256);
        router_feed(c.r, ch, out);
        // ASSERT ends the test at the first breach, where EXPECT could repeat the same failure for
        // each remaining byte.
        ASSERT_LE(c.r.line.size(), LINE_LIMIT);
        ASSERT_LE(c.r.stored_lines, CONFIG_LINES_MAX);
        // A busy router ignores its input, so without the resume a chance key generation would
        // leave the rest of the loop testing nothing.
        if (c.r.busy) // generating keys: the time passes at once
            router_resume(c.r, 0, out);
        // A closed router ignores its input too. router_init has to make a used Router fit for a
        // new session, which then starts in user mode with default settings.
        if (c.r.closed) // random keys may well log out; start a new session
            router_init(c.r, 3, std::time(nullptr));
        // Output is not checked here; emptying it keeps the string from growing over 200000 steps.
        out.clear();
    }
}

} // namespace
