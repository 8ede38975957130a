// A program in a session that asks the user's terminal for encoded keys
// (kitty keyboard protocol, xterm modifyOtherKeys) does not take twik's keys
// away: Ctrl+X and Ctrl+P still act in their encoded forms, their releases
// are not second keys, every other encoded key reaches the program as it
// came, and leaving the session puts the terminal back to plain keys.
#include "twik_fixture.h"

#include <string>
#include <unistd.h>

using namespace twik_e2e;

namespace
{

const std::string E = "\x1b";

struct EncodingCase {
    const char *name;
    std::string asks;    // what the program writes to turn the encoding on
    std::string leaving; // what twik writes to turn it off again
    std::string ctrl_x;  // Ctrl+X as the terminal then sends it
    std::string ctrl_x_release;
    std::string ctrl_y; // a key that is not twik's
    std::string ctrl_p;
};

void PrintTo(const EncodingCase &c, std::ostream *os)
{
    *os << c.name;
}

class EncodedKeys : public TwikTest, public ::testing::WithParamInterface<EncodingCase>
{
};

TEST_P(EncodedKeys, TwiksKeysStillActAndLeavingPutsPlainKeysBack)
{
    const EncodingCase c = GetParam();
    dir.write("asks", c.asks);
    use_telnet(R"(stty raw -echo
echo "fake telnet $*"
cat "DIR/asks"
echo ready
exec cat >> "DIR/rx.$2"
)");
    ASSERT_TRUE(start_twik());
    ASSERT_TRUE(open_session("r1", 2001));
    ASSERT_TRUE(tw.expect_next(c.asks + "ready\n"));

    // Ctrl+X as the terminal now sends it, cut between two writes: the
    // encoding is turned off, then the prompt.
    const size_t cut = c.ctrl_x.size() / 2;
    ASSERT_TRUE(type(c.ctrl_x.substr(0, cut)));
    usleep(20000);
    ASSERT_TRUE(type(c.ctrl_x.substr(cut)));
    EXPECT_TRUE(tw.expect_next(c.leaving + kPrompt));

    // Back in the session the encoding is on again; the release of the
    // Ctrl+X that brought the prompt is no key at all, and a key that is not
    // twik's reaches the program unchanged.
    ASSERT_TRUE(type(std::string("0") + kEnter));
    ASSERT_TRUE(tw.expect(c.asks));
    ASSERT_TRUE(type(c.ctrl_x_release + c.ctrl_y + "#"));
    EXPECT_TRUE(wait_file_content(rx(2001), c.ctrl_y + "#"));
    tw.collect_now();
    EXPECT_EQ(tw.unread().find(kPrompt), std::string::npos) << "a release counted as Ctrl+X";

    // Ctrl+P: twik quits, and the terminal gets plain keys back on the way.
    const size_t before_quit = tw.output().size();
    ASSERT_TRUE(type(c.ctrl_p));
    EXPECT_TRUE(exited_with(tw.wait_exit(), 1));
    EXPECT_TRUE(tw.terminal_restored());
    EXPECT_NE(tw.output().find(c.leaving, before_quit), std::string::npos)
        << escape(tw.output().substr(before_quit));
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, EncodedKeys,
    ::testing::Values(EncodingCase{"kitty", E + "[>1u", E + "[<1u", E + "[120;5u", E + "[120;5:3u",
                                   E + "[121;5u", E + "[112;5u"},
                      EncodingCase{"kitty_num_lock_and_text", E + "[>11u", E + "[<1u",
                                   E + "[120:88;133:1;24u", E + "[120;133:3u", E + "[121;5u",
                                   E + "[112;69u"},
                      EncodingCase{"modify_other_keys", E + "[>4;2m", E + "[>4m", E + "[27;5;120~",
                                   "", E + "[27;5;121~", E + "[27;5;112~"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
