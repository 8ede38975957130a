/*
 * Checks the state that reset_state sets up and how getkv splits a text into words. A call with a
 * text starts a split and returns the first word; calls with null return the following words, then
 * null at the end. The position is kept between calls, so only one split can be under way at a
 * time.
 */
#include "tty/state.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

// Copies each word before asking for the next, so the result does not rely on the returned
// pointers staying valid. A blank text gives an empty vector.
std::vector<std::string> split_all(const char *text)
{
    std::vector<std::string> words;
    for (char *w = getkv(text); w != nullptr; w = getkv(nullptr))
        words.emplace_back(w);
    return words;
}

TEST(Defaults, TablesKeysAndPrompt)
{
    reset_state();
    EXPECT_EQ(cmd_p, 10);
    for (int i = 0; i < SLOT_COUNT; i++) {
        EXPECT_TRUE(slot_is_free(i)) << i;
        EXPECT_EQ(cmd[i].type, 1);
        EXPECT_EQ(std::string(cmd[i].key), "r" + std::to_string(i));
        EXPECT_EQ(std::string(cmd[i].cmd), "telnet localhost " + std::to_string(2000 + i));
        EXPECT_EQ(rcmd[i].cmd[0], 0);
    }
    EXPECT_STREQ(cmd[7].key, "r7");
    EXPECT_STREQ(cmd[7].cmd, "telnet localhost 2007");
    EXPECT_EQ(ckey.key[0], 0x1A);
    EXPECT_STREQ(ckey.cmd, "end");
    EXPECT_EQ(swkey[0], 0x18);
    EXPECT_EQ(swkey[1], 0);
    EXPECT_STREQ(lf_key, "\r\n");
    EXPECT_STREQ(prompt, "TWIK> ");
    EXPECT_EQ(curfd, 0);
    EXPECT_EQ(iKey_p, 0);
}

struct SplitCase {
    const char *text;
    std::vector<std::string> words;
};

TEST(Getkv, SplitsAtRunsOfSpacesAndTabs)
{
    const SplitCase cases[] = {
        {"  r1   core  ", {"r1", "core"}},
        {"r1", {"r1"}},
        {"     ", {}},
        {"", {}},
        {"\tkill \t 3\t", {"kill", "3"}},
        {"a b\tc", {"a", "b", "c"}},
        {"telnet localhost 2001", {"telnet", "localhost", "2001"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(split_all(c.text), c.words) << "text: '" << c.text << "'";
}

TEST(Getkv, LeavesTheCallersTextAlone)
{
    char text[] = "  r1   core  ";
    EXPECT_STREQ(getkv(text), "r1");
    EXPECT_STREQ(getkv(nullptr), "core");
    EXPECT_EQ(getkv(nullptr), nullptr);
    // Asking again after the end must still give null, not restart the split.
    EXPECT_EQ(getkv(nullptr), nullptr);
    EXPECT_STREQ(text, "  r1   core  ");
}

TEST(Getkv, NewSplitDiscardsThePrevious)
{
    // Leaves "two" unread; it must not turn up after "four" below.
    getkv("one two");
    EXPECT_STREQ(getkv("three four"), "three");
    EXPECT_STREQ(getkv(nullptr), "four");
    EXPECT_EQ(getkv(nullptr), nullptr);
}

TEST(Getkv, LongTextsStayInsideTheBuffer)
{
    std::string full(1023, 'x');
    auto words = split_all(full.c_str());
    ASSERT_EQ(words.size(), 1u);
    EXPECT_EQ(words[0].size(), 1023u);

    // A longer text is split as its first 1023 characters.
    std::string longer = std::string(1020, 'a') + " bcdefgh";
    // 1020 letters and the space take 1021 characters, which leaves room for two of the second
    // word.
    words = split_all(longer.c_str());
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[1], "bc");
}

} // namespace
