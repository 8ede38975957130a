// The terminal modes a session changes: which sequences are followed, and
// the bytes that leave and return to a session's modes. However the output
// is cut into reads, the result is the same.
#include "tty/hold.h"
#include "tty/modes.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

// Feeds raw terminal output to the mode tracker, the escape scanner and the hold, and checks the
// resulting mode bits, the exact bytes written and the byte counts. In the mode tests a MODES is
// reset, fed one or more chunks, then asked for the bytes that leave its modes or return to them;
// the larger tests feed those bytes back in to check the round trip. The scanner test drives
// esc_feed directly, a byte at a time. The hold test passes each read both to a running MODES and
// to a 16-byte ring, then replays what was kept from the modes recorded at its start. Cases share
// no state: each builds its own tracker, scanner or ring.
const std::string E = "\x1b";

// Feeds out in two reads cut at `cut`, or whole when cut is npos.
MODES fed(const std::string &out, size_t cut = std::string::npos)
{
    MODES m;
    modes_reset(&m);
    // npos is larger than any size, so it is clamped here: the first read then gets the whole
    // string and the second gets zero bytes. Without the clamp the int cast and the pointer sum
    // below would run past the string. A cut of 0 does the reverse, so an empty read must change
    // nothing at either end.
    if (cut > out.size())
        cut = out.size();
    modes_feed(&m, out.data(), static_cast<int>(cut));
    modes_feed(&m, out.data() + cut, static_cast<int>(out.size() - cut));
    return m;
}

// The string is built from the length modes_leave returns, so the buffer needs no terminating
// zero. The mask limits which modes are left; with the default all that are on are covered, while
// the prompt test passes m.touched to leave only the latest ones.
std::string leave(const MODES &m, unsigned mask = MODE_ALL)
{
    char buf[MODES_SEQ_MAX];
    return std::string(buf, static_cast<size_t>(modes_leave(&m, mask, buf)));
}

// There is no mask here, unlike in leave: returning writes the modes that are on, apart from the
// rendition, which is only ever reset and not replayed.
std::string back(const MODES &m)
{
    char buf[MODES_SEQ_MAX];
    return std::string(buf, static_cast<size_t>(modes_return(&m, buf)));
}

struct ModeCase {
    const char *what;
    std::string out;
    // Compared for equality, not as a mask, so a bit that is on without being listed fails the
    // case just as a missing one does.
    unsigned on;
    std::string leave; // puts the defaults back
    std::string back;  // turns the session's modes on again
};

