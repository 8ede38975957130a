// The command line at twik's prompt: reads keys from the keyboard's bytes,
// edits the line and writes what redraws the part that changed.
//
// Keys: a byte, or a whole sequence (CSI, SS3, ESC and one byte, and the
// strings OSC, DCS and APC that terminals answer with). A sequence is never
// text: the ones that are editing keys act, the rest are dropped. A control
// byte that cannot be in a sequence ends it unfinished and acts as typed, so
// that Enter after a stray ESC still runs the line; ESC starts the next.
//
// The screen is redrawn with means every terminal has, whatever its width:
// text is written from the cursor on and wraps at the right edge as the
// terminal wraps it (a row filled to the edge is followed by CR LF, so that
// no terminal's pending wrap is left for a later move to trip on); the cursor
// goes left on its row with BS (ESC [ n D for more than a few columns), to an
// earlier row with ESC [ n A, CR and ESC [ n C, and right by writing the text
// again. After an insertion or a deletion the tail is written again and what
// is left of the old one erased (a space for one column, ESC [ K for more on
// the row, ESC [ J when it took more rows). Columns are counted as the
// terminal counts them (tty/width.h); a character and the zero-width marks
// after it are one for the keys.
#include "tty/line.h"

#include "tty/rows.h"
#include "tty/width.h"

#include <cstring>

namespace
{

// Where the key reader stands.
enum : unsigned char {
    K_TEXT,
    K_ESC,    // after ESC
    K_CSI,    // ESC [ and parameters, intermediates
    K_SS3,    // ESC O
    K_STRING, // ESC ] (OSC), ESC P (DCS), ESC _ (APC): up to BEL or ESC backslash
};

// What a key does to the line.
enum KEY : unsigned char {
    KEY_NONE,
    KEY_LEFT,
    KEY_RIGHT,
    KEY_HOME,
    KEY_END,
    KEY_UP,
    KEY_DOWN,
    KEY_BACKSPACE,
    KEY_DELETE,
    KEY_KILL_START, // Ctrl+U
    KEY_KILL_END,   // Ctrl+K
    KEY_KILL_WORD,  // Ctrl+W
    KEY_ENTER,
};

constexpr int NUMBER_CAP = 99999; // a larger first parameter names no key either

// Bytes text[from..to) of the line.
struct RANGE {
    int from, to;
};

} // namespace

/*** Characters ***/

static bool continuation(unsigned char c)
{
    return (c & 0xc0) == 0x80;
}

// True when the character at byte `at` takes no column (a combining mark).
static bool zero_width_at(const LINE *l, int at)
{
    int len;
    return at < l->len && rows_columns_at(l->text, l->len, at, &len) == 0 &&
           static_cast<unsigned char>(l->text[at]) >= 0x80;
}

// Where the code point before byte `at` (> 0) starts.
static int point_before(const LINE *l, int at)
{
    int k = at - 1;
    while (k > 0 && continuation(static_cast<unsigned char>(l->text[k])))
        k--;
    return k;
}

// Where the character before byte `at` (> 0) starts, with its marks.
static int char_before(const LINE *l, int at)
{
    int k = point_before(l, at);
    while (k > 0 && zero_width_at(l, k))
        k = point_before(l, k);
    return k;
}

// Where the character after the one at byte `at` (< len) starts: past its
// marks.
static int char_after(const LINE *l, int at)
{
    int k = at;
    do {
        k++;
        while (k < l->len && continuation(static_cast<unsigned char>(l->text[k])))
            k++;
    } while (k < l->len && zero_width_at(l, k));
    return k;
}

/*** Changing the line ***/

// Moves the screen cursor, and the line's, to byte `to` of the text: right
// by writing the text again, else by cursor moves (also from blank columns
// line_trim left after the end).
static void move_to(LINE *l, ROWS_OUT *o, int to)
{
    ROWS_POS at = rows_place(l, l->cursor);
    if (to > l->cursor && at.row == l->row && at.col == l->col) {
        bool pending = false;
        rows_write(l, o, l->text + l->cursor, to - l->cursor, &pending);
        rows_end_write(o, pending);
    } else {
        rows_move(l, o, rows_place(l, to));
    }
    l->cursor = to;
}

