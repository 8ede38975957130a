// The current session's output at the prompt, as the terminal receives it:
// the prompt's row is cleared before the output, which goes out byte for
// byte, and the prompt and the half-typed line come back under it, with the
// cursor at the same place in the line: at once after a line end, on a new
// row once output that stopped mid-line (or inside a sequence, cancelled
// first) has been quiet, and before a key typed while it is still coming.
#include "twik_fixture.h"

using namespace twik_e2e;

namespace
{

const std::string E = "\x1b";
const std::string kClear = "\r" + E + "[J";       // the prompt's rows cleared
const std::string kDrawn = kClear + kFirstPrompt; // the prompt drawn again on the row
// ... on a new row. (The terminal's output processing is off behind session
// output, so CR LF arrives as written and the harness shows it as LF.)
const std::string kNewRow = "\n" + E + "[J" + kFirstPrompt;

} // namespace

TEST_F(TwikTest, PromptComesBackAtOnceAfterOutputThatEndsALine)
{
    use_telnet(writes_on_cue(R"(%%LINK-3-UPDOWN: Interface Serial1/0, changed state to up\n)",
                             R"(%%SYS-5-CONFIG_I: Configured from console\n)"));
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_session("r1", 2001));
    ASSERT_TRUE(back_to_prompt());
    ASSERT_TRUE(type("sh"));
    ASSERT_TRUE(tw.expect_next("sh"));
    dir.write("go.2001", "");
    ASSERT_TRUE(tw.expect_next(
        kClear + "%LINK-3-UPDOWN: Interface Serial1/0, changed state to up\n" + kDrawn + "sh"));
    dir.write("go2.2001", "");
    ASSERT_TRUE(
        tw.expect_next(kClear + "%SYS-5-CONFIG_I: Configured from console\n" + kDrawn + "sh"));
    // The line typed goes on where it was.
    ASSERT_TRUE(type(enter("ow")));
    ASSERT_TRUE(tw.expect_next("ow" + kShowHeading + show_row(0, "r1", "") + kPrompt));
}

// A router's prompt, or an echo in pieces: the prompt waits until the
// output has been quiet, then comes on a new row, the cursor where it was
// in the line.
TEST_F(TwikTest, PromptComesBackOnANewRowAfterOutputThatStopsMidLine)
{
    use_telnet(writes_on_cue("\\r\\nR1#"));
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_session("r1", 2001));
    ASSERT_TRUE(back_to_prompt());
    ASSERT_TRUE(type("shw" + E + "[D"));
    ASSERT_TRUE(tw.expect_next("shw\b"));
    dir.write("go.2001", "");
    ASSERT_TRUE(tw.expect_next(kClear + "\nR1#" + kNewRow + "shw\b"));
    ASSERT_TRUE(type(enter("o")));
    ASSERT_TRUE(
        tw.expect_next("ow\b" + std::string("w") + kShowHeading + show_row(0, "r1", "") + kPrompt));
}

// Output cut inside an escape sequence: the prompt comes once it has been
// quiet, after the CAN that makes the terminal abandon the sequence.
TEST_F(TwikTest, PromptComesBackAfterACutSequenceCancelled)
{
    use_telnet(writes_on_cue("R1#" + E + "[1"));
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_session("r1", 2001));
    ASSERT_TRUE(back_to_prompt());
    dir.write("go.2001", "");
    ASSERT_TRUE(tw.expect_next(kClear + "R1#" + E + "[1" + "\x18" + kNewRow));
    ASSERT_TRUE(type(enter("Z")));
    ASSERT_TRUE(tw.expect_next(kVersionAfterZ));
}

// Output that never stops for long (an echo coming a character at a time):
// a key typed meanwhile draws the prompt again first, on a new row, and then
// acts; the output after it clears the prompt's rows again.
TEST_F(TwikTest, KeyTypedWhileThePromptIsBuriedDrawsItFirst)
{
    use_telnet(R"(stty raw -echo
echo "fake telnet $*"
while [ ! -e "DIR/go.$2" ]; do sleep 0.01; done
while [ ! -e "DIR/stop.$2" ]; do printf .; sleep 0.02; done
printf '\r\n'
exec cat >> "DIR/rx.$2"
)");
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_session("r1", 2001));
    ASSERT_TRUE(back_to_prompt());
    dir.write("go.2001", "");
    ASSERT_TRUE(tw.expect(kClear + "."));
    ASSERT_TRUE(type("x"));
    ASSERT_TRUE(tw.expect(kNewRow + "x"));
    ASSERT_TRUE(tw.expect(kClear + "."));
    dir.write("stop.2001", "");
    ASSERT_TRUE(tw.expect("\n" + kDrawn + "x"));
    ASSERT_TRUE(type(std::string(1, kDelete) + enter("Z")));
    ASSERT_TRUE(tw.expect("\b \bZ" + kVersion + kPrompt));
}