// Each row is checked in two ways: byte for byte against the expected strings at each possible
// cut, and then by feeding those strings to a tracker again. The first pins down the order of the
// bytes, the second shows that the tracker understands what it writes.
TEST(Modes, FollowedSequencesAndTheBytesThatLeaveAndReturn)
{
    const std::string SO = "\x0e", SI = "\x0f";
    // Order matters in the expected bytes because kitty pushes belong to a screen. Take ESC[>1u,
    // ESC[?47h, ESC[>11u, ESC[?1047h, ESC[>3u: the 1047 finds the alternate screen already on, so
    // two pushes are on it and one is on the main screen. Leaving pops 2, resets 47 (the mode that
    // entered), then pops 1. Returning pushes the main entry first, enters by 47, then pushes 11
    // and 3.
    const ModeCase cases[] = {
        {"a router's output", "R1#show version\r\nCisco IOS Software\r\nR1#", 0, "", ""},
        {"application cursor keys", E + "[?1h", MODE_CURSOR_KEYS, E + "[?1l", E + "[?1h"},
        {"reverse video", E + "[?5h", MODE_REVERSE, E + "[?5l", E + "[?5h"},
        {"auto-wrap off", E + "[?7l", MODE_NO_WRAP, E + "[?7h", E + "[?7l"},
        {"hidden cursor", E + "[?25l", MODE_HIDDEN_CURSOR, E + "[?25h", E + "[?25l"},
        {"mouse and its encoding in one sequence", E + "[?1000;1006h",
         MODE_MOUSE_1000 | MODE_MOUSE_SGR, E + "[?1006l" + E + "[?1000l",
         E + "[?1006h" + E + "[?1000h"},
        {"each mouse mode set is reset", E + "[?1000h" + E + "[?1002h",
         MODE_MOUSE_1000 | MODE_MOUSE_1002, E + "[?1000l" + E + "[?1002l",
         E + "[?1000h" + E + "[?1002h"},
        {"mouse modes in any order, written in one", E + "[?1003h" + E + "[?1001h" + E + "[?9h",
         MODE_MOUSE_9 | MODE_MOUSE_1001 | MODE_MOUSE_1003,
         E + "[?9l" + E + "[?1001l" + E + "[?1003l", E + "[?9h" + E + "[?1001h" + E + "[?1003h"},
        {"resetting one mouse mode leaves the others to be reset",
         E + "[?1000h" + E + "[?1002h" + E + "[?1000l", MODE_MOUSE_1002, E + "[?1002l",
         E + "[?1002h"},
        {"every mouse mode reset", E + "[?1002h" + E + "[?1000h" + E + "[?1002;1000l", 0, "", ""},
        {"focus events, old encodings", E + "[?1004;1005;1015;1016h",
         MODE_FOCUS | MODE_MOUSE_UTF8 | MODE_MOUSE_URXVT | MODE_MOUSE_PIXELS,
         E + "[?1004l" + E + "[?1005l" + E + "[?1015l" + E + "[?1016l",
         E + "[?1004h" + E + "[?1005h" + E + "[?1015h" + E + "[?1016h"},
        {"alternate screen", E + "[?1049h", MODE_ALT_SCREEN, E + "[?1049l", E + "[?1049h"},
        {"alternate screen, old style", E + "[?47h", MODE_ALT_SCREEN, E + "[?47l", E + "[?47h"},
        {"one alternate screen: the mode that entered it leaves it", E + "[?1049h" + E + "[?1047h",
         MODE_ALT_SCREEN, E + "[?1049l", E + "[?1049h"},
        {"entered by 1047", E + "[?1047h" + E + "[?1049h", MODE_ALT_SCREEN, E + "[?1047l",
         E + "[?1047h"},
        {"left by the reset of another of its modes", E + "[?1049h" + E + "[?47l", 0, "", ""},
        {"left by any, after all three", E + "[?47h" + E + "[?1047h" + E + "[?1049h" + E + "[?47l",
         0, "", ""},
        {"a reset on the main screen changes nothing", E + "[?1047l" + E + "[?47;1049l", 0, "", ""},
        {"entered again by another", E + "[?1049h" + E + "[?1049l" + E + "[?47h", MODE_ALT_SCREEN,
         E + "[?47l", E + "[?47h"},
        {"a push after leaving by another mode is the main screen's",
         E + "[?1049h" + E + "[?47l" + E + "[>1u" + E + "[?1049h",
         MODE_ALT_SCREEN | MODE_KITTY_KEYS, E + "[?1049l" + E + "[<1u", E + "[>1u" + E + "[?1049h"},
        {"a push on the alternate screen stays with it, whichever mode left",
         E + "[?47h" + E + "[>1u" + E + "[?1049l", 0, "", ""},
        {"and is in use again, whichever mode entered",
         E + "[?47h" + E + "[>1u" + E + "[?1049l" + E + "[?1047h",
         MODE_ALT_SCREEN | MODE_KITTY_KEYS, E + "[<1u" + E + "[?1047l", E + "[?1047h" + E + "[>1u"},
        {"pushes on both screens, switched by different modes",
         E + "[>1u" + E + "[?47h" + E + "[>11u" + E + "[?1047h" + E + "[>3u",
         MODE_ALT_SCREEN | MODE_KITTY_KEYS, E + "[<2u" + E + "[?47l" + E + "[<1u",
         E + "[>1u" + E + "[?47h" + E + "[>11u" + E + "[>3u"},
        {"each screen's pops on its own stack",
         E + "[?1049h" + E + "[>3u" + E + "[?47l" + E + "[>1u" + E + "[?1047h" + E + "[<u" + E +
             "[?1049l",
         MODE_KITTY_KEYS, E + "[<1u", E + "[>1u"},
        {"modifyOtherKeys is one for both screens",
         E + "[?1049h" + E + "[>4;2m" + E + "[?47l" + E + "[?1047h" + E + "[?1049l",
         MODE_OTHER_KEYS, E + "[>4m", E + "[>4;2m"},
        {"modifyOtherKeys and a push around the switches",
         E + "[?47h" + E + "[>4;1m" + E + "[?1047l" + E + "[>1u" + E + "[?1049h",
         MODE_ALT_SCREEN | MODE_OTHER_KEYS | MODE_KITTY_KEYS,
         E + "[>4m" + E + "[?1049l" + E + "[<1u", E + "[>1u" + E + "[?1049h" + E + "[>4;1m"},
        {"bracketed paste", E + "[?2004h", MODE_PASTE, E + "[?2004l", E + "[?2004h"},
        {"insert mode", E + "[4h", MODE_INSERT, E + "[4l", E + "[4h"},
        {"keypad", E + "=", MODE_KEYPAD, E + ">", E + "="},
        {"keypad back to numeric", E + "=" + E + ">", 0, "", ""},
        {"line drawing", E + "(0", MODE_CHARSET, E + "(B", E + "(0"},
        {"line drawing and back", E + "(0qqq" + E + "(B", 0, "", ""},
        {"G1 designated", E + ")0", MODE_G1_CHARSET, E + ")B", E + ")0"},
        {"G1 designated and shifted to: SI first, SO last", E + ")0" + SO + "qqq",
         MODE_G1_CHARSET | MODE_SHIFT_OUT, SI + E + ")B", E + ")0" + SO},
        {"shifted back", E + ")0" + SO + "qqq" + SI + "text", MODE_G1_CHARSET, E + ")B", E + ")0"},
        {"shifts in plain text", "a" + SO + "b" + SO + "c" + SI + "d" + SI + "e" + SO + "f",
         MODE_SHIFT_OUT, SI, SO},
        {"a shift ends a sequence and counts", E + "[1" + SO, MODE_SHIFT_OUT, SI, SO},
        {"a shift inside a title is the title's", E + "]0;" + SO + "\x07", 0, "", ""},
        {"cursor style", E + "[4 q", MODE_CURSOR_STYLE, E + "[0 q", E + "[4 q"},
        {"cursor style back to the default", E + "[4 q" + E + "[ q", 0, "", ""},
        {"scrolling region, cursor kept", E + "[5;20r", MODE_REGION, E + "7" + E + "[r" + E + "8",
         E + "7" + E + "[5;20r" + E + "8"},
        {"scrolling region cleared", E + "[5;20r" + E + "[r", 0, "", ""},
        {"origin mode with a region", E + "[2;10r" + E + "[?6h", MODE_REGION | MODE_ORIGIN,
         E + "7" + E + "[r" + E + "8" + E + "[?6l", E + "7" + E + "[2;10r" + E + "8" + E + "[?6h"},
        {"colours left on: reset, not replayed", E + "[1;31mred", MODE_RENDITION, E + "[m", ""},
        {"colours put back", E + "[1;31mred" + E + "[0m", 0, "", ""},
        {"colour number 0 is a colour", E + "[38;5;0m", MODE_RENDITION, E + "[m", ""},
        {"a reset among the parameters", E + "[1;0m", 0, "", ""},
        {"set then reset", E + "[?2004h$ ls\r\n" + E + "[?2004l", 0, "", ""},
        {"what bash at its prompt leaves", E + "[?2004h$ ", MODE_PASTE, E + "[?2004l",
         E + "[?2004h"},
        {"full reset",
         E + "[?1049h" + E + "[?1h" + E + "=" + E + "(0" + E + "[>1u" + E + "[>4;2m" + E + "c", 0,
         "", ""},
        {"soft reset keeps the screen it is on, and xterm's additions",
         E + "[?1049h" + E + "[?1;25l" + E + "[?2004h" + E + "[!p", MODE_ALT_SCREEN | MODE_PASTE,
         E + "[?2004l" + E + "[?1049l", E + "[?1049h" + E + "[?2004h"},
        {"soft reset clears what xterm's clears",
         E + "[?1h" + E + "=" + E + "[4h" + E + "[3;9r" + E + "[?6h" + E + "[?7;25l" + E + "(0" +
             E + ")0" + SO + E + "[7m" + E + "[!p",
         0, "", ""},
        {"soft reset keeps the rest",
         E + "[?5;1000;1003;1004;1006;2004h" + E + "[4 q" + E + "[>4;2m" + E + "[>1u" + E + "[!p",
         MODE_REVERSE | MODE_MOUSE_1000 | MODE_MOUSE_1003 | MODE_FOCUS | MODE_MOUSE_SGR |
             MODE_PASTE | MODE_CURSOR_STYLE | MODE_OTHER_KEYS | MODE_KITTY_KEYS,
         E + "[?5l" + E + "[?1004l" + E + "[?1006l" + E + "[?2004l" + E + "[?1000l" + E +
             "[?1003l" + E + "[0 q" + E + "[>4m" + E + "[<1u",
         E + "[>1u" + E + "[?5h" + E + "[?1004h" + E + "[?1006h" + E + "[?2004h" + E + "[?1000h" +
             E + "[?1003h" + E + "[4 q" + E + "[>4;2m"},
        {"modifyOtherKeys", E + "[>4;2m", MODE_OTHER_KEYS, E + "[>4m", E + "[>4;2m"},
        {"modifyOtherKeys as fish sets it at every prompt", E + "[>4;1m" + E + "[>4;1m",
         MODE_OTHER_KEYS, E + "[>4m", E + "[>4;1m"},
        {"modifyOtherKeys reset", E + "[>4;2m" + E + "[>4m", 0, "", ""},
        {"modifyOtherKeys to 0", E + "[>4;2m" + E + "[>4;0m", 0, "", ""},
        {"every key modifier reset", E + "[>4;1m" + E + "[>m", 0, "", ""},
        {"modifyOtherKeys disabled", E + "[>4;1m" + E + "[>4n", 0, "", ""},
        {"other key modifiers are not followed", E + "[>4;1m" + E + "[>1;2m" + E + "[>1n",
         MODE_OTHER_KEYS, E + "[>4m", E + "[>4;1m"},
        {"kitty flags pushed twice, popped once", E + "[>1u" + E + "[>3u" + E + "[<u",
         MODE_KITTY_KEYS, E + "[<1u", E + "[>1u"},
        {"kitty flags popped more than pushed", E + "[=1u" + E + "[>1u" + E + "[>3u" + E + "[<5u",
         0, "", ""},
        {"kitty flags all popped: the base stays", E + "[=1u" + E + "[>3u" + E + "[<1u",
         MODE_KITTY_KEYS, E + "[=0;1u", E + "[=1;1u"},
        {"kitty base and a push: popped, then the base cleared", E + "[=1u" + E + "[>3u",
         MODE_KITTY_KEYS, E + "[<1u" + E + "[=0;1u", E + "[=1;1u" + E + "[>3u"},
        {"kitty set, or, and-not on the newest entry",
         E + "[>1u" + E + "[=8;1u" + E + "[=5;2u" + E + "[=4;3u", MODE_KITTY_KEYS, E + "[<1u",
         E + "[>9u"},
        {"kitty base set to 0 again", E + "[=5u" + E + "[=5;3u", 0, "", ""},
        {"kitty flags 0 pushed: still popped", E + "[>u", MODE_KITTY_KEYS, E + "[<1u", E + "[>0u"},
        {"kitty query, restore cursor", E + "[?u" + E + "[u", 0, "", ""},
        {"kitty flags on the alternate screen: popped before leaving it",
         E + "[?1049h" + E + "[>1u", MODE_ALT_SCREEN | MODE_KITTY_KEYS, E + "[<1u" + E + "[?1049l",
         E + "[?1049h" + E + "[>1u"},
        {"kitty flags on both screens: each on its own",
         E + "[>1u" + E + "[?1049h" + E + "[>11u" + E + "[>15u", MODE_ALT_SCREEN | MODE_KITTY_KEYS,
         E + "[<2u" + E + "[?1049l" + E + "[<1u",
         E + "[>1u" + E + "[?1049h" + E + "[>11u" + E + "[>15u"},
        {"kitty flags popped before the alternate screen is left",
         E + "[?1049h" + E + "[>1u" + E + "[<u" + E + "[?1049l", 0, "", ""},
        {"kitty flags left on the alternate screen stay with it",
         E + "[?1049h" + E + "[>1u" + E + "[?1049l", 0, "", ""},
        {"and are in use on it again", E + "[?1049h" + E + "[>1u" + E + "[?1049l" + E + "[?1049h",
         MODE_ALT_SCREEN | MODE_KITTY_KEYS, E + "[<1u" + E + "[?1049l", E + "[?1049h" + E + "[>1u"},
        {"modes not followed", E + "[?12h" + E + "[?1$p" + E + "[20h" + E + "[2 @", 0, "", ""},
        {"a title with a line end in it", E + "]0;a\nb" + "\x07", 0, "", ""},
        {"a sequence cut short by the next", E + "[?10" + E + "[?25l", MODE_HIDDEN_CURSOR,
         E + "[?25h", E + "[?25l"},
        {"a sequence ended by a line feed", E + "[?1\n000h", 0, "", ""},
        {"a sequence cancelled by CAN: the rest is text", E + "[?1049h" + E + "[?10\x18" + "49l",
         MODE_ALT_SCREEN, E + "[?1049l", E + "[?1049h"},
        {"a title cancelled by CAN: a shift after it is text", E + "]0;t\x18\x0e", MODE_SHIFT_OUT,
         "\x0f", "\x0e"},
        {"a device control string cancelled by SUB", E + "Pq#0\x1a\x0e", MODE_SHIFT_OUT, "\x0f",
         "\x0e"},
        {"everything a full-screen program sets, in the order leaving needs",
         E + "[?1049h" + E + "[?1h" + E + "=" + E + "[?25l" + E + "[?1000h" + E + "[?2004h",
         MODE_ALT_SCREEN | MODE_CURSOR_KEYS | MODE_KEYPAD | MODE_HIDDEN_CURSOR | MODE_MOUSE_1000 |
             MODE_PASTE,
         E + "[?1l" + E + "[?25h" + E + "[?2004l" + E + "[?1000l" + E + ">" + E + "[?1049l",
         E + "[?1049h" + E + "[?1h" + E + "[?25l" + E + "[?2004h" + E + "[?1000h" + E + "="},
    };
    for (const ModeCase &c : cases) {
        // The bound is inclusive, so a string of n bytes gets n + 1 splits: ESC[?1h has 5 bytes
        // and is run 6 times. Cuts 0 and n both hand over the whole string in one read; those
        // between split it inside sequences, parameters and strings, where the tracker has to
        // carry its state over.
        for (size_t cut = 0; cut <= c.out.size(); cut++) {
            SCOPED_TRACE(std::string(c.what) + ", cut at " + std::to_string(cut));
            MODES m = fed(c.out, cut);
            EXPECT_EQ(m.on, c.on);
            EXPECT_EQ(leave(m), c.leave);
            EXPECT_EQ(back(m), c.back);
        }
        // What leaving writes puts every mode back; what returning writes
        // turns on the same ones.
        SCOPED_TRACE(c.what);
        // Fed afresh and whole, since m above ends with the loop. This copy is modified below,
        // which is why the leaving bytes are taken from it first.
        MODES left = fed(c.out);
        std::string bytes = leave(left);
        modes_feed(&left, bytes.data(), static_cast<int>(bytes.size()));
        // Zero means that the written bytes undo each mode by the tracker's own reading. For a
        // kitty base with one push, ESC[<1u empties the stack and ESC[=0;1u then clears the base;
        // either one alone would leave the bit on.
        EXPECT_EQ(left.on, 0u);
        // Rendition is masked out because it has no returning bytes: for ESC[1;31mred the bit is
        // on but c.back is empty, so a fresh tracker ends at 0.
        EXPECT_EQ(fed(c.back).on, c.on & ~MODE_RENDITION);
    }
}