// Puts s[0..n) in place of text[from..to), the cursor after it: the tail
// from `from` on is written again (from the character whose marks start
// there, or whose marks went), and what is left of the old one erased.
static void replace(LINE *l, ROWS_OUT *o, int from, int to, const char *s, int n)
{
    int at = from + n;
    if (from == to && n == 0) {
        if (at != l->cursor)
            move_to(l, o, at);
        return;
    }
    ROWS_POS old_end = rows_place(l, l->len);
    bool mark_gone = zero_width_at(l, from); // it leaves its character's cell
    int tail = l->len - to + 1;              // with its NUL
    memmove(l->text + at, l->text + to, static_cast<size_t>(tail));
    memcpy(l->text + from, s, static_cast<size_t>(n));
    l->len = at + tail - 1;
    int start = from;
    if (start > 0 && (mark_gone || zero_width_at(l, start)))
        start = point_before(l, start);
    while (start > 0 && zero_width_at(l, start))
        start = point_before(l, start);
    if (l->cursor > start) {
        // The screen's cursor is past `start`, in text that has not changed
        // before it: cursor moves only.
        rows_move(l, o, rows_place(l, start));
    } else {
        move_to(l, o, start);
    }
    bool pending = false;
    rows_write(l, o, l->text + start, l->len - start, &pending);
    rows_end_write(o, pending);
    rows_erase(l, o, old_end);
    l->cursor = l->len;
    rows_move(l, o, rows_place(l, at));
    l->cursor = at;
    l->rerun = false;
}

static void insert(LINE *l, ROWS_OUT *o, const char *s, int n)
{
    if (l->len + n > LINE_TEXT_MAX)
        return; // the line is full
    int len;
    if (l->cursor == 0 && rows_columns_at(s, n, 0, &len) == 0)
        return; // a mark with no character to go on
    replace(l, o, l->cursor, l->cursor, s, n);
}

// The line becomes s[0..n), the cursor at its end; only what differs from
// the old line is written.
static void set_text(LINE *l, ROWS_OUT *o, const char *s, int n)
{
    int same = 0;
    while (same < n && same < l->len && s[same] == l->text[same])
        same++;
    while (same > 0 && same < n && continuation(static_cast<unsigned char>(s[same])))
        same--;
    replace(l, o, same, l->len, s + same, n - same);
}

// Ctrl+W: the word before the cursor and the spaces after it.
static int word_start(const LINE *l)
{
    int k = l->cursor;
    while (k > 0 && l->text[k - 1] == ' ')
        k--;
    while (k > 0 && l->text[k - 1] != ' ')
        k--;
    return k;
}

/*** History ***/

static int hist_slot(const LINE *l, int age)
{
    return (l->newest - age + LINE_HISTORY) % LINE_HISTORY;
}

static void remember(LINE *l)
{
    if (l->len == 0)
        return;
    if (l->hist_count > 0) {
        int k = l->newest;
        if (l->hist_len[k] == l->len && memcmp(l->hist[k], l->text, l->len) == 0)
            return;
    }
    l->newest = (l->newest + 1) % LINE_HISTORY;
    memcpy(l->hist[l->newest], l->text, static_cast<size_t>(l->len) + 1);
    l->hist_len[l->newest] = l->len;
    if (l->hist_count < LINE_HISTORY)
        l->hist_count++;
}

// Shows history line `age` (0 the newest), or the typed line for -1.
static void browse_to(LINE *l, ROWS_OUT *o, int age)
{
    if (l->browse < 0) {
        memcpy(l->typed, l->text, static_cast<size_t>(l->len) + 1);
        l->typed_len = l->len;
    }
    l->browse = age;
    if (age < 0)
        set_text(l, o, l->typed, l->typed_len);
    else
        set_text(l, o, l->hist[hist_slot(l, age)], l->hist_len[hist_slot(l, age)]);
}

/*** Keys ***/

// Where a key that moves the cursor takes it (it may stay); -1 for
// another key. Enter goes to the end, for what the caller writes next.
static int move_target(const LINE *l, KEY key)
{
    int c = l->cursor;
    switch (key) {
    case KEY_LEFT:
        return c > 0 ? char_before(l, c) : c;
    case KEY_RIGHT:
        return c < l->len ? char_after(l, c) : c;
    case KEY_HOME:
        return 0;
    case KEY_END:
    case KEY_ENTER:
        return l->len;
    default:
        return -1;
    }
}

// The bytes a key that erases takes out (maybe none); from is -1 for
// another key.
static RANGE erase_range(const LINE *l, KEY key)
{
    int c = l->cursor;
    switch (key) {
    case KEY_BACKSPACE:
        return {c > 0 ? char_before(l, c) : c, c};
    case KEY_DELETE:
        return {c, c < l->len ? char_after(l, c) : c};
    case KEY_KILL_START:
        return {0, c};
    case KEY_KILL_END:
        return {c, l->len};
    case KEY_KILL_WORD:
        return {word_start(l), c};
    default:
        return {-1, -1};
    }
}

