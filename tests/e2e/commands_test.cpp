// The command line at the prompt and the built-in commands, with exact texts.
// Each case ends with "Z" and Enter; its exact answer after the case's own
// output shows that nothing else was printed and the line was left empty.
#include "twik_fixture.h"

using namespace twik_e2e;

namespace
{

const std::string kFortyDigits(40, '9');
const std::string kEmptyList = kShowHeading + kPrompt;
const std::string kBadNumber = "\n\rkill: a session number is 0 to 9" + kPrompt;
const std::string kNoSession = "\n\rkill: no session ";

struct Answer {
    const char *name;
    std::string line;   // typed, then Enter
    std::string output; // everything twik prints after the line's echo
};

void PrintTo(const Answer &c, std::ostream *os)
{
    *os << c.name;
}

class Builtin : public TwikTest, public ::testing::WithParamInterface<Answer>
{
};

TEST_P(Builtin, PrintsExactlyItsText)
{
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(type(enter(GetParam().line)));
    ASSERT_TRUE(tw.expect_next(GetParam().line + GetParam().output));
    ASSERT_TRUE(type(enter("Z")));
    EXPECT_TRUE(tw.expect_next(kVersionAfterZ));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Builtin,
    ::testing::Values(
        Answer{"question_mark", "?", kHelp + kPrompt}, Answer{"help", "help", kHelp + kPrompt},
        Answer{"he", "he", kHelp + kPrompt}, Answer{"h", "h", kHelp + kPrompt},
        Answer{"Zorane", "Zorane", kVersion + kPrompt}, Answer{"Zor", "Zor", kVersion + kPrompt},
        Answer{"Z", "Z", kVersion + kPrompt}, Answer{"show", "show", kEmptyList},
        Answer{"s", "s", kEmptyList}, Answer{"show_with_spaces_around", "  show  ", kEmptyList},
        Answer{"empty_line", "", kPrompt}, Answer{"spaces_only", "    ", kPrompt},
        // kill with a number that names no running session says why, then
        // the prompt, and rings no bell; so do all and log
        Answer{"kill_12", "kill 12", kBadNumber}, Answer{"kill_x", "kill x", kBadNumber},
        Answer{"kill_idle_slot", "kill 5", kNoSession + "5" + kPrompt},
        Answer{"k_idle_slot", "k 5", kNoSession + "5" + kPrompt},
        Answer{"kil_idle_slot", "kil 0", kNoSession + "0" + kPrompt},
        Answer{"kill_minus_1", "kill -1", kBadNumber}, Answer{"k_10", "k 10", kBadNumber},
        Answer{"kill_hex", "kill 0x1", kBadNumber},
        Answer{"kill_twenty_digits", "kill 99999999999999999999", kBadNumber},
        Answer{"kill_forty_digits", "kill " + kFortyDigits, kBadNumber},
        Answer{"kill_leading_zeros_idle", "kill 0000000000000000000000000000000000000003",
               kNoSession + "3" + kPrompt},
        Answer{"kill_third_word_ignored", "kill 7 x y", kNoSession + "7" + kPrompt},
        Answer{"all_no_session", "all 7", "\n\rall: no session 7" + kPrompt},
        Answer{"all_none_running", "all", "\n\rall: no session is running" + kPrompt},
        Answer{"log_no_session", "log 9", "\n\rlog: no session 9" + kPrompt}),
    [](const auto &info) { return std::string(info.param.name); });

struct DeclinedCase {
    const char *name;
    std::string line;
    int kept; // characters left on the line after trimming
};

void PrintTo(const DeclinedCase &c, std::ostream *os)
{
    *os << c.name;
}

class Declined : public TwikTest, public ::testing::WithParamInterface<DeclinedCase>
{
};

// A line that runs nothing rings the bell, once, prints nothing else and
// stays on the line, trimmed: Backspace removes exactly its characters and
// then nothing more. The cursor first steps back over the trailing spaces
// the screen still shows, so that what is erased on the screen is what is
// erased from the line.
TEST_P(Declined, RingsTheBellAndStaysOnTheLine)
{
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(type(enter(GetParam().line)));
    ASSERT_TRUE(type(std::string(static_cast<size_t>(GetParam().kept) + 1, kDelete)));
    ASSERT_TRUE(type(enter("Z")));
    const std::string &line = GetParam().line;
    size_t trailing = line.size() - (line.find_last_not_of(' ') + 1);
    EXPECT_TRUE(tw.expect_next(line + "\a" + std::string(trailing, '\b') +
                               repeat("\b \b", GetParam().kept) + kVersionAfterZ));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Declined,
    ::testing::Values(DeclinedCase{"foo", "foo", 3}, DeclinedCase{"foo_spaced", "  foo  ", 3},
                      DeclinedCase{"question_mark_x", "?x", 2}, DeclinedCase{"helpx", "helpx", 5},
                      DeclinedCase{"showx", "showx", 5}, DeclinedCase{"Zoranex", "Zoranex", 7},
                      DeclinedCase{"lower_z", "z", 1},
                      DeclinedCase{"kill_without_number", "kill", 4},
                      DeclinedCase{"idle_slot_5", "5", 1}, DeclinedCase{"ten", "10", 2},
                      DeclinedCase{"twelve", "12", 2}, DeclinedCase{"a_alone", "a", 1},
                      DeclinedCase{"twenty_digits", "99999999999999999999", 20},
                      DeclinedCase{"forty_digits", kFortyDigits, 40}, DeclinedCase{"x", "x", 1},
                      DeclinedCase{"capital_r1", "R1", 2}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(TwikTest, DeclinedLineIsContinuedByTheNextKeys)
{
    ASSERT_TRUE(start_twik());
    // "foo" stays, "x" makes it "foox": four characters to remove.
    ASSERT_TRUE(type(enter("foo") + "x" + std::string(5, kDelete)));
    ASSERT_TRUE(tw.expect_next("foo\ax" + repeat("\b \b", 4)));
    // "Zx" stays; without its "x" and with "or" it is the version keyword.
    ASSERT_TRUE(type(enter("Zx") + kDelete + enter("or")));
    EXPECT_TRUE(tw.expect_next("Zx\a\b \bor" + kVersion + kPrompt));
}

TEST_F(TwikTest, EnterOnAnUntouchedLineRunsTheLastCommandAgain)
{
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(type(enter("show") + kEnter + enter("Zor") + kEnter + enter("?") + kEnter));
    EXPECT_TRUE(tw.expect_next("show" + kEmptyList + kEmptyList + "Zor" + kVersion + kPrompt +
                               kVersion + kPrompt + "?" + kHelp + kPrompt + kHelp + kPrompt));
}

struct IgnoredKey {
    const char *name;
    char key;
};

void PrintTo(const IgnoredKey &c, std::ostream *os)
{
    *os << c.name;
}

class IgnoredAtPrompt : public TwikTest, public ::testing::WithParamInterface<IgnoredKey>
{
};

TEST_P(IgnoredAtPrompt, KeyIsNeitherEchoedNorStored)
{
    ASSERT_TRUE(start_twik());
    std::string k(1, GetParam().key);
    ASSERT_TRUE(type(k + "Zor" + k + "ane" + k + kEnter));
    EXPECT_TRUE(tw.expect_next("Zorane" + kVersion + kPrompt));
}

INSTANTIATE_TEST_SUITE_P(Keys, IgnoredAtPrompt,
                         ::testing::Values(IgnoredKey{"ctrl_c", kCtrlC}, IgnoredKey{"tab", kTab},
                                           IgnoredKey{"ctrl_x", kCtrlX}),
                         [](const auto &info) { return std::string(info.param.name); });

class Backspace : public TwikTest, public ::testing::WithParamInterface<char>
{
};

TEST_P(Backspace, ErasesTheLastCharacterAndNothingOnAnEmptyLine)
{
    ASSERT_TRUE(start_twik());
    std::string bs(1, GetParam());
    ASSERT_TRUE(type(bs + "shox" + bs + enter("w")));
    EXPECT_TRUE(tw.expect_next("shox\b \bw" + kEmptyList));
}

INSTANTIATE_TEST_SUITE_P(Keys, Backspace, ::testing::Values(kDelete, kCtrlH), [](const auto &info) {
    return info.param == kDelete ? "delete" : "ctrl_h";
});

// The command line holds 1023 characters; keys beyond that are dropped.
TEST_F(TwikTest, FullCommandLineDropsFurtherKeys)
{
    ASSERT_TRUE(start_twik());
    std::string full(1023, 'a');
    ASSERT_TRUE(type(full + "bbb"));
    ASSERT_TRUE(tw.expect_next(wrapped_echo(full)));
    // Room for one again, then full again: "d" is dropped.
    ASSERT_TRUE(type(std::string(1, kDelete) + "cd"));
    ASSERT_TRUE(tw.expect_next("\b \bc"));
    // Declined as it stands (the bell), and still 1023 characters long.
    ASSERT_TRUE(type(std::string(kEnter) + kDelete));
    ASSERT_TRUE(tw.expect_next("\a\b \b"));
    ASSERT_TRUE(type(std::string(1, kCtrlP)));
    EXPECT_TRUE(exited_with(tw.wait_exit(), 1));
    EXPECT_TRUE(tw.expect_next(std::string(1, kCtrlP) + "\n"));
    EXPECT_TRUE(tw.terminal_restored());
}

// Ctrl+Z with no session: its text goes nowhere, and the half-typed line at
// the prompt is not touched.
TEST_F(TwikTest, FunctionKeyWithoutSessionLeavesTheLineAlone)
{
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(type("sho" + std::string(1, kCtrlZ) + enter("w")));
    EXPECT_TRUE(tw.expect_next("show" + kEmptyList));
}

} // namespace