// CAN and SUB end whatever sequence is under way, strings included: the
// scanner is back in text, the byte is not text and the sequence says nothing.
// Outside sequences they are text like any other control byte.
TEST(Escape, CanAndSubCancelASequenceInEveryState)
{
    // One opening for each kind of sequence: a bare ESC, a charset designation, control sequences
    // with and without a private marker, a single shift (ESC O), and the string types OSC, DCS,
    // APC, SOS and PM. None of them is complete, so the cancel byte arrives with something still
    // open.
    const std::string under_way[] = {E,       E + "(",        E + "[?10", E + "[1;",
                                     E + "O", E + "]0;title", E + "P1$r", E + "_Gi=1",
                                     E + "X", E + "^"};
    for (const std::string &before : under_way) {
        for (unsigned char cancel : {0x18, 0x1a}) {
            // substr(1) drops the leading ESC, which would garble the failure message. For the
            // bare ESC it gives an empty string, which is valid because the position equals the
            // size.
            SCOPED_TRACE("after " + before.substr(1) + ", byte " + std::to_string(cancel));
            ESCSCAN s;
            esc_reset(&s);
            // Each byte has to report ESC_PART. This proves that the opening really is unfinished;
            // if one byte had ended it, the cancel below would be tested in plain text instead.
            for (char c : before)
                EXPECT_EQ(esc_feed(&s, static_cast<unsigned char>(c)), ESC_PART);
            EXPECT_EQ(esc_feed(&s, cancel), ESC_CANCEL);
            EXPECT_TRUE(esc_ground(&s));
            // A printable byte straight after the cancel shows that nothing of the old sequence
            // lingers: inside a title or a parameter list the x would have been swallowed. The
            // second CAN then meets the ground state and must be text, not another cancel.
            EXPECT_EQ(esc_feed(&s, 'x'), ESC_TEXT);
            EXPECT_EQ(esc_feed(&s, 0x18), ESC_TEXT);
        }
    }
}

