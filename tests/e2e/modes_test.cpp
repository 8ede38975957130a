// Terminal modes stay with the session that set them: leaving its screen
// puts them back, returning turns them on again, the prompt and other
// sessions get a plain terminal, and so does the shell after twik ends. A
// hidden session's output is kept, the newest of it, for when it is shown.
#include "twik_fixture.h"

#include <csignal>
#include <string>

using namespace twik_e2e;

namespace
{

const std::string E = "\x1b";
// What a Linux guest with a mouse-aware tool leaves on: mouse reporting, no
// cursor, application cursor keys and keypad, bracketed paste.
const std::string kSets = E + "[?1000h" + E + "[?25l" + E + "[?1h" + E + "=" + E + "[?2004h";
// What twik writes to put them back, and to turn them on again.
const std::string kResets = E + "[?1l" + E + "[?25h" + E + "[?2004l" + E + "[?1000l" + E + ">";
const std::string kReturns = E + "[?1h" + E + "[?25l" + E + "[?2004h" + E + "[?1000h" + E + "=";

// Greets and sets the modes right after, in one write (so that its last
// line is the same however twik reads it), then records.
const std::string kSetsModes =
    "stty raw -echo\n"
    "printf 'fake telnet %s %s\\n\\033[?1000h\\033[?25l\\033[?1h\\033=\\033[?2004h' \"$1\" \"$2\"\n"
    "exec cat >> \"DIR/rx.$2\"\n";

// Port 2001 sets modes; every other port is a plain recorder.
std::string stand_in()
{
    return "if [ \"$2\" = 2001 ]; then\n" + kSetsModes + "fi\n" + std::string(kRecorder);
}

TEST_F(TwikTest, ModesArePutBackOnLeavingAndTurnedOnAgainOnReturning)
{
    use_telnet(stand_in());
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_session("r1 linux", 2001));
    ASSERT_TRUE(tw.expect_next(kSets));
    // Ctrl+X: the resets come before anything of twik's own.
    ASSERT_TRUE(type(std::string(1, kCtrlX)));
    ASSERT_TRUE(tw.expect_next(kResets + kPrompt));
    // A plain session, shown and left: not one byte more than ever.
    ASSERT_TRUE(open_session("r2 router", 2002));
    ASSERT_TRUE(type("show ip route"));
    EXPECT_TRUE(wait_until([&] { return read_file(rx(2002)) == "show ip route"; }));
    ASSERT_TRUE(back_to_prompt());
    // Back to the first: its modes, then where it stood on its own screen (a
    // fresh row after its greeting, as text); it wrote nothing meanwhile.
    ASSERT_TRUE(type(enter("0")));
    ASSERT_TRUE(tw.expect_next("0\n" + kReturns + "\n"));
    ASSERT_TRUE(type("x"));
    EXPECT_TRUE(wait_until([&] { return read_file(rx(2001)) == "x"; }));
    // A switch straight to the plain one puts them back first.
    ASSERT_TRUE(type(std::string(1, kCtrlX)));
    ASSERT_TRUE(tw.expect_next(kResets + kPrompt));
    ASSERT_TRUE(type(enter("1")));
    ASSERT_TRUE(tw.expect_next("1\nfake telnet localhost 2002\n"));
    ASSERT_TRUE(type(std::string(1, kCtrlX)));
    ASSERT_TRUE(tw.expect_next(kPrompt));
    EXPECT_EQ(tw.unread(), "");
}

// Output shown at the prompt goes out exactly; a mode it turns on is put
// back right after it, and is on again when the user returns.
TEST_F(TwikTest, ModeTurnedOnAtThePromptIsPutBackAtOnce)
{
    use_telnet(writes_on_cue(R"(\033[?2004hguest$ )"));
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_session("r1", 2001));
    ASSERT_TRUE(back_to_prompt());
    dir.write("go.2001", "");
    // The prompt's row cleared first, the output, the mode put back.
    ASSERT_TRUE(tw.expect_next("\r" + E + "[J" + E + "[?2004hguest$ " + E + "[?2004l"));
    // The current session again: the prompt comes back under the output that
    // stopped mid-line on a new row (when it has been quiet, or at the key;
    // CR LF written behind session output, where the terminal's output
    // processing is off), then the session's mode, once, then its last line
    // as text, on the session's screen.
    ASSERT_TRUE(type(enter("0")));
    ASSERT_TRUE(tw.expect_next("\n" + E + "[JTWIK> 0\n" + E + "[?2004hguest$ "));
    ASSERT_TRUE(type(std::string(1, kCtrlX)));
    ASSERT_TRUE(tw.expect_next(E + "[?2004l" + kPrompt));
}