// Does what key does; true for Enter.
static bool act(LINE *l, ROWS_OUT *o, KEY key)
{
    int target = move_target(l, key);
    RANGE erased = erase_range(l, key);
    if (target >= 0) {
        if (target != l->cursor)
            move_to(l, o, target);
    } else if (erased.from >= 0) {
        replace(l, o, erased.from, erased.to, "", 0);
    } else if (key == KEY_UP && l->browse + 1 < l->hist_count) {
        browse_to(l, o, l->browse + 1);
    } else if (key == KEY_DOWN && l->browse >= 0) {
        browse_to(l, o, l->browse - 1);
    }
    return key == KEY_ENTER;
}

// The control bytes that are keys. Tab, Ctrl+C and the others do nothing.
static KEY control_key(unsigned char c)
{
    switch (c) {
    case 0x01: // Ctrl+A
        return KEY_HOME;
    case 0x02: // Ctrl+B
        return KEY_LEFT;
    case 0x04: // Ctrl+D: erases at the cursor; it ends nothing here, as a shell's would
        return KEY_DELETE;
    case 0x05: // Ctrl+E
        return KEY_END;
    case 0x06: // Ctrl+F
        return KEY_RIGHT;
    case 0x08: // Ctrl+H
    case 0x7f:
        return KEY_BACKSPACE;
    case 0x0b: // Ctrl+K
        return KEY_KILL_END;
    case 0x15: // Ctrl+U
        return KEY_KILL_START;
    case 0x17: // Ctrl+W
        return KEY_KILL_WORD;
    case '\n':
    case '\r':
        return KEY_ENTER;
    default:
        return KEY_NONE;
    }
}

// The key a letter names after CSI or SS3 (arrows, Home, End).
static KEY letter_key(unsigned char final)
{
    switch (final) {
    case 'A':
        return KEY_UP;
    case 'B':
        return KEY_DOWN;
    case 'C':
        return KEY_RIGHT;
    case 'D':
        return KEY_LEFT;
    case 'H':
        return KEY_HOME;
    case 'F':
        return KEY_END;
    default:
        return KEY_NONE;
    }
}

// The key CSI n ~ names: 1 and 7 Home, 4 and 8 End, 3 Delete. The others
// (function keys, the paste markers 200 and 201, xterm's CSI 27 ; m ; k ~)
// are none.
static KEY tilde_key(int n)
{
    if (n == 1 || n == 7)
        return KEY_HOME;
    if (n == 4 || n == 8)
        return KEY_END;
    return n == 3 ? KEY_DELETE : KEY_NONE;
}

// A finished CSI sequence. Modifiers are ignored: Ctrl+Left is Left. A
// private marker or an intermediate makes it a terminal's answer (CSI ? ... c).
static KEY csi_key(const LINE_KEYS *k, unsigned char final)
{
    if (k->odd)
        return KEY_NONE;
    return final == '~' ? tilde_key(k->number) : letter_key(final);
}

static void begin(LINE_KEYS *k, unsigned char state)
{
    k->state = state;
    k->odd = false;
    k->number_done = false;
    k->number = 0;
    k->utf8_len = 0;
}

// A byte of a character that takes several; the character goes in once whole.
// A byte that cannot start or go on one is dropped.
static void utf8_byte(LINE *l, ROWS_OUT *o, unsigned char c)
{
    LINE_KEYS *k = &l->keys;
    if (continuation(c)) {
        if (k->utf8_len == 0)
            return;
        k->utf8[k->utf8_len++] = c;
        if (k->utf8_len == k->utf8_need) {
            k->utf8_len = 0;
            int len;
            const char *ch = reinterpret_cast<const char *>(k->utf8);
            utf8_char(ch, k->utf8_need, &len);
            if (len == k->utf8_need)
                insert(l, o, ch, k->utf8_need); // not an overlong form or a surrogate
        }
        return;
    }
    k->utf8_need = c >= 0xf5 ? 0 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    k->utf8_len = k->utf8_need > 0 ? 1 : 0;
    k->utf8[0] = c;
}

// A byte outside sequences.
static bool text_byte(LINE *l, ROWS_OUT *o, unsigned char c)
{
    if (c >= 0x80) {
        utf8_byte(l, o, c);
        return false;
    }
    l->keys.utf8_len = 0; // a character cut short is dropped
    if (c == 0x1b) {
        begin(&l->keys, K_ESC);
        return false;
    }
    if (c >= 0x20 && c < 0x7f) {
        char ch = static_cast<char>(c);
        insert(l, o, &ch, 1);
        return false;
    }
    l->keys.after_cr = c == '\r';
    return act(l, o, control_key(c));
}