// kitty keeps the newest 8 entries of a stack; twik keeps their flags and
// counts the rest, so that the session's pops and twik's balance its pushes.
TEST(Modes, KittyStackDeeperThanKept)
{
    // Ten pushes with flags 1 to 10, two more than are kept. The flags differ from entry to entry,
    // so the bytes show which entries survived and in which order.
    std::string out;
    for (int f = 1; f <= 10; f++)
        out += E + "[>" + std::to_string(f) + "u";
    MODES m = fed(out);
    std::string newest;
    for (int f = 3; f <= 10; f++)
        newest += E + "[>" + std::to_string(f) + "u";
    // Leaving pops by count, all 10, although the flags of entries 1 and 2 are gone. Popping only
    // the 8 that are kept would leave two entries on the terminal's stack.
    EXPECT_EQ(leave(m), E + "[<10u");
    EXPECT_EQ(back(m), newest);
    // Three popped: the newest of the rest on top.
    modes_feed(&m, (E + "[<3u").data(), 5);
    // 10 pushed less 3 popped is 7. The pops take 10, 9 and 8 off the top, so the kept flags are
    // now 3 to 7, with the two forgotten entries still counted beneath them.
    EXPECT_EQ(leave(m), E + "[<7u");
    EXPECT_EQ(back(m), E + "[>3u" + E + "[>4u" + E + "[>5u" + E + "[>6u" + E + "[>7u");
    // Below them only the count is left: a set makes the top known again.
    modes_feed(&m, (E + "[<5u" + E + "[=4;2u").data(), 12);
    // Five more pops use up flags 3 to 7 and leave a count of 2 with no known flags. ESC[=4;2u
    // then ORs 4 into the top entry, which comes out as exactly 4. A set changes an entry and adds
    // none, so the count stays 2.
    EXPECT_EQ(leave(m), E + "[<2u");
    // Only the top entry has known flags, so one push is written although two entries are counted.
    // The lower one is still popped on leaving, as the line before checks.
    EXPECT_EQ(back(m), E + "[>4u");
    modes_feed(&m, (E + "[<2u").data(), 5);
    EXPECT_EQ(m.on, 0u);
}