// However twik ends, the resets are written before its last line break.
class EndingWithModes : public TwikTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(EndingWithModes, PutsTheModesBackBeforeItEnds)
{
    use_telnet(stand_in());
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_session("r1", 2001));
    ASSERT_TRUE(tw.expect_next(kSets));
    ASSERT_TRUE(wait_sessions(1));
    if (GetParam() == 0)
        ASSERT_TRUE(type(std::string(1, kCtrlP)));
    else
        ASSERT_EQ(kill(tw.pid(), GetParam()), 0);
    EXPECT_TRUE(exited_with(tw.wait_exit(), 1));
    EXPECT_TRUE(tw.expect_next(kResets + "\n"));
    EXPECT_TRUE(tw.terminal_restored());
}

INSTANTIATE_TEST_SUITE_P(Ways, EndingWithModes, ::testing::Values(0, SIGINT, SIGTERM, SIGHUP),
                         [](const auto &info) {
                             return info.param == 0 ? std::string("ctrl_p")
                                                    : std::to_string(info.param);
                         });

// A session that ends while shown leaves a plain terminal behind.
TEST_F(TwikTest, SessionEndingWhileShownPutsItsModesBack)
{
    use_telnet("stty raw -echo\necho \"fake telnet $*\"\n"
               "printf '\\033[?1049h\\033[?25l'\nread line\n");
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_session("r1", 2001));
    ASSERT_TRUE(tw.expect_next(E + "[?1049h" + E + "[?25l"));
    ASSERT_TRUE(type(kEnter));
    ASSERT_TRUE(tw.expect_next(E + "[?25h" + E + "[?1049l" + "\n\rsession 0 (r1) ended" + kPrompt));
    ASSERT_TRUE(wait_sessions(0));
    ASSERT_TRUE(type(enter("Z")));
    EXPECT_TRUE(tw.expect_next(kVersionAfterZ));
}

// --- a hidden session's output ---

struct HiddenCase {
    const char *name;
    int lines;   // written while hidden, after turning on the alternate screen
    bool notice; // more than the hold: the oldest went
};

void PrintTo(const HiddenCase &c, std::ostream *os)
{
    *os << c.name;
}

class HiddenOutput : public TwikTest, public ::testing::WithParamInterface<HiddenCase>
{
};

std::string numbered_lines(int n)
{
    std::string s;
    char line[32];
    for (int i = 1; i <= n; i++) {
        snprintf(line, sizeof line, "%07d hidden line\n", i);
        s += line;
    }
    return s;
}

// While another session is shown, the hidden one writes all it has without
// waiting long on twik (its longest write is recorded); switching back shows
// exactly its newest output, from a line start, after its modes as they
// stood there and, if output went, a line saying how much.
TEST_P(HiddenOutput, IsReadAllAlongAndItsNewestIsShown)
{
    const HiddenCase c = GetParam();
    use_telnet(R"(if [ "$2" = 2001 ]; then
stty raw -echo
echo "fake telnet $*"
while [ ! -e "DIR/go.$2" ]; do sleep 0.01; done
exec python3 -c '
import os, sys, time
out = b"\x1b[?1049h" + b"".join(b"%07d hidden line\n" % i for i in range(1, int(sys.argv[1]) + 1))
longest = 0.0
for k in range(0, len(out), 65536):
    start = time.monotonic()
    os.write(1, out[k:k + 65536])
    longest = max(longest, time.monotonic() - start)
open(sys.argv[2], "w").write("%.3f" % longest)
rx = open(sys.argv[3], "ab", buffering=0)
while True:
    rx.write(os.read(0, 4096))
' )" + std::to_string(c.lines) +
               R"( "DIR/longest.$2" "DIR/rx.$2"
fi
)" + std::string(kRecorder));
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_session("r1 guest", 2001));
    ASSERT_TRUE(back_to_prompt());
    ASSERT_TRUE(open_session("r2", 2002));
    dir.write("go.2001", "");
    ASSERT_TRUE(wait_until([&] { return !read_file(dir.file("longest.2001")).empty(); },
                           milliseconds(60000)))
        << "the hidden session never got all its output written";
    // Blocked for good, it would never have finished; this bound only
    // catches a writer held up for long, on any machine.
    EXPECT_LT(std::stod(read_file(dir.file("longest.2001"))), 5.0);
    EXPECT_EQ(tw.unread(), "") << "hidden output reached the screen";
    ASSERT_TRUE(back_to_prompt());

    // A command typed right behind the switch.
    const size_t start = tw.output().size() - tw.unread().size();
    ASSERT_TRUE(type(enter("0") + "show clock"));
    const std::string all = numbered_lines(c.lines);
    const std::string last = all.substr(all.size() - 20);
    ASSERT_TRUE(tw.expect(last, milliseconds(30000)));
    std::string shown = tw.output().substr(start);
    if (!c.notice) {
        EXPECT_EQ(shown, "0\n" + E + "[?1049h" + all);
    } else {
        // The notice on the plain screen, then the session's modes and what was kept.
        std::string head = "0\n[r1 guest: ";
        ASSERT_EQ(shown.compare(0, head.size(), head), 0) << escape(shown.substr(0, 80));
        size_t notice_end = shown.find(" MB of earlier output not kept]\n");
        ASSERT_NE(notice_end, std::string::npos) << escape(shown.substr(0, 80));
        std::string modes_back = shown.substr(notice_end + 32, 8);
        EXPECT_EQ(modes_back, E + "[?1049h") << escape(modes_back);
        std::string tail = shown.substr(notice_end + 32 + 8);
        ASSERT_LE(tail.size(), 512u * 1024);
        EXPECT_GT(tail.size(), 512u * 1024 - 20);
        EXPECT_EQ(all.compare(all.size() - tail.size(), tail.size(), tail), 0)
            << "not the newest output: " << escape(tail.substr(0, 40));
        EXPECT_EQ(all[all.size() - tail.size() - 1], '\n') << "the kept output starts mid-line";
    }
    EXPECT_TRUE(wait_until([&] { return read_file(rx(2001)) == "show clock"; }))
        << escape(read_file(rx(2001)));
    ASSERT_TRUE(type(std::string(1, kCtrlX)));
    EXPECT_TRUE(tw.expect_next(E + "[?1049l" + kPrompt));
}