// After ESC: a sequence's second byte, or Alt and a key (dropped). ESC again
// starts over; a control byte, or a byte of a character, is taken as typed.
static bool after_esc(LINE *l, ROWS_OUT *o, unsigned char c)
{
    LINE_KEYS *k = &l->keys;
    if (c == '[')
        begin(k, K_CSI);
    else if (c == 'O')
        begin(k, K_SS3);
    else if (c == ']' || c == 'P' || c == '_')
        begin(k, K_STRING);
    else if (c == 0x1b)
        begin(k, K_ESC);
    else if (c >= 0x20 && c <= 0x7f)
        begin(k, K_TEXT);
    else
        return text_byte(l, o, c);
    return false;
}

static void csi_parameter(LINE_KEYS *k, unsigned char c)
{
    if (c >= '0' && c <= '9' && !k->number_done) {
        k->number = k->number * 10 + (c - '0');
        if (k->number > NUMBER_CAP)
            k->number = NUMBER_CAP;
    } else if (c == ';' || c == ':') {
        k->number_done = true;
    } else if (c >= 0x3c) {
        k->odd = true; // a private marker: < = > ?
    }
}

static bool in_csi(LINE *l, ROWS_OUT *o, unsigned char c)
{
    LINE_KEYS *k = &l->keys;
    if (c >= 0x30 && c <= 0x3f) {
        csi_parameter(k, c);
        return false;
    }
    if (c >= 0x20 && c <= 0x2f) {
        k->odd = true; // an intermediate
        return false;
    }
    if (c >= 0x40 && c <= 0x7e) {
        k->state = K_TEXT;
        return act(l, o, csi_key(k, c));
    }
    k->state = K_TEXT;
    return text_byte(l, o, c);
}

static bool in_ss3(LINE *l, ROWS_OUT *o, unsigned char c)
{
    l->keys.state = K_TEXT;
    if (c >= 0x20 && c < 0x7f)
        return act(l, o, letter_key(c));
    return text_byte(l, o, c);
}

// A string ends at BEL, or at ESC (of ESC backslash: the backslash after it
// is then Alt+backslash, dropped). Terminals put no other control byte in
// one: such a byte ends it and is taken as typed.
static bool in_string(LINE *l, ROWS_OUT *o, unsigned char c)
{
    if (c >= 0x20)
        return false;
    l->keys.state = K_TEXT;
    return c == 0x07 ? false : text_byte(l, o, c);
}

static bool feed(LINE *l, ROWS_OUT *o, unsigned char c)
{
    switch (l->keys.state) {
    case K_ESC:
        return after_esc(l, o, c);
    case K_CSI:
        return in_csi(l, o, c);
    case K_SS3:
        return in_ss3(l, o, c);
    case K_STRING:
        return in_string(l, o, c);
    default:
        return text_byte(l, o, c);
    }
}

/*** The interface ***/

void line_init(LINE *l)
{
    memset(l, 0, sizeof *l);
    l->browse = -1;
    l->width = LINE_WIDTH_DEFAULT;
}

LINE_OUT line_key(LINE *l, unsigned char c, char *out, int out_cap)
{
    ROWS_OUT o = {};
    o.p = out;
    o.cap = out_cap;
    bool after_cr = l->keys.after_cr;
    l->keys.after_cr = false;
    if (after_cr && c == '\n' && l->keys.state == K_TEXT)
        return {0, false}; // CR LF is one Enter
    bool enter = feed(l, &o, c);
    return {o.len, enter};
}

void line_trim(LINE *l)
{
    int start = 0;
    while (start < l->len && l->text[start] == ' ')
        start++;
    int end = l->len;
    while (end > start && l->text[end - 1] == ' ')
        end--;
    l->lead += text_columns(l->text, start);
    l->len = end - start;
    memmove(l->text, l->text + start, static_cast<size_t>(l->len));
    l->text[l->len] = 0;
    l->cursor = l->len;
}

const char *line_command(const LINE *l)
{
    if (l->rerun && l->len == 0 && l->hist_count > 0)
        return l->hist[l->newest];
    return l->text;
}

void line_ran(LINE *l)
{
    bool ran = l->len > 0 || l->rerun;
    remember(l);
    line_clear(l);
    l->rerun = ran && l->hist_count > 0;
}

void line_clear(LINE *l)
{
    l->text[0] = 0;
    l->len = 0;
    l->cursor = 0;
    l->lead = 0;
    l->rerun = false;
    l->browse = -1;
    ROWS_POS p = rows_place(l, 0);
    l->row = p.row;
    l->col = p.col;
}

void line_set(LINE *l, const char *text, int len)
{
    line_clear(l);
    if (len > LINE_TEXT_MAX)
        len = LINE_TEXT_MAX;
    memcpy(l->text, text, static_cast<size_t>(len));
    l->text[len] = 0;
    l->len = len;
    l->cursor = len;
    ROWS_POS p = rows_place(l, len);
    l->row = p.row;
    l->col = p.col;
}