// The longest bytes either way fit, with every mode on at its largest values.
TEST(Modes, EverythingAtOnceFits)
{
    // 7 and 25 appear in this list only to be set to their defaults; their bits stand for wrap off
    // and cursor hidden, so the ESC[?7;25l that follows is what turns those bits on. The 99999
    // parameters stretch the numbers that have to be written back.
    std::string out = E + "[?1;5;6;7;25;9;1000;1001;1002;1003;1004;1005;1006;1015;1016;2004h" + E +
                      "[?7;25l" + E + "[4h" + E + "=" + E + "(0" + E + ")0\x0e" + E +
                      "[99999;99999r" + E + "[1m" + E + "[99999 q" + E + "[>4;99999m" + E +
                      "[=127u";
    std::string pushes;
    // Nine pushes are one more than the eight whose flags are kept, so the kept part is full and
    // there is an entry known only by count. 127 makes each push three digits wide.
    for (int k = 0; k < 9; k++)
        pushes += E + "[>127u";
    // The pushes are repeated after the switch because each screen has its own stack, and the
    // longest output needs both filled. Of the three modes in the one sequence 47 comes first and
    // enters the alternate screen; the other two find it already on.
    out += pushes + E + "[?47;1047;1049h" + E + "[=127u" + pushes;
    MODES m = fed(out);
    // Guards the size checks below: if a mode were missing here, the strings would be shorter than
    // the worst case and the test would prove little. A mode newly added to MODE_ALL has to be set
    // in the string above too.
    EXPECT_EQ(m.on, MODE_ALL);
    std::string l = leave(m), b = back(m);
    // leave and back write into arrays of MODES_SEQ_MAX bytes, so that constant has to grow with
    // whatever the two functions write. The comparison is strict: at least one byte must stay
    // spare.
    EXPECT_LT(l.size(), static_cast<size_t>(MODES_SEQ_MAX));
    EXPECT_LT(b.size(), static_cast<size_t>(MODES_SEQ_MAX));
    // The returning bytes go to a fresh tracker, and the leaving bytes, taken from m, are then fed
    // to that same tracker. They may pop more entries than were replayed, since forgotten ones are
    // counted but not pushed again; surplus pops just empty the stack.
    MODES again;
    modes_reset(&again);
    modes_feed(&again, b.data(), static_cast<int>(b.size()));
    EXPECT_EQ(again.on, MODE_ALL & ~MODE_RENDITION);
    modes_feed(&again, l.data(), static_cast<int>(l.size()));
    EXPECT_EQ(again.on, 0u);
}

