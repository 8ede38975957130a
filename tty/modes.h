// Terminal modes a session changed: follows the control sequences in a
// session's output that change lasting modes of the terminal (cursor keys,
// mouse reporting, the alternate screen, bracketed paste, ...), and says what
// bytes put the terminal's defaults back when twik leaves the session's screen
// and what bytes turn the session's modes on again when it returns.
// Pure: no I/O, no clock, no globals. Output may be fed split anywhere.
#pragma once

#include "tty/escape.h"

// The modes followed, one bit each. A bit is set while the session has the
// mode away from the terminal's default.
constexpr unsigned MODE_CURSOR_KEYS = 1U << 0;   // CSI ? 1: application cursor keys
constexpr unsigned MODE_REVERSE = 1U << 1;       // CSI ? 5: reverse video
constexpr unsigned MODE_ORIGIN = 1U << 2;        // CSI ? 6: origin mode
constexpr unsigned MODE_NO_WRAP = 1U << 3;       // CSI ? 7 reset: auto-wrap off
constexpr unsigned MODE_HIDDEN_CURSOR = 1U << 4; // CSI ? 25 reset: no cursor
constexpr unsigned MODE_MOUSE = 1U << 5;         // CSI ? 9, 1000..1003: mouse reporting
constexpr unsigned MODE_FOCUS = 1U << 6;         // CSI ? 1004: focus events
constexpr unsigned MODE_MOUSE_UTF8 = 1U << 7;    // CSI ? 1005
constexpr unsigned MODE_MOUSE_SGR = 1U << 8;     // CSI ? 1006
constexpr unsigned MODE_MOUSE_URXVT = 1U << 9;   // CSI ? 1015
constexpr unsigned MODE_MOUSE_PIXELS = 1U << 10; // CSI ? 1016
constexpr unsigned MODE_ALT_SCREEN = 1U << 11;   // CSI ? 47, 1047, 1049
constexpr unsigned MODE_PASTE = 1U << 12;        // CSI ? 2004: bracketed paste
constexpr unsigned MODE_INSERT = 1U << 13;       // CSI 4: insert mode
constexpr unsigned MODE_KEYPAD = 1U << 14;       // ESC =: application keypad
constexpr unsigned MODE_CHARSET = 1U << 15;      // ESC ( x: G0 other than ASCII
constexpr unsigned MODE_REGION = 1U << 16;       // CSI top ; bottom r: a scrolling region
constexpr unsigned MODE_RENDITION = 1U << 17;    // CSI ... m: colours or attributes left on
constexpr unsigned MODE_ALL = (1U << 18) - 1;

// Longest byte string modes_leave or modes_return writes.
constexpr int MODES_SEQ_MAX = 512;

struct MODES {
    ESCSCAN scan;
    unsigned on;      // modes away from their default
    unsigned touched; // modes set or reset since modes_untouch
    int mouse;        // the mouse reporting mode on (9, 1000..1003)
    int alt;          // the alternate-screen mode that turned it on (47, 1047, 1049)
    char charset;     // G0's designator while MODE_CHARSET is on, such as '0'
    int top, bottom;  // the scrolling region while MODE_REGION is on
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
