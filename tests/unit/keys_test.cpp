// Key translation: twik's keys in the encodings a terminal sends once a
// program asked for them become their plain bytes, their releases go, and
// everything else passes as it came, however the keyboard's bytes are cut
// into reads.
#include "tty/keys.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

const std::string E = "\x1b";

std::string call(KEYSCAN *k, const std::string &in, bool hold)
{
    std::vector<char> out(in.size() + KEYS_HELD_MAX);
    int n = keys_translate(k, in.data(), static_cast<int>(in.size()), out.data(), hold);
    return std::string(out.data(), static_cast<size_t>(n));
}

// The bytes in two reads cut at `cut`: the first holds what may still become
// a key, the second is the last (nothing may stay held).
std::string two_reads(const std::string &in, size_t cut)
{
    KEYSCAN k;
    keys_reset(&k);
    std::string out = call(&k, in.substr(0, cut), true);
    out += call(&k, in.substr(cut), false);
    EXPECT_FALSE(keys_holding(&k));
    return out;
}

// Checks what in becomes whole, cut at every byte, and between other keys.
void expect_translation(const std::string &in, const std::string &expected)
{
    for (size_t cut = 0; cut <= in.size(); cut++) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        EXPECT_EQ(two_reads(in, cut), expected);
    }
    EXPECT_EQ(two_reads("a" + in + "b", 0), "a" + expected + "b");
}

struct KeyCase {
    const char *what;
    std::string in;
    std::string out;
};

TEST(KeysEncoded, TwikKeysInEveryEncodingBecomeTheirByte)
{
    const KeyCase cases[] = {
        {"kitty Ctrl+X", E + "[120;5u", "\x18"},
        {"kitty Ctrl+P", E + "[112;5u", "\x10"},
        {"kitty Ctrl+Z", E + "[122;5u", "\x1a"},
        {"kitty Ctrl+C", E + "[99;5u", "\x03"},
        {"xterm Ctrl+X", E + "[27;5;120~", "\x18"},
        {"xterm Ctrl+P", E + "[27;5;112~", "\x10"},
        {"xterm Ctrl+Z", E + "[27;5;122~", "\x1a"},
        {"xterm Ctrl+C", E + "[27;5;99~", "\x03"},
        {"Ctrl+Shift, lower-case code", E + "[120;6u", "\x18"},
        {"Ctrl+Shift, upper-case code", E + "[80;6u", "\x10"},
        {"Ctrl+Shift, xterm", E + "[27;6;90~", "\x1a"},
        {"Ctrl+Shift, xterm, lower-case code", E + "[27;6;99~", "\x03"},
        {"the shifted code", E + "[120:88;6u", "\x18"},
        {"upper-case code with Caps Lock and no Shift bit, xterm", E + "[27;5;88~", "\x18"},
        {"upper-case code without Shift", E + "[88;5u", "\x18"},
        {"shifted and base-layout codes", E + "[120:88:120;6u", "\x18"},
        {"base-layout code only", E + "[112::112;5u", "\x10"},
        {"Caps Lock", E + "[120;69u", "\x18"},
        {"Num Lock", E + "[122;133u", "\x1a"},
        {"Caps Lock, Num Lock and Shift", E + "[67;198u", "\x03"},
        {"Num Lock, xterm", E + "[27;133;120~", "\x18"},
        {"a press said so", E + "[120;5:1u", "\x18"},
        {"a repeat", E + "[112;5:2u", "\x10"},
        {"with its text", E + "[122;5;122u", "\x1a"},
        {"with text of two code points", E + "[99;5;99:99u", "\x03"},
        {"with an empty text", E + "[120;5;u", "\x18"},
        {"every field", E + "[120:88:120;134:2;88u", "\x18"},
        {"a press and its release", E + "[120;5u" + E + "[120;5:3u", "\x18"},
        {"an Escape key before it", E + E + "[99;5u", E + "\x03"},
        {"among other keys", "sh run" + E + "[A" + E + "[27;5;122~\r", "sh run" + E + "[A\x1a\r"},
    };
    for (const KeyCase &c : cases) {
        SCOPED_TRACE(c.what);
        expect_translation(c.in, c.out);
    }
}

// A release is never a second key, and nothing of it reaches the session.
TEST(KeysEncoded, ReleasesOfTwikKeysAreDropped)
{
    const KeyCase cases[] = {
        {"Ctrl+X let go", E + "[120;5:3u", ""},
        {"Ctrl+Shift+C let go", E + "[99:67;6:3u", ""},
        {"with Num Lock", E + "[112;133:3u", ""},
        {"with its text", E + "[122;5:3;122u", ""},
    };
    for (const KeyCase &c : cases) {
        SCOPED_TRACE(c.what);
        expect_translation(c.in, c.out);
    }
}