// At the prompt only what a chunk turned on is put back; the modes the
// session had before were put back already.
TEST(Modes, TouchedModesAreThoseOfTheLatestOutput)
{
    MODES m = fed(E + "[?2004h" + E + "[?1000h");
    // Clears only the record of what was touched. Paste and mouse mode stay on in m.on, which is
    // what lets the checks below tell modes touched by this chunk from modes that are merely on.
    modes_untouch(&m);
    // The length is counted by hand: ESC[?1h is 5 bytes and the prompt's two make 7. The temporary
    // string lives until the call's full expression ends, so its data pointer is valid for the
    // call but must not be kept.
    modes_feed(&m, (E + "[?1h$ ").data(), 7);
    EXPECT_EQ(m.touched, MODE_CURSOR_KEYS);
    // With the touched bits as mask only ESC[?1l is written, although bracketed paste and mouse
    // mode 1000 are still on.
    EXPECT_EQ(leave(m, m.touched), E + "[?1l");
    modes_untouch(&m);
    const std::string plain = "R1#show clock\r\n";
    modes_feed(&m, plain.data(), static_cast<int>(plain.size()));
    EXPECT_EQ(m.touched, 0u);
    // Entering the alternate screen brings its kitty flags back in use.
    MODES k = fed(E + "[?1049h" + E + "[>1u" + E + "[?1049l");
    modes_untouch(&k);
    modes_feed(&k, (E + "[?1049h").data(), 8);
    // The chunk held no kitty sequence at all. The entry pushed before the alternate screen was
    // left comes back into use on entering, so its bit has to count as touched; otherwise leaving
    // with this mask would skip its pop.
    EXPECT_EQ(k.touched, MODE_ALT_SCREEN | MODE_KITTY_KEYS);
}

