// Sessions that end, and where the keys go after: the line that says a
// session ended comes with the prompt (at once for the current session,
// shown or behind the prompt; at the next prompt for another), a kill says
// it alone, and Enter never starts the session again unasked. Also what a
// switch shows of a session that kept nothing: its last line, half-typed
// keys included.
#include "twik_fixture.h"

#include <string>

using namespace twik_e2e;

namespace
{

// Stand-in telnet: counts its starts in DIR/starts.PORT (a line each),
// greets, and ends once DIR/go.PORT exists (which it removes, so that a
// start after it runs on until the next cue).
constexpr std::string_view kEndsOnCue = R"(echo started >> "DIR/starts.$2"
stty raw -echo
echo "fake telnet $*"
while [ ! -e "DIR/go.$2" ]; do sleep 0.01; done
rm -f "DIR/go.$2"
exit 0
)";

const std::string kUp = "\x1b[A";
const std::string kLeft = "\x1b[D";

const std::string E = "\x1b";

std::string ended(int sid, const std::string &labels)
{
    return "\n\rsession " + std::to_string(sid) + " (" + labels + ") ended";
}

class Endings : public TwikTest
{
  protected:
    void SetUp() override
    {
        TwikTest::SetUp();
        use_telnet(kEndsOnCue);
    }

    void end_session(int port)
    {
        dir.write("go." + std::to_string(port), "");
    }

    // How many times the stand-in for port was started.
    size_t starts(int port) const
    {
        std::string s = read_file(dir.file("starts." + std::to_string(port)));
        size_t n = 0;
        for (size_t at = s.find('\n'); at != std::string::npos; at = s.find('\n', at + 1))
            n++;
        return n;
    }
};

// The current session ends while shown: the line and the prompt. A bare
// Enter then runs nothing (a fresh prompt, no new start); Up brings the line
// that opened it back, and Enter on it starts it again.
TEST_F(Endings, CurrentSessionSaysSoAndEnterStartsNothing)
{
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_session("r1 core", 2001));
    end_session(2001);
    ASSERT_TRUE(tw.expect_next(ended(0, "r1 core") + kPrompt));
    ASSERT_TRUE(wait_sessions(0));
    ASSERT_TRUE(type(kEnter));
    ASSERT_TRUE(tw.expect_next(kPrompt)); // an empty line's answer: nothing started
    EXPECT_TRUE(wait_sessions(0));
    EXPECT_EQ(starts(2001), 1u);

    ASSERT_TRUE(type(kUp + kEnter));
    ASSERT_TRUE(tw.expect_next("r1 core\nfake telnet localhost 2001\n"));
    EXPECT_TRUE(wait_sessions(1));
    EXPECT_EQ(starts(2001), 2u);
}

// The current session ends behind the prompt, with a line half typed: the
// line and the prompt, then the half-typed line again with the cursor where
// it was (one character from the end), and the line still runs as typed.
TEST_F(Endings, CurrentSessionEndingAtThePromptDrawsTheLineAgain)
{
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_session("r1 core", 2001));
    ASSERT_TRUE(back_to_prompt());
    ASSERT_TRUE(type("sow" + kLeft));
    ASSERT_TRUE(tw.expect_next("sow\b"));
    end_session(2001);
    // The half-typed line is drawn again whole, from the new prompt's row.
    ASSERT_TRUE(tw.expect_next(ended(0, "r1 core") + "\n\r\x1b[J" + kFirstPrompt + "sow\b"));
    ASSERT_TRUE(wait_sessions(0));
    // Left, then "h": the line is "show", so the cursor stood before the "w".
    ASSERT_TRUE(type(kLeft + "h" + kEnter));
    ASSERT_TRUE(tw.expect("\n\nsid      command      name\n" + kPrompt));
}

// A session that is not the current one ends: nothing at once; the next
// prompt begins with the line, once.
TEST_F(Endings, HiddenSessionIsNamedAtTheNextPrompt)
{
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_session("r1 core", 2001));
    ASSERT_TRUE(back_to_prompt());
    ASSERT_TRUE(open_session("r2", 2002));
    end_session(2001);
    ASSERT_TRUE(wait_sessions(1));
    // Had the line come at once, with a prompt, a second prompt would follow
    // it here, before the list.
    ASSERT_TRUE(type(std::string(1, kCtrlX)));
    ASSERT_TRUE(tw.expect_next(ended(0, "r1 core") + kPrompt));
    ASSERT_TRUE(type(enter("show")));
    ASSERT_TRUE(tw.expect_next("show" + kShowHeading + show_row(1, "r2", "") + kPrompt));
}