INSTANTIATE_TEST_SUITE_P(Amounts, HiddenOutput,
                         ::testing::Values(HiddenCase{"less_than_the_hold", 10000, false},
                                           HiddenCase{"eight_megabytes", 400000, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// --- one alternate screen and the keyboard's encodings ---

// What a terminal with one alternate screen makes of the bytes it receives,
// as far as the keys it sends go: the screen in use, each screen's kitty
// keyboard stack (its depth and base flags) and modifyOtherKeys' level. Any
// of 47, 1047 and 1049 enters the alternate screen and the reset of any
// leaves it; CAN and SUB abandon a sequence; ESC c resets everything.
class KeyboardModel
{
  public:
    void feed(const std::string &bytes)
    {
        for (unsigned char c : bytes)
            byte(c);
    }
    bool alt = false;
    int depth[2] = {0, 0};
    int base[2] = {0, 0};
    int other_keys = 0;

    // The screen in use sends plain keys, and it is the main screen.
    bool plain_main() const
    {
        return !alt && depth[0] == 0 && base[0] == 0 && other_keys == 0;
    }
    // The same screen and the same keys as s, on the screens in use (a
    // stack of the alternate screen left behind matters only on it).
    bool same_keys(const KeyboardModel &s) const
    {
        return alt == s.alt && depth[0] == s.depth[0] && base[0] == s.base[0] &&
               other_keys == s.other_keys &&
               (!alt || (depth[1] == s.depth[1] && base[1] == s.base[1]));
    }
    std::string describe() const
    {
        return std::string(alt ? "alternate" : "main") + " screen, kitty depth " +
               std::to_string(depth[0]) + "/" + std::to_string(depth[1]) + ", base " +
               std::to_string(base[0]) + "/" + std::to_string(base[1]) + ", modifyOtherKeys " +
               std::to_string(other_keys);
    }

  private:
    void byte(unsigned char c)
    {
        if (c == 0x18 || c == 0x1a) {
            state_ = 0;
        } else if (c == 0x1b) {
            state_ = 1;
        } else if (state_ == 1) {
            params_.clear();
            if (c == 'c')
                *this = KeyboardModel();
            state_ = c == '[' ? 2 : 0;
        } else if (state_ == 2) {
            if (c >= 0x20 && c <= 0x3f) {
                params_ += static_cast<char>(c);
            } else {
                state_ = 0;
                act(static_cast<char>(c));
            }
        }
    }

    void act(char final)
    {
        const char lead = params_.empty() ? 0 : params_[0];
        const std::vector<int> n = lead != 0 ? private_numbers(params_) : std::vector<int>{};
        const int s = alt ? 1 : 0;
        if (lead == '?' && (final == 'h' || final == 'l')) {
            for (int mode : n)
                if (mode == 47 || mode == 1047 || mode == 1049)
                    alt = final == 'h';
        } else if (lead == '>' && final == 'u') {
            depth[s]++;
        } else if (lead == '<' && final == 'u') {
            int pop = n[0] > 0 ? n[0] : 1;
            if (pop > depth[s])
                base[s] = 0;
            depth[s] = pop > depth[s] ? 0 : depth[s] - pop;
        } else if (lead == '=' && final == 'u' && depth[s] == 0) {
            base[s] = n[0] > 0 ? n[0] : 0; // how 1 only, as twik writes it
        } else if (lead == '>' && final == 'm' && (n[0] == 4 || n[0] == -1)) {
            other_keys = n.size() > 1 && n[1] > 0 ? n[1] : 0;
        }
    }

    int state_ = 0; // text, after ESC, in a CSI
    std::string params_;
};

KeyboardModel keyboard_of(const std::string &bytes)
{
    KeyboardModel m;
    m.feed(bytes);
    return m;
}

// For printf in the stand-in's script.
std::string printf_form(const std::string &bytes)
{
    std::string out;
    for (char c : bytes)
        out += c == '\x1b' ? std::string("\\033") : std::string(1, c);
    return out;
}

struct ScreensCase {
    const char *name;
    std::string guest; // what the guest writes, shown and again at the prompt
};

void PrintTo(const ScreensCase &c, std::ostream *os)
{
    *os << c.name;
}

class OneAlternateScreen : public TwikTest, public ::testing::WithParamInterface<ScreensCase>
{
};

// Whatever mix of the alternate screen's three modes the guest writes around
// kitty pushes and modifyOtherKeys, the terminal is on its main screen with
// plain keys at the prompt (after the guest's output shown in the session,
// and after output that arrives at the prompt) and after twik ends; a switch
// back gives it the guest's screen and keys again.
TEST_P(OneAlternateScreen, ThePromptAndTheShellAfterTwikGetPlainKeys)
{
    const ScreensCase c = GetParam();
    use_telnet(writes_on_cue(printf_form(c.guest) + "ready", printf_form(c.guest) + "again"));
    const KeyboardModel guest = keyboard_of(c.guest);
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_session("r1", 2001));
    dir.write("go.2001", "");
    ASSERT_TRUE(tw.expect_next(c.guest + "ready"));
    ASSERT_TRUE(keyboard_of(tw.raw_output()).same_keys(guest));

    ASSERT_TRUE(type(std::string(1, kCtrlX)));
    ASSERT_TRUE(tw.expect(kPrompt));
    EXPECT_TRUE(keyboard_of(tw.raw_output()).plain_main())
        << keyboard_of(tw.raw_output()).describe() << "\n"
        << escape(tw.unread());

    ASSERT_TRUE(type(enter("0")));
    EXPECT_TRUE(wait_until([&] {
        tw.collect_now();
        return keyboard_of(tw.raw_output()).same_keys(guest);
    })) << keyboard_of(tw.raw_output()).describe();
    ASSERT_TRUE(to_prompt());
    EXPECT_TRUE(keyboard_of(tw.raw_output()).plain_main())
        << keyboard_of(tw.raw_output()).describe();

    // The same output once more, arriving at the prompt.
    dir.write("go2.2001", "");
    ASSERT_TRUE(tw.expect("again"));
    EXPECT_TRUE(wait_until([&] {
        tw.collect_now();
        return keyboard_of(tw.raw_output()).plain_main();
    })) << keyboard_of(tw.raw_output()).describe();

    ASSERT_TRUE(type(std::string(1, kCtrlP)));
    EXPECT_TRUE(exited_with(tw.wait_exit(), 1));
    tw.collect_now();
    EXPECT_TRUE(keyboard_of(tw.raw_output()).plain_main())
        << keyboard_of(tw.raw_output()).describe();
    EXPECT_TRUE(tw.terminal_restored());
}

INSTANTIATE_TEST_SUITE_P(
    Orders, OneAlternateScreen,
    ::testing::Values(
        ScreensCase{"left_by_47_then_pushed_on_the_main_screen",
                    E + "[?1049h" + E + "[?47l" + E + "[>1u" + E + "[?1049h"},
        ScreensCase{"pushed_on_the_alternate_screen_left_by_1049",
                    E + "[?47h" + E + "[>1u" + E + "[?1049l" + E + "[>4;1m"},
        ScreensCase{"entered_by_1047_left_by_47_entered_by_1049", E + "[?1047h" + E + "[>4;2m" + E +
                                                                      "[?47l" + E + "[>3u" + E +
                                                                      "[?1049h" + E + "[>1u"},
        ScreensCase{"pushes_on_both_screens_on_the_alternate_by_47",
                    E + "[>1u" + E + "[?1049h" + E + "[>1u" + E + "[?1047l" + E + "[?47h"},
        ScreensCase{"all_three_entered_one_reset", E + "[?47h" + E + "[?1047h" + E + "[>1u" + E +
                                                       "[?1049h" + E + "[?1047l" + E + "[>4;1m"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