// A line feed counts as a line end unless it is part of a string such as a title. One that breaks
// off a control sequence does count, so ESC[?1 and a line feed stop after 5 bytes.
TEST(Modes, LineEndsOutsideSequences)
{
    struct {
        const char *what;
        std::string out;
        // Bytes used up to and including the line end, or -1 when there is none. In the title case
        // the line feed at byte 6 is passed over and the one after z, byte 10, is taken.
        int took;
        unsigned on; // the modes up to where it stopped
    } cases[] = {
        {"a line", "abc\ndef", 4, 0},
        {"no line end", "abc", -1, 0},
        {"a line end inside a title", E + "]0;a\nb\x07z\nx", 10, 0},
        {"a line end that ends a sequence", E + "[?1\nx", 5, 0},
        {"after a sequence", E + "[31mred\n", 9, MODE_RENDITION},
        {"shifts before the line end, not after", "a\x0e\x0f\x0e\nb\x0f", 5, MODE_SHIFT_OUT},
        {"a line end after many sequences", E + "[?1h" + E + "[?1l" + E + "[?2004hx\n" + E + "=",
         20, MODE_PASTE},
    };
    for (const auto &c : cases) {
        MODES m;
        modes_reset(&m);
        EXPECT_EQ(modes_feed_line(&m, c.out.data(), static_cast<int>(c.out.size())), c.took)
            << c.what;
        // Checks that nothing after the line end was fed. In the last case the 20 bytes end at the
        // line feed, so the ESC= behind it leaves the keypad bit off and only paste is on.
        EXPECT_EQ(m.on, c.on) << c.what;
    }
}

// --- the hold: what is kept of a hidden session's output ---

struct HoldCase {
    const char *what;
    std::string before; // the session's output before the hold started
    // Each string is handed over as one append, so the split decides when the ring has to make
    // room.
    std::vector<std::string> reads;
    std::string kept;
    // Running total over all reads, counting bytes that were stored and later let go as well as
    // bytes that never became part of the kept output.
    long long dropped;
    unsigned start_on; // modes where the kept output starts
};