// A half-typed line of two rows with the cursor on its first: the line that
// says so comes below the line's last row (the line stays whole above it),
// then the prompt and the line again, the cursor where it was.
TEST_F(Endings, EndingComesBelowAWrappedLine)
{
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_session("r1 core", 2001));
    ASSERT_TRUE(back_to_prompt());
    const std::string line = "show " + std::string(85, 'x'); // 6 + 90 columns: two rows at 80
    ASSERT_TRUE(type(line + "\x01"));                        // Ctrl+A: to the first row
    ASSERT_TRUE(tw.expect(E + "[1A\r" + E + "[6C"));
    end_session(2001);
    ASSERT_TRUE(tw.expect_next("\r" + E + "[1B" + ended(0, "r1 core") + "\n\r" + E + "[J" +
                               kFirstPrompt + line + E + "[1A\r" + E + "[6C"));
}

// At the prompt, a session that is not the current one ends: the line and
// a fresh prompt at once, with the half-typed line drawn again; the current
// one's opener still runs again on a bare Enter, since it did not end.
TEST_F(Endings, HiddenSessionEndingAtThePromptIsSaidAtOnce)
{
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_session("r1 core", 2001));
    ASSERT_TRUE(back_to_prompt());
    ASSERT_TRUE(open_session("r2", 2002));
    ASSERT_TRUE(back_to_prompt());
    ASSERT_TRUE(type("sh"));
    ASSERT_TRUE(tw.expect_next("sh"));
    end_session(2001);
    ASSERT_TRUE(tw.expect_next(ended(0, "r1 core") + "\n\r\x1b[J" + kFirstPrompt + "sh"));
    ASSERT_TRUE(type(enter("ow")));
    ASSERT_TRUE(tw.expect_next("ow" + kShowHeading + show_row(1, "r2", "") + kPrompt));
}

// A session the kill command ended gets the kill's text alone, current or not.
TEST_F(Endings, KillSaysItAlone)
{
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_session("r1 core", 2001));
    ASSERT_TRUE(back_to_prompt());
    ASSERT_TRUE(open_session("r2 edge", 2002));
    ASSERT_TRUE(back_to_prompt());
    ASSERT_TRUE(type(enter("kill 1"))); // the current one
    ASSERT_TRUE(tw.expect_next("kill 1\nsession 1 was killed" + kPrompt));
    ASSERT_TRUE(wait_sessions(1));
    ASSERT_TRUE(type(enter("kill 0"))); // another one
    ASSERT_TRUE(tw.expect_next("kill 0\nsession 0 was killed" + kPrompt));
    ASSERT_TRUE(wait_sessions(0));
    ASSERT_TRUE(type(enter("Z")));
    EXPECT_TRUE(tw.expect_next(kVersionAfterZ));
}

// With "all", the shown session ends: the line and the prompt; a bare Enter
// does not run "all" again, and Up brings it back.
TEST_F(Endings, ShownSessionOfAllEndsAndEnterRunsNothing)
{
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_session("r1 core", 2001));
    ASSERT_TRUE(back_to_prompt());
    ASSERT_TRUE(open_session("r2", 2002));
    ASSERT_TRUE(back_to_prompt());
    ASSERT_TRUE(type(enter("all")));
    ASSERT_TRUE(tw.expect_next("all\nall: keys go to sessions 0 1; Ctrl+x ends it\n"));
    end_session(2002);
    ASSERT_TRUE(tw.expect_next(ended(1, "r2") + kPrompt));
    ASSERT_TRUE(wait_sessions(1));
    ASSERT_TRUE(type(kEnter));
    ASSERT_TRUE(tw.expect_next(kPrompt));
    ASSERT_TRUE(type(kUp + kEnter));
    ASSERT_TRUE(tw.expect_next("all\nall: keys go to session 0; Ctrl+x ends it\n"));
    ASSERT_TRUE(to_prompt());
    EXPECT_EQ(starts(2002), 1u);
}

// A router line with keys half typed, each echoed on its own: a switch back
// to that session, which kept nothing meanwhile, shows the line as it stands.
TEST_F(TwikTest, SwitchShowsAHalfTypedLineOfASessionThatKeptNothing)
{
    use_telnet("stty raw\nprintf 'fake telnet %s %s\\nR1>' \"$1\" \"$2\"\nexec cat > /dev/null\n");
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_session("r1 core", 2001));
    ASSERT_TRUE(tw.expect_next("R1>"));
    ASSERT_TRUE(type("s"));
    ASSERT_TRUE(tw.expect_next("s"));
    ASSERT_TRUE(type("h"));
    ASSERT_TRUE(tw.expect_next("h"));
    ASSERT_TRUE(back_to_prompt());
    ASSERT_TRUE(open_session("r2", 2002));
    ASSERT_TRUE(tw.expect_next("R1>"));
    ASSERT_TRUE(back_to_prompt());
    ASSERT_TRUE(type(enter("0")));
    EXPECT_TRUE(tw.expect_next("0\n\nR1>sh"));
}

} // namespace