TEST(KeysEncoded, OtherKeysAndSequencesPassUntouched)
{
    const std::string too_long = E + "[120;5;120:120:120:120:120:120:120u";
    ASSERT_GT(too_long.size(), static_cast<size_t>(KEYS_HELD_MAX));
    const KeyCase cases[] = {
        {"Ctrl+Y", E + "[121;5u", ""},
        {"Ctrl+Y, xterm", E + "[27;5;121~", ""},
        {"x without modifiers", E + "[120u", ""},
        {"Shift+X", E + "[120;2u", ""},
        {"Ctrl+Alt+X", E + "[120;7u", ""},
        {"Ctrl+Alt+X, xterm", E + "[27;7;120~", ""},
        {"Ctrl+Super+P", E + "[112;13u", ""},
        {"Ctrl+Hyper+Z", E + "[122;21u", ""},
        {"Ctrl+Meta+C", E + "[99;37u", ""},
        {"release of Ctrl+Y", E + "[121;5:3u", ""},
        {"release of x", E + "[120;1:3u", ""},
        {"an event that is none", E + "[120;5:4u", ""},
        {"empty modifiers", E + "[120;;120u", ""},
        {"a fourth parameter", E + "[120;5;120;1u", ""},
        {"a fourth parameter, xterm", E + "[27;5;120;1~", ""},
        {"a leading zero", E + "[0120;5u", ""},
        {"kitty's fields with xterm's end", E + "[120;5~", ""},
        {"xterm's fields with kitty's end", E + "[27;5;120u", ""},
        {"xterm's fields with sub-parameters", E + "[27;5:1;120~", ""},
        {"a private marker", E + "[?120;5u", ""},
        {"longer than any key", too_long, ""},
        {"arrow keys", E + "[A" + E + "[1;5B" + E + "OC", ""},
        {"a lone ESC at the end", "ab" + E, ""},
        {"Alt+x", E + "x", ""},
        {"a paste in its marks", E + "[200~conf t\r" + E + "[201~", ""},
        {"a cursor report", E + "[12;40R", ""},
        {"the kitty flags answer", E + "[?1u", ""},
        {"text with control bytes", "a\x01\x7f\r\n\x18", ""},
    };
    for (const KeyCase &c : cases) {
        SCOPED_TRACE(c.what);
        expect_translation(c.in, c.in);
    }
}

// What is held at the end of a read: only a start that may still become one
// of twik's keys, never longer than KEYS_HELD_MAX - 1.
TEST(KeysEncoded, HeldOnlyWhileItMayBecomeATwikKey)
{
    const std::string longest = E + "[120;5;1:1:1:1:1:1:1:1:1:1:1:1";
    ASSERT_EQ(longest.size(), static_cast<size_t>(KEYS_HELD_MAX - 1));
    struct {
        const char *what;
        std::string in;
        size_t held;
    } cases[] = {
        {"ESC", E, 1},
        {"CSI", E + "[", 2},
        {"the start of a code", E + "[1", 3},
        {"a code", E + "[120", 5},
        {"a code's start that is a cursor report's too", "ab" + E + "[12", 4},
        {"modifiers", E + "[120;5", 7},
        {"modifiers that may still go either way", E + "[120;7", 7},
        {"an event", E + "[120;5:3", 9},
        {"text", E + "[120;5;120", 11},
        {"xterm", E + "[27;5;12", 9},
        {"the longest", longest, longest.size()},
        {"a code of no twik key", E + "[3", 0},
        {"a number that is no code", E + "[12;", 0},
        {"Alt modifiers", E + "[120;3", 0},
        {"an event that is none", E + "[120;5:4", 0},
        {"an arrow key", E + "[A", 0},
        {"longer than any key", longest + "1", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        KEYSCAN k;
        keys_reset(&k);
        std::string out = call(&k, c.in, true);
        EXPECT_EQ(k.len, static_cast<int>(c.held));
        EXPECT_EQ(out, c.in.substr(0, c.in.size() - c.held));
        EXPECT_EQ(keys_holding(&k), c.held > 0);
        char rest[KEYS_HELD_MAX];
        EXPECT_EQ(out + std::string(rest, static_cast<size_t>(keys_release(&k, rest))), c.in);
        EXPECT_FALSE(keys_holding(&k));
    }
    expect_translation(longest + "u", "\x18");
}

TEST(KeysEncoded, AHeldStartIsFinishedOrGivenBack)
{
    KEYSCAN k;
    keys_reset(&k);
    // An Escape key typed alone: held, then given back when no more comes.
    EXPECT_EQ(call(&k, E, true), "");
    char rest[KEYS_HELD_MAX];
    EXPECT_EQ(std::string(rest, static_cast<size_t>(keys_release(&k, rest))), E);
    EXPECT_EQ(keys_release(&k, rest), 0);
    // Or followed by another key: both pass, in order.
    EXPECT_EQ(call(&k, E, true), "");
    EXPECT_EQ(call(&k, "x", true), E + "x");
    // A start held over several reads, a byte at a time, that turns into a
    // cursor report.
    std::string got;
    for (char c : E + "[12;40R")
        got += call(&k, std::string(1, c), true);
    EXPECT_EQ(got, E + "[12;40R");
    // The same over several reads that become Ctrl+Z, then a start that
    // stays held through an empty read.
    got.clear();
    for (char c : E + "[27;5;122~" + E + "[1")
        got += call(&k, std::string(1, c), true);
    got += call(&k, "", true);
    EXPECT_EQ(got, "\x1a");
    EXPECT_EQ(k.len, 3);
    // A read without holding writes it through.
    EXPECT_EQ(call(&k, "", false), E + "[1");
    EXPECT_FALSE(keys_holding(&k));
}

} // namespace