// The ring can wrap, so its content comes as up to two pieces, joined here in the order given.
// hold_pieces runs once, in the loop's initialiser, and fills both arrays before the body reads
// them.
std::string kept_of(const HOLD &h)
{
    const char *piece[2];
    int len[2];
    std::string s;
    for (int k = 0, n = hold_pieces(&h, piece, len); k < n; k++)
        s.append(piece[k], static_cast<size_t>(len[k]));
    return s;
}

TEST(Hold, KeepsTheNewestWholeLines)
{
    const std::string twenty(20, 'x');
    // With 16 bytes of room, a cut goes to the next line end outside a sequence. In the title case
    // 21 bytes arrive; dropping 8, up to the line feed inside the title, would make room, but the
    // cut moves on to 11. Without a line end the cut still avoids splitting a sequence or a
    // character: 18 bytes are 2 too many, yet 8 go in the mouse case, to pass the whole
    // ESC[?1000h, and 3 in the é case.
    const HoldCase cases[] = {
        {"what fits is kept", "", {"abc\n", "de"}, "abc\nde", 0, 0},
        {"exactly full", "", {"0123456789abcde\n"}, "0123456789abcde\n", 0, 0},
        {"the oldest go, a whole line",
         "",
         {"aaaa\nbbbb\ncccc\n", "dd\n"},
         "bbbb\ncccc\ndd\n",
         5,
         0},
        {"round and round the ring",
         "",
         {"abcd\n", "abcd\n", "abcd\n", "abcd\n", "abcd\n", "abcd\n", "abcd\n"},
         "abcd\nabcd\nabcd\n",
         20,
         0},
        {"a line end inside a title is no place to cut",
         "",
         {"ab" + E + "]0;x\ny\x07\ncd\n", "efghij\n"},
         "cd\nefghij\n",
         11,
         0},
        {"no line end: not inside a sequence",
         "",
         {E + "[?1000habcdefgh", "ij"},
         "abcdefghij",
         8,
         MODE_MOUSE_1000},
        {"no line end: not inside a character",
         "",
         {"x\xc3\xa9xxxxxxxxxxxxx", "yy"},
         "xxxxxxxxxxxxxyy",
         3,
         0},
        {"more than the hold in one read", "", {"line\n" + twenty + "\nend\n"}, "end\n", 26, 0},
        {"emptied inside a title: the rest of it goes too",
         "",
         {E + "]0;" + twenty, "tt\x07ok\n"},
         "ok\n",
         27,
         0},
        {"modes where the kept output starts",
         "",
         {E + "[?1049h\naaaaaa\n", E + "[?1049lbb\n"},
         E + "[?1049lbb\n",
         16,
         MODE_ALT_SCREEN},
        {"modes from before the hold started", E + "[?1h", {"ok\n"}, "ok\n", 0, MODE_CURSOR_KEYS},
    };
    for (const HoldCase &c : cases) {
        SCOPED_TRACE(c.what);
        // All 16 bytes are usable, as the "exactly full" case shows. The hold works in this
        // caller's array, so the array has to outlive h.
        char storage[16];
        HOLD h;
        hold_init(&h, storage, sizeof storage);
        MODES session = fed(c.before);
        for (const std::string &r : c.reads) {
            // Copied before the feed, because hold_append needs the modes at the start of the read
            // to work out those at the place where it cuts. Passing the updated session would
            // credit the kept output with modes that it only sets itself.
            MODES before = session;
            modes_feed(&session, r.data(), static_cast<int>(r.size()));
            hold_append(&h, &before, r.data(), static_cast<int>(r.size()));
        }
        EXPECT_EQ(kept_of(h), c.kept);
        EXPECT_EQ(h.dropped, c.dropped);
        EXPECT_EQ(h.start.on, c.start_on);
        // The kept output brings the modes from where it starts to where the
        // session is.
        MODES replay = h.start;
        std::string kept = kept_of(h);
        modes_feed(&replay, kept.data(), static_cast<int>(kept.size()));
        // Ties the two halves together: in the alternate screen case the start has the mode on,
        // the kept ESC[?1049l turns it off, and both trackers end at 0.
        EXPECT_EQ(replay.on, session.on);
    }
}

} // namespace
