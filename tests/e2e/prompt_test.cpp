// The command line at the prompt as a terminal drives it: editing keys and
// history act, every escape sequence (keys twik has no use for, late answers
// of the terminal) is one key that is neither stored nor echoed, Enter works
// whether it comes as LF, CR or CR LF, characters of several bytes are
// erased whole, and all the echo reaches the terminal even when standard
// output is a file. Each case checks the exact bytes echoed, so that a byte
// of a sequence shown raw, or a cursor moved where the line did not, shows
// up; each ends with "Z" and Enter, whose exact answer shows that the line
// was left empty.
#include "twik_fixture.h"

#include <map>
#include <unistd.h>

using namespace twik_e2e;

namespace
{

const std::string E = "\x1b";
const std::string kEmptyList = kShowHeading + kPrompt;
const std::string kVersionList = kVersion + kPrompt;

// Keys as a terminal sends them at the prompt (normal cursor key mode).
const std::string kUp = E + "[A";
const std::string kDown = E + "[B";
const std::string kLeft = E + "[D";

struct KeysCase {
    const char *name;
    std::string keys;  // typed in one write, unless cut
    std::string shown; // exactly what twik writes in answer
    size_t cut = 0;    // when not 0: the keys go in two writes, split here
};

void PrintTo(const KeysCase &c, std::ostream *os)
{
    *os << c.name;
}

class PromptKeys : public TwikTest, public ::testing::WithParamInterface<KeysCase>
{
};

TEST_P(PromptKeys, EditTheLineThatRunsAndEchoNoSequence)
{
    const KeysCase &c = GetParam();
    ASSERT_TRUE(start_twik());
    if (c.cut == 0) {
        ASSERT_TRUE(type(c.keys));
    } else {
        ASSERT_TRUE(type(c.keys.substr(0, c.cut)));
        usleep(50000); // most likely two reads; either way the same answer
        ASSERT_TRUE(type(c.keys.substr(c.cut)));
    }
    ASSERT_TRUE(tw.expect_next(c.shown)) << "keys: " << escape(c.keys);
    ASSERT_TRUE(type(std::string("Z") + kEnter));
    EXPECT_TRUE(tw.expect_next(kVersionAfterZ));
}

// "shw", back one, "o": the cursor steps back over "w", the insertion
// writes "ow" and steps back again, Enter walks to the end.
const std::string kShwFixed = "shw\bow\bw";
// "how", to the start, "s": the whole line again, back to after "s".
const std::string kHowHomed = "how\b\b\bshow\b\b\bhow";
// "ho", to the start, "s", to the end, "w".
const std::string kHoEnded = "ho\b\bsho\b\bhow";
// "shoxw", back two, delete "x": the tail moves left, its old last column
// blanked.
const std::string kXDeleted = "shoxw\b\bw \b\bw";

// Keys or answers that are no editing key, each put between "sh" and "ow".
std::vector<KeysCase> ignored_sequences()
{
    const std::vector<std::pair<const char *, std::string>> sequences = {
        {"f1_ss3", E + "OP"},
        {"f5", E + "[15~"},
        {"f12", E + "[24~"},
        {"shift_f1", E + "[1;2P"},
        {"alt_x", E + "x"},
        {"f2_ss3", E + "OQ"},
        {"cursor_position_report", E + "[5;1R"},
        {"focus_in_and_out", E + "[I" + E + "[O"},
        {"device_attributes", E + "[?64;1;2;6;22c"},
        {"secondary_device_attributes", E + "[>41;354;0c"},
        {"paste_markers", E + "[200~" + E + "[201~"},
        {"osc_colour_answer_st", E + "]11;rgb:0000/0000/0000" + E + "\\"},
        {"osc_colour_answer_bel", E + "]10;rgb:ffff/ffff/ffff\a"},
        {"dcs_answer", E + "P1$r0m" + E + "\\"},
        {"kitty_alt_a", E + "[97;3u"},
        {"kitty_shift_enter", E + "[13;2u"},
        {"modify_other_keys_ctrl_y", E + "[27;5;121~"},
        {"mouse_sgr_press", E + "[<0;10;5M"},
    };
    std::vector<KeysCase> cases;
    for (const auto &[name, seq] : sequences)
        cases.push_back({name, "sh" + seq + "ow" + kEnter, "show" + kEmptyList});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(IgnoredSequences, PromptKeys, ::testing::ValuesIn(ignored_sequences()),
                         [](const auto &info) { return std::string(info.param.name); });

// A late answer of the terminal cut between two reads is still one key.
INSTANTIATE_TEST_SUITE_P(
    CutSequences, PromptKeys,
    ::testing::Values(
        KeysCase{"cursor_position_report", "sh" + E + "[5;1Row" + kEnter, "show" + kEmptyList, 5},
        KeysCase{"osc_answer", "sh" + E + "]11;rgb:0000/0000/0000\aow" + kEnter,
                 "show" + kEmptyList, 10},
        KeysCase{"left_after_esc", "shw" + kLeft + "o" + kEnter, kShwFixed + kEmptyList, 4}),
    [](const auto &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Moves, PromptKeys,
    ::testing::Values(
        // Up, Up, Left with no history and no text: nothing moves, nothing shows.
        KeysCase{"up_up_left_first", kUp + kUp + kLeft + "show" + kEnter, "show" + kEmptyList},
        KeysCase{"left", "shw" + kLeft + "o" + kEnter, kShwFixed + kEmptyList},
        KeysCase{"left_ss3", "shw" + E + "OD" + "o" + kEnter, kShwFixed + kEmptyList},
        KeysCase{"ctrl_left", "shw" + E + "[1;5D" + "o" + kEnter, kShwFixed + kEmptyList},
        KeysCase{"ctrl_b_ctrl_f", "shw\x02o\x06" + std::string(kEnter), kShwFixed + kEmptyList},
        KeysCase{"right", "shw" + kLeft + "o" + E + "[C" + kEnter, kShwFixed + kEmptyList},
        KeysCase{"home_csi", "how" + E + "[H" + "s" + kEnter, kHowHomed + kEmptyList},
        KeysCase{"home_ss3", "how" + E + "OH" + "s" + kEnter, kHowHomed + kEmptyList},
        KeysCase{"home_tilde_1", "how" + E + "[1~" + "s" + kEnter, kHowHomed + kEmptyList},
        KeysCase{"home_tilde_7", "how" + E + "[7~" + "s" + kEnter, kHowHomed + kEmptyList},
        KeysCase{"ctrl_a", "how\x01s" + std::string(kEnter), kHowHomed + kEmptyList},
        KeysCase{"end_csi", "ho\x01s" + E + "[F" + "w" + kEnter, kHoEnded + kEmptyList},
        KeysCase{"end_ss3", "ho\x01s" + E + "OF" + "w" + kEnter, kHoEnded + kEmptyList},
        KeysCase{"end_tilde_4", "ho\x01s" + E + "[4~" + "w" + kEnter, kHoEnded + kEmptyList},
        KeysCase{"end_tilde_8", "ho\x01s" + E + "[8~" + "w" + kEnter, kHoEnded + kEmptyList},
        KeysCase{"ctrl_e", "ho\x01s\x05w" + std::string(kEnter), kHoEnded + kEmptyList}),
    [](const auto &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Erases, PromptKeys,
    ::testing::Values(KeysCase{"delete_key", "shoxw" + kLeft + kLeft + E + "[3~" + kEnter,
                               kXDeleted + kEmptyList},
                      KeysCase{"ctrl_delete", "shoxw" + kLeft + kLeft + E + "[3;5~" + kEnter,
                               kXDeleted + kEmptyList},
                      KeysCase{"ctrl_d", "shoxw" + kLeft + kLeft + "\x04" + kEnter,
                               kXDeleted + kEmptyList},
                      // Ctrl+U at the end: back to the start, the rest of the line erased.
                      KeysCase{"ctrl_u", "shw\x15show" + std::string(kEnter),
                               "shw\b\b\b" + E + "[Kshow" + kEmptyList},
                      KeysCase{"ctrl_w", "show xyz\x17" + std::string(kEnter),
                               "show xyz\b\b\b" + E + "[K" + kEmptyList},
                      KeysCase{"ctrl_k", "showxyz" + repeat(kLeft, 3) + "\x0b" + kEnter,
                               "showxyz\b\b\b" + E + "[K" + kEmptyList},
                      // "é" is two bytes and one column: Backspace takes both, so that
                      // "Zor" is the version keyword and not a byte of "é" and "Zor".
                      KeysCase{"utf8_backspace", "\xc3\xa9\x7fZor" + std::string(kEnter),
                               "\xc3\xa9\b \bZor" + kVersionList},
                      // Home counts columns, not bytes; Delete takes the whole "é".
                      KeysCase{"utf8_delete_at_start", "\xc3\xa9Zor\x01" + E + "[3~" + kEnter,
                               "\xc3\xa9Zor\b\b\b\bZor \b\b\b\bZor" + kVersionList}),
    [](const auto &info) { return std::string(info.param.name); });

// Lines that ran come back with Up and go with Down; only what differs from
// the line shown is written.
INSTANTIATE_TEST_SUITE_P(
    History, PromptKeys,
    ::testing::Values(
        KeysCase{"up_up_runs_the_older",
                 "show" + std::string(kEnter) + "Z" + kEnter + kUp + kUp + kEnter,
                 "show" + kEmptyList + "Z" + kVersionList + "Z\bshow" + kEmptyList},
        KeysCase{"up_up_down_runs_the_newer",
                 "show" + std::string(kEnter) + "Z" + kEnter + kUp + kUp + kDown + kEnter,
                 "show" + kEmptyList + "Z" + kVersionList + "Z\bshow\b\b\b\bZ" + E + "[K" +
                     kVersionList},
        KeysCase{"up_stops_at_the_oldest", "Z" + std::string(kEnter) + repeat(kUp, 3) + kEnter,
                 "Z" + kVersionList + "Z" + kVersionList},
        // Down past the newest brings back what was being typed.
        KeysCase{"down_returns_to_the_typed_line",
                 "show" + std::string(kEnter) + "sh" + kUp + kDown + "ow" + kEnter,
                 "show" + kEmptyList + "show" + "\b\b" + E + "[Kow" + kEmptyList},
        // A recalled line is edited like a typed one.
        KeysCase{"up_then_edit",
                 "show" + std::string(kEnter) + "Zor" + kEnter + kUp + kLeft + kLeft + "\x0b" +
                     kEnter,
                 "show" + kEmptyList + "Zor" + kVersionList + "Zor\b\b" + E + "[K" + kVersionList}),
    [](const auto &info) { return std::string(info.param.name); });

// A terminal whose input translation is off (-icrnl) sends Enter as CR, and
// some send CR LF: either is one Enter.
TEST_F(TwikTest, EnterAsCarriageReturnRunsTheLineOnce)
{
    termios user = unusual_settings();
    user.c_iflag &= ~ICRNL;
    ASSERT_TRUE(start_twik(&user));
    ASSERT_TRUE(type("show\r"));
    ASSERT_TRUE(tw.expect_next("show" + kEmptyList));
    // CR LF: the LF is no second Enter (which would run "Zor" again).
    ASSERT_TRUE(type("Zor\r\n"));
    ASSERT_TRUE(tw.expect_next("Zor" + kVersionList));
    // An untouched CR still runs the last command again, as LF does.
    ASSERT_TRUE(type("\r"));
    ASSERT_TRUE(tw.expect_next(kVersionList));
    ASSERT_TRUE(type("sh\r\r"));
    ASSERT_TRUE(tw.expect_next("sh" + kEmptyList + kEmptyList));
    ASSERT_TRUE(type("Z\r"));
    EXPECT_TRUE(tw.expect_next(kVersionAfterZ));
}

// With standard output sent to a file, twik's texts go there, and every byte
// that edits the line on the screen (echo, erase, redraw) goes to the
// terminal: the file gets no byte of an edit, the terminal no text.
TEST_F(TwikTest, EditsReachTheTerminalWhenOutputIsAFile)
{
    const std::string out = dir.file("out.txt");
    ASSERT_TRUE(tw.start({"/bin/sh", "-c", "exec \"$0\" > \"$1\"", TWIK_BIN, out}, 24, 80, env));
    ASSERT_TRUE(wait_until([&] {
        const std::string text = read_file(out);
        return text.size() >= kFirstPrompt.size() &&
               text.compare(text.size() - kFirstPrompt.size(), kFirstPrompt.size(), kFirstPrompt) ==
                   0;
    })) << escape(read_file(out));
    const std::string start = read_file(out);
    ASSERT_EQ(start.rfind(kBannerStart, 0), 0u) << escape(start);
    // Backspace, then Up, Left, Left, Ctrl+K and "ow": "show" twice.
    ASSERT_TRUE(type("shox\x7fw" + std::string(kEnter)));
    ASSERT_TRUE(wait_until([&] { return read_file(out) == start + kEmptyList; }))
        << escape(read_file(out));
    ASSERT_TRUE(type(kUp + kLeft + kLeft + "\x0bow" + kEnter));
    ASSERT_TRUE(wait_until([&] { return read_file(out) == start + kEmptyList + kEmptyList; }))
        << escape(read_file(out));
    ASSERT_TRUE(type(std::string("Z") + kEnter));
    ASSERT_TRUE(wait_until([&] {
        return read_file(out) == start + kEmptyList + kEmptyList + kVersionList;
    })) << escape(read_file(out));
    EXPECT_TRUE(tw.expect_next("shox\b \bw" + std::string("show\b\b") + E + "[Kow" + "Z"));
    tw.collect_for(milliseconds(100));
    EXPECT_EQ(tw.unread(), "");
}

// --- the terminal's modes around the prompt ---

// What a terminal makes of the bytes it receives, as far as the checks below
// need: the DEC private modes set and reset (CSI ? n h / l), and kitty's
// keyboard pushes and pops (CSI > f u, CSI < n u). CAN and SUB abandon a
// sequence in progress, as terminals do, so that a cancelled sequence
// changes nothing and what follows it is text.
class TerminalModel
{
  public:
    void feed(const std::string &bytes)
    {
        for (unsigned char c : bytes)
            byte(c);
    }
    // Modes on, as "1049 2004"; empty when none is.
    std::string modes_on() const
    {
        std::string s;
        for (const auto &[mode, set] : modes_)
            if (set)
                s += (s.empty() ? "" : " ") + std::to_string(mode);
        return s;
    }
    int pushes = 0;
    int pops = 0; // entries popped, however many one sequence asked for

  private:
    enum State { Ground, Escape, Csi, String };

    void byte(unsigned char c)
    {
        if (c == 0x18 || c == 0x1a) {
            state_ = Ground;
            return;
        }
        if (c == 0x1b) {
            state_ = Escape;
            return;
        }
        switch (state_) {
        case Ground:
            return;
        case Escape:
            params_.clear();
            state_ = c == '[' ? Csi : (c == ']' || c == 'P' || c == '_') ? String : Ground;
            return;
        case Csi:
            if (c >= 0x20 && c <= 0x3f)
                params_ += static_cast<char>(c);
            else if (c >= 0x40 && c <= 0x7e) {
                state_ = Ground;
                act(static_cast<char>(c));
            }
            return;
        case String:
            if (c == 0x07)
                state_ = Ground;
            return;
        }
    }

    void act(char final)
    {
        if (params_.empty())
            return;
        const char lead = params_[0];
        if (lead == '?' && (final == 'h' || final == 'l')) {
            for (int n : private_numbers(params_))
                modes_[n] = final == 'h';
        } else if (lead == '>' && final == 'u') {
            pushes++;
        } else if (lead == '<' && final == 'u') {
            int n = private_numbers(params_)[0];
            pops += n > 0 ? n : 1;
        }
    }

    State state_ = Ground;
    std::string params_;
    std::map<int, bool> modes_;
};

// What the terminal has received so far, through the model.
TerminalModel terminal_of(const PtyProcess &tw)
{
    TerminalModel m;
    m.feed(tw.raw_output());
    return m;
}

// The session's output cut in the middle of a sequence while the prompt is
// shown: twik's echo of a key cancels it (CAN), and the rest of it that the
// session writes next is text on the terminal. The alternate screen that
// the cut output turned on is on, and twik puts it back at the prompt;
// nothing is left on after twik ends.
TEST_F(TwikTest, SequenceCancelledAtThePromptLeavesNoModeOn)
{
    use_telnet(writes_on_cue(R"(\033[?1049h\033[?10)", "49l"));
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_session("r1", 2001));
    ASSERT_TRUE(back_to_prompt());
    dir.write("go.2001", "");
    ASSERT_TRUE(tw.expect_next("\r" + E + "[J" + E + "[?1049h" + E + "[?10"));
    // The prompt drawn again under the output (when it has been quiet, or
    // at the key) cancels the sequence, and the alternate screen it left on
    // goes before it, since the prompt belongs on the normal screen.
    ASSERT_TRUE(type("x"));
    ASSERT_TRUE(tw.expect_next("\x18" + E + "[?1049l\n" + E + "[JTWIK> x"));
    dir.write("go2.2001", "");
    // The terminal shows "49l" as text, and so does twik's reading of it.
    ASSERT_TRUE(tw.expect_next("\r" + E + "[J49l"));
    ASSERT_TRUE(type(std::string(1, kDelete) + "Z" + kEnter));
    ASSERT_TRUE(tw.expect("Z" + kVersionList));
    EXPECT_EQ(terminal_of(tw).modes_on(), "") << escape(tw.raw_output());
    ASSERT_TRUE(type(std::string(1, kCtrlP)));
    EXPECT_TRUE(exited_with(tw.wait_exit(), 1));
    EXPECT_EQ(terminal_of(tw).modes_on(), "") << escape(tw.raw_output());
}

// The same cut output, and no more from the session: once twik's CAN has
// gone out, the terminal is in no sequence and the alternate screen the cut
// output turned on is on. At the prompt twik's texts belong on the normal
// screen, so it is put back before them, not only when the session writes
// again (the text written meanwhile would vanish with the alternate screen).
TEST_F(TwikTest, SequenceCancelledAtThePromptIsPutBackBeforeTwiksText)
{
    use_telnet(writes_on_cue(R"(\033[?1049h\033[?10)"));
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_session("r1", 2001));
    ASSERT_TRUE(back_to_prompt());
    dir.write("go.2001", "");
    ASSERT_TRUE(tw.expect_next("\r" + E + "[J" + E + "[?1049h" + E + "[?10"));
    ASSERT_TRUE(type("show" + std::string(kEnter)));
    ASSERT_TRUE(tw.expect(kShowHeading + show_row(0, "r1", "") + kPrompt));
    EXPECT_EQ(terminal_of(tw).modes_on(), "") << escape(tw.raw_output());
}

// A session whose last line holds a kitty keyboard push, shown again by
// number twice: the push comes back once with the session's modes, then the
// line as text. At each prompt every push has been popped; in the session
// one is active; after twik ends none is.
TEST_F(TwikTest, LastLineShownAgainKeepsKeyboardPushesBalanced)
{
    use_telnet(R"(stty raw -echo
echo "fake telnet $*"
printf '\033[>1uguest$ '
exec cat >> "DIR/rx.$2"
)");
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_session("r1", 2001));
    ASSERT_TRUE(tw.expect_next(E + "[>1uguest$ "));
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(type(std::string(1, kCtrlX)));
        ASSERT_TRUE(tw.expect(kPrompt));
        TerminalModel at_prompt = terminal_of(tw);
        EXPECT_EQ(at_prompt.pushes, at_prompt.pops) << escape(tw.raw_output());
        ASSERT_TRUE(type(std::string("0") + kEnter));
        ASSERT_TRUE(tw.expect_next("0\n"));
        // The push with the session's modes, then the line on its screen.
        ASSERT_TRUE(tw.expect(E + "[>1u"));
        ASSERT_TRUE(tw.expect("guest$ "));
        tw.collect_for(milliseconds(100));
        TerminalModel shown = terminal_of(tw);
        EXPECT_EQ(shown.pushes, shown.pops + 1) << escape(tw.raw_output());
    }
    ASSERT_TRUE(type(std::string(1, kCtrlP)));
    EXPECT_TRUE(exited_with(tw.wait_exit(), 1));
    TerminalModel after = terminal_of(tw);
    EXPECT_EQ(after.pushes, after.pops) << escape(tw.raw_output());
    EXPECT_EQ(after.modes_on(), "");
}

} // namespace
