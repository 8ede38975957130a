// Terminal modes a session changed: follows the control sequences in a
// session's output that change lasting modes of the terminal (cursor keys,
// mouse reporting, the alternate screen, bracketed paste, the keyboard's
// encodings, ...), and says what bytes put the terminal's defaults back when
// twik leaves the session's screen and what bytes turn the session's modes on
// again when it returns.
// Pure: no I/O, no clock, no globals. Output may be fed split anywhere.
#pragma once

#include "tty/escape.h"

// The modes followed, one bit each. A bit is set while the session has the
// mode away from the terminal's default: set, and not reset since. Where
// terminals differ on what a sequence turns off (one mouse mode replacing
// another, what a soft reset clears), the bit stays set, so that leaving
// resets it: a reset that was not needed does no harm.
constexpr unsigned MODE_CURSOR_KEYS = 1U << 0;   // CSI ? 1: application cursor keys
constexpr unsigned MODE_REVERSE = 1U << 1;       // CSI ? 5: reverse video
constexpr unsigned MODE_ORIGIN = 1U << 2;        // CSI ? 6: origin mode
constexpr unsigned MODE_NO_WRAP = 1U << 3;       // CSI ? 7 reset: auto-wrap off
constexpr unsigned MODE_HIDDEN_CURSOR = 1U << 4; // CSI ? 25 reset: no cursor
constexpr unsigned MODE_MOUSE_9 = 1U << 5;       // CSI ? 9: mouse presses, X10 style
constexpr unsigned MODE_MOUSE_1000 = 1U << 6;    // CSI ? 1000: presses and releases
constexpr unsigned MODE_MOUSE_1001 = 1U << 7;    // CSI ? 1001: highlight tracking
constexpr unsigned MODE_MOUSE_1002 = 1U << 8;    // CSI ? 1002: and moves with a button down
constexpr unsigned MODE_MOUSE_1003 = 1U << 9;    // CSI ? 1003: and every move
constexpr unsigned MODE_FOCUS = 1U << 10;        // CSI ? 1004: focus events
constexpr unsigned MODE_MOUSE_UTF8 = 1U << 11;   // CSI ? 1005
constexpr unsigned MODE_MOUSE_SGR = 1U << 12;    // CSI ? 1006
constexpr unsigned MODE_MOUSE_URXVT = 1U << 13;  // CSI ? 1015
constexpr unsigned MODE_MOUSE_PIXELS = 1U << 14; // CSI ? 1016
// A terminal has one alternate screen: 47, 1047 and 1049 all enter it, and
// the reset of any of them leaves it, whichever entered.
constexpr unsigned MODE_ALT_SCREEN = 1U << 15;   // CSI ? 47, 1047, 1049: the alternate screen
constexpr unsigned MODE_PASTE = 1U << 16;        // CSI ? 2004: bracketed paste
constexpr unsigned MODE_INSERT = 1U << 17;       // CSI 4: insert mode
constexpr unsigned MODE_KEYPAD = 1U << 18;       // ESC =: application keypad
constexpr unsigned MODE_CHARSET = 1U << 19;      // ESC ( x: G0 other than ASCII
constexpr unsigned MODE_G1_CHARSET = 1U << 20;   // ESC ) x: G1 other than ASCII
constexpr unsigned MODE_SHIFT_OUT = 1U << 21;    // SO (0x0E): text in G1 until SI (0x0F)
constexpr unsigned MODE_REGION = 1U << 22;       // CSI top ; bottom r: a scrolling region
constexpr unsigned MODE_RENDITION = 1U << 23;    // CSI ... m: colours or attributes left on
constexpr unsigned MODE_CURSOR_STYLE = 1U << 24; // CSI Ps SP q: a cursor shape other than 0
constexpr unsigned MODE_OTHER_KEYS = 1U << 25;   // CSI > 4 ; n m: xterm's modifyOtherKeys
constexpr unsigned MODE_KITTY_KEYS = 1U << 26;   // CSI > flags u: kitty's keyboard flags
constexpr unsigned MODE_ALL = (1U << 27) - 1;

// Groups of the bits above.
constexpr unsigned MODE_MOUSE =
    MODE_MOUSE_9 | MODE_MOUSE_1000 | MODE_MOUSE_1001 | MODE_MOUSE_1002 | MODE_MOUSE_1003;
// The keyboard may send keys encoded otherwise than plain (CSI ... u, CSI 27 ; ... ~).
constexpr unsigned MODE_KEY_ENCODING = MODE_OTHER_KEYS | MODE_KITTY_KEYS;

// Longest byte string modes_leave or modes_return writes.
constexpr int MODES_SEQ_MAX = 512;

// Entries of a kitty keyboard stack whose flags are kept; deeper ones are
// only counted (kitty itself drops the oldest beyond 8).
constexpr int KEY_STACK_KEPT = 8;

// The kitty keyboard flags of one screen: a base entry and a stack on it.
struct KEY_STACK {
    unsigned short depth;                // entries pushed and not popped
    unsigned char base;                  // the base entry's flags
    unsigned char kept;                  // the newest entries whose flags are known
    unsigned char flags[KEY_STACK_KEPT]; // their flags, oldest first
};

struct MODES {
    ESCSCAN scan;
    unsigned on;      // modes away from their default
    unsigned touched; // modes set or reset since modes_untouch
    char charset;     // G0's designator while MODE_CHARSET is on, such as '0'
    char g1;          // G1's designator while MODE_G1_CHARSET is on
    int top, bottom;  // the scrolling region while MODE_REGION is on
    int cursor_style; // Ps of CSI Ps SP q while MODE_CURSOR_STYLE is on
    int other_keys;   // modifyOtherKeys' level while MODE_OTHER_KEYS is on
    int alt_screen;   // 47, 1047 or 1049, the mode that entered, while MODE_ALT_SCREEN is on
    // kitty keeps the keyboard flags of each screen apart: [0] the main
    // screen's, [1] the alternate screen's.
    KEY_STACK keys[2];
};

// A terminal with every default.
void modes_reset(MODES *m);
// Follows n bytes of a session's output.
void modes_feed(MODES *m, const char *out, int n);
// Follows bytes up to and including the first line feed outside escape
// sequences; returns how many it took, or -1 when there is no such line
// feed (it took all n).
int modes_feed_line(MODES *m, const char *out, int n);
// Forgets which modes were touched.
inline void modes_untouch(MODES *m)
{
    m->touched = 0;
}
// Writes into buf the bytes that put back the default of the modes in mask
// that m has on; returns their length (0 when there are none).
int modes_leave(const MODES *m, unsigned mask, char *buf);
// Writes into buf the bytes that turn on the modes m has on, starting from a
// terminal with every default (colours and attributes are not replayed: a
// program sets them again with its next output); returns their length.
int modes_return(const MODES *m, char *buf);
