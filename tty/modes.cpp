// Terminal modes a session changed, followed through its output. The modes
// are rows of one table: how output sets each, whether a soft reset puts it
// back, and the bytes that put it back and turn it on again. Plain text is
// skipped in bulk: only the bytes from an ESC to the end of its sequence go
// through the scanner one at a time; the shift bytes SO and SI in the text
// between are found with memchr too.
#include "tty/modes.h"

#include <cstdio>
#include <cstring>

namespace
{

// Where a mode's bytes go among the others'.
enum PLACE : unsigned char {
    INNER,  // first on leaving, last on returning: it acts on what others set
            // (origin mode on the region, SO on G1's designation)
    MIDDLE, // the same order both ways
    OUTER,  // last on leaving, first on returning: the screen the others act on
};

struct MODE_ROW {
    unsigned bit;
    char kind;          // how output sets it: '?' CSI ? n h/l, '[' CSI n h/l, 0 other ways
    int number;         // n
    bool on_by_default; // h puts it back, l sets it
    bool soft;          // CSI ! p puts it back (xterm's soft reset)
    PLACE place;
    const char *leave; // the bytes that put the default back; nullptr: they carry a value
    const char *back;  // the bytes that turn it on; nullptr: they carry the session's values
};

constexpr MODE_ROW rows[] = {
    // Setting the margins moves the cursor home: it is saved and restored.
    {MODE_REGION, 0, 0, false, true, INNER,
     "\x1b"
     "7\x1b[r\x1b"
     "8",
     nullptr},
    {MODE_ORIGIN, '?', 6, false, true, INNER, "\x1b[?6l", "\x1b[?6h"},
    {MODE_SHIFT_OUT, 0, 0, false, true, INNER, "\x0f", "\x0e"},
    {MODE_CURSOR_KEYS, '?', 1, false, true, MIDDLE, "\x1b[?1l", "\x1b[?1h"},
    {MODE_REVERSE, '?', 5, false, false, MIDDLE, "\x1b[?5l", "\x1b[?5h"},
    {MODE_NO_WRAP, '?', 7, true, true, MIDDLE, "\x1b[?7h", "\x1b[?7l"},
    {MODE_HIDDEN_CURSOR, '?', 25, true, true, MIDDLE, "\x1b[?25h", "\x1b[?25l"},
    {MODE_FOCUS, '?', 1004, false, false, MIDDLE, "\x1b[?1004l", "\x1b[?1004h"},
    {MODE_MOUSE_UTF8, '?', 1005, false, false, MIDDLE, "\x1b[?1005l", "\x1b[?1005h"},
    {MODE_MOUSE_SGR, '?', 1006, false, false, MIDDLE, "\x1b[?1006l", "\x1b[?1006h"},
    {MODE_MOUSE_URXVT, '?', 1015, false, false, MIDDLE, "\x1b[?1015l", "\x1b[?1015h"},
    {MODE_MOUSE_PIXELS, '?', 1016, false, false, MIDDLE, "\x1b[?1016l", "\x1b[?1016h"},
    {MODE_PASTE, '?', 2004, false, false, MIDDLE, "\x1b[?2004l", "\x1b[?2004h"},
    // Reporting after its encodings: no report goes out in the old one.
    {MODE_MOUSE_9, '?', 9, false, false, MIDDLE, "\x1b[?9l", "\x1b[?9h"},
    {MODE_MOUSE_1000, '?', 1000, false, false, MIDDLE, "\x1b[?1000l", "\x1b[?1000h"},
    {MODE_MOUSE_1001, '?', 1001, false, false, MIDDLE, "\x1b[?1001l", "\x1b[?1001h"},
    {MODE_MOUSE_1002, '?', 1002, false, false, MIDDLE, "\x1b[?1002l", "\x1b[?1002h"},
    {MODE_MOUSE_1003, '?', 1003, false, false, MIDDLE, "\x1b[?1003l", "\x1b[?1003h"},
    {MODE_INSERT, '[', 4, false, true, MIDDLE, "\x1b[4l", "\x1b[4h"},
    {MODE_KEYPAD, 0, 0, false, true, MIDDLE, "\x1b>", "\x1b="},
    {MODE_CHARSET, 0, 0, false, true, MIDDLE, "\x1b(B", nullptr},
    {MODE_G1_CHARSET, 0, 0, false, true, MIDDLE, "\x1b)B", nullptr},
    {MODE_CURSOR_STYLE, 0, 0, false, false, MIDDLE, "\x1b[0 q", nullptr},
    {MODE_OTHER_KEYS, 0, 0, false, false, MIDDLE, "\x1b[>4m", nullptr},
    // Left and entered with the mode that entered it: leaving 1049 restores
    // the cursor, leaving 1047 clears the alternate screen.
    {MODE_ALT_SCREEN, 0, 0, false, false, OUTER, nullptr, nullptr},
    // After the screen: leaving 1049 restores the colours saved with the cursor.
    {MODE_RENDITION, 0, 0, false, true, OUTER, "\x1b[m", ""},
    // MODE_KITTY_KEYS: a stack per screen, written around the screen's rows.
};

constexpr unsigned soft_reset_modes()
{
    unsigned bits = 0;
    for (const MODE_ROW &r : rows)
        bits |= r.soft ? r.bit : 0;
    return bits;
}

} // namespace

void modes_reset(MODES *m)
{
    memset(m, 0, sizeof *m);
    esc_reset(&m->scan);
}

static void set_bit(MODES *m, unsigned bit, bool away_from_default)
{
    if (away_from_default)
        m->on |= bit;
    else
        m->on &= ~bit;
    m->touched |= bit;
}

/*** kitty's keyboard flags ***/

static KEY_STACK *key_stack(MODES *m)
{
    return &m->keys[(m->on & MODE_ALT_SCREEN) != 0 ? 1 : 0];
}

static bool keys_away(const KEY_STACK *k)
{
    return k->depth > 0 || k->base != 0;
}

// The flags in effect are away from plain keys on the screen in use, or on
// the main screen that leaving the alternate one comes back to.
static bool keys_on(const MODES *m)
{
    return keys_away(&m->keys[0]) || ((m->on & MODE_ALT_SCREEN) != 0 && keys_away(&m->keys[1]));
}

// After a change of screen: the bit follows, touched only when it changed.
static void follow_keys(MODES *m)
{
    if (keys_on(m) != ((m->on & MODE_KITTY_KEYS) != 0))
        set_bit(m, MODE_KITTY_KEYS, keys_on(m));
}

static void key_push(KEY_STACK *k, int flags)
{
    if (k->kept == KEY_STACK_KEPT) {
        memmove(k->flags, k->flags + 1, KEY_STACK_KEPT - 1);
        k->kept--;
    }
    k->flags[k->kept++] = static_cast<unsigned char>(flags & 0x7f);
    if (k->depth < 0xffff)
        k->depth++;
}

// Popping past the bottom puts the base entry back too.
static void key_pop(KEY_STACK *k, int n)
{
    if (n > k->depth) {
        *k = KEY_STACK{};
        return;
    }
    k->depth = static_cast<unsigned short>(k->depth - n);
    k->kept = static_cast<unsigned char>(n < k->kept ? k->kept - n : 0);
}

// CSI = flags ; how u, how 1 (or none) set, 2 or, 3 and-not, on the newest
// entry. An entry dropped for depth counts as 0.
static void key_set(KEY_STACK *k, const ESCSCAN *s)
{
    int how = s->params >= 2 && s->param[1] != 0 ? s->param[1] : 1;
    if (how > 3)
        return;
    unsigned char *cur = &k->base;
    if (k->depth > 0) {
        if (k->kept == 0)
            k->flags[k->kept++] = 0;
        cur = &k->flags[k->kept - 1];
    }
    unsigned char f = static_cast<unsigned char>((s->params >= 1 ? s->param[0] : 0) & 0x7f);
    *cur = how == 1   ? f
           : how == 2 ? static_cast<unsigned char>(*cur | f)
                      : static_cast<unsigned char>(*cur & ~f);
}

/*** Following output ***/

static int param_count(const ESCSCAN *s)
{
    return s->params < ESC_PARAMS ? s->params : ESC_PARAMS;
}

static int param(const ESCSCAN *s, int k, int absent)
{
    return k < param_count(s) ? s->param[k] : absent;
}

// The one alternate screen: entered by any of its modes when on the main
// screen, left by the reset of any of them.
static bool alt_screen(MODES *m, char kind, int number, bool set)
{
    if (kind != '?' || (number != 47 && number != 1047 && number != 1049))
        return false;
    if (!set)
        m->alt_screen = 0;
    else if ((m->on & MODE_ALT_SCREEN) == 0)
        m->alt_screen = number;
    set_bit(m, MODE_ALT_SCREEN, set);
    return true;
}

static void numbered_mode(MODES *m, char kind, int number, bool set)
{
    if (alt_screen(m, kind, number, set))
        return;
    for (const MODE_ROW &r : rows) {
        if (r.kind == kind && r.number == number) {
            set_bit(m, r.bit, set != r.on_by_default);
            return;
        }
    }
}

// Whether colours or attributes are left on after CSI ... m: parameters act
// in order, 0 (or none at all) puts everything back; the arguments of an
// extended colour (38;5;n, 38;2;r;g;b) are not parameters of their own.
static bool rendition_left_on(const ESCSCAN *s)
{
    int n = param_count(s);
    bool on = false;
    for (int k = 0; k < n; k++) {
        int v = s->param[k];
        if (v == 0) {
            on = false;
            continue;
        }
        on = true;
        if ((v == 38 || v == 48 || v == 58) && k + 1 < n)
            k += s->param[k + 1] == 5 ? 2 : s->param[k + 1] == 2 ? 4 : 0;
    }
    return on;
}

static void scrolling_region(MODES *m, const ESCSCAN *s)
{
    int top = param(s, 0, 0);
    int bottom = param(s, 1, 0);
    bool whole = top <= 1 && bottom == 0;
    m->top = whole ? 0 : top;
    m->bottom = whole ? 0 : bottom;
    set_bit(m, MODE_REGION, !whole);
}

// Puts the modes in bits back to their defaults.
static void put_back(MODES *m, unsigned bits)
{
    m->touched |= m->on & bits;
    m->on &= ~bits;
    if (bits & MODE_CHARSET)
        m->charset = 0;
    if (bits & MODE_G1_CHARSET)
        m->g1 = 0;
    if (bits & MODE_REGION)
        m->top = m->bottom = 0;
    if (bits & MODE_CURSOR_STYLE)
        m->cursor_style = 0;
    if (bits & MODE_OTHER_KEYS)
        m->other_keys = 0;
    if (bits & MODE_ALT_SCREEN)
        m->alt_screen = 0;
    if (bits & MODE_KITTY_KEYS)
        memset(m->keys, 0, sizeof m->keys); // both screens'
}

// CSI > ... u, CSI < ... u, CSI = ... u; CSI ? u only asks.
static void kitty_keys(MODES *m, const ESCSCAN *s)
{
    KEY_STACK *k = key_stack(m);
    if (s->lead == '>') {
        key_push(k, param(s, 0, 0));
    } else if (s->lead == '<') {
        int n = param(s, 0, 1);
        key_pop(k, n > 0 ? n : 1);
    } else if (s->lead == '=') {
        key_set(k, s);
    } else {
        return;
    }
    set_bit(m, MODE_KITTY_KEYS, keys_on(m));
}

// CSI > 4 ; n m sets modifyOtherKeys, CSI > 4 m and CSI > m put it back, and
// so does CSI > 4 n (xterm: disabled).
static void key_modifiers(MODES *m, const ESCSCAN *s)
{
    int n = param_count(s);
    if (s->final == 'n' && !(n >= 1 && s->param[0] == 4))
        return;
    if (n > 0 && s->param[0] != 4)
        return;
    int level = s->final == 'm' ? param(s, 1, 0) : 0;
    m->other_keys = level;
    set_bit(m, MODE_OTHER_KEYS, level != 0);
}

// CSI without a private marker.
static void plain_csi(MODES *m, const ESCSCAN *s)
{
    if (s->inter == '!' && s->final == 'p') {
        put_back(m, soft_reset_modes());
    } else if (s->inter == ' ' && s->final == 'q') {
        m->cursor_style = param(s, 0, 0);
        set_bit(m, MODE_CURSOR_STYLE, m->cursor_style != 0);
    } else if (s->inter == 0 && s->final == 'r') {
        scrolling_region(m, s);
    } else if (s->inter == 0 && s->final == 'm') {
        set_bit(m, MODE_RENDITION, rendition_left_on(s));
    }
}

static void csi_done(MODES *m, const ESCSCAN *s)
{
    if (s->bad)
        return;
    bool h = s->final == 'h';
    if ((s->lead == '?' || s->lead == 0) && s->inter == 0 && (h || s->final == 'l')) {
        char kind = s->lead == '?' ? '?' : '[';
        for (int k = 0; k < param_count(s); k++)
            numbered_mode(m, kind, s->param[k], h);
        follow_keys(m); // the screen may have changed
    } else if (s->inter == 0 && s->final == 'u') {
        kitty_keys(m, s);
    } else if (s->lead == '>' && s->inter == 0 && (s->final == 'm' || s->final == 'n')) {
        key_modifiers(m, s);
    } else if (s->lead == 0) {
        plain_csi(m, s);
    }
}

// ESC ( x designates G0, ESC ) x G1; B is ASCII.
static void designate(MODES *m, const ESCSCAN *s)
{
    bool g1 = s->kind == ')';
    bool ascii = s->final == 'B';
    *(g1 ? &m->g1 : &m->charset) = ascii ? '\0' : static_cast<char>(s->final);
    set_bit(m, g1 ? MODE_G1_CHARSET : MODE_CHARSET, !ascii);
}

[[gnu::noinline]] static void sequence_done(MODES *m)
{
    const ESCSCAN *s = &m->scan;
    if (s->kind == '[') {
        csi_done(m, s);
    } else if (s->kind == '(' || s->kind == ')') {
        designate(m, s);
    } else if (s->kind == 0) {
        if (s->final == 'c')
            put_back(m, MODE_ALL);
        else if (s->final == '=' || s->final == '>')
            set_bit(m, MODE_KEYPAD, s->final == '=');
    }
}

// A byte of text outside sequences: SO and SI shift between G0 and G1. True
// for a line feed.
[[gnu::noinline]] static bool text_byte(MODES *m, unsigned char c)
{
    if (c == 0x0e || c == 0x0f)
        set_bit(m, MODE_SHIFT_OUT, c == 0x0e);
    return c == '\n';
}

// Feeds one byte to the scanner; true when it was a line feed outside
// sequences. It runs for every byte of a sequence: what is seldom needed
// stays out of line (sequence_done, text_byte), so that it stays small and
// inline.
static bool feed_byte(MODES *m, unsigned char c)
{
    int r = esc_feed(&m->scan, c);
    if (r == ESC_DONE)
        sequence_done(m);
    return r == ESC_TEXT && text_byte(m, c);
}

// Where the first c of out[from..to) is, or to.
static int find(const char *out, int from, int to, int c)
{
    const void *p = memchr(out + from, c, static_cast<size_t>(to - from));
    return p != nullptr ? static_cast<int>(static_cast<const char *>(p) - out) : to;
}

// Feeds bytes from out[k] on while a sequence is open; returns where it
// stopped. With stop_at_line, stops just after a line feed that ends one, and
// says so in *line.
template <bool stop_at_line>
static int feed_sequence(MODES *m, const char *out, int k, int n, bool *line)
{
    while (k < n && !esc_ground(&m->scan)) {
        if (feed_byte(m, static_cast<unsigned char>(out[k++])) && stop_at_line) {
            *line = true;
            break;
        }
    }
    return k;
}

// Follows out; with stop_at_line, up to and including the first line feed
// outside sequences. In plain text, the bytes that change anything are an
// ESC and the shift byte to the set not in use (SO while G0 is, SI while G1
// is). Each search goes on from where the last of its kind found nothing, so
// that every byte is looked at once for each, however they fall.
template <bool stop_at_line> static int follow(MODES *m, const char *out, int n)
{
    int nl = stop_at_line ? -1 : n; // the next line feed from k on, or n
    int esc = -1;                   // the next ESC from k on before nl, or nl
    int shift[2] = {-1, -1};        // the next SO, and SI, from k on before nl, or nl
    int k = 0;
    while (k < n) {
        if (!esc_ground(&m->scan)) {
            bool line = false;
            k = feed_sequence<stop_at_line>(m, out, k, n, &line);
            if (line)
                return k;
            continue;
        }
        if (nl < k)
            nl = find(out, k, n, '\n');
        if (esc < k)
            esc = find(out, k, nl, 0x1b);
        int in_g1 = (m->on & MODE_SHIFT_OUT) != 0 ? 1 : 0;
        if (shift[in_g1] < k)
            shift[in_g1] = find(out, k, nl, in_g1 != 0 ? 0x0f : 0x0e);
        int next = shift[in_g1] < esc ? shift[in_g1] : esc;
        if (next == nl)
            return next < n ? next + 1 : -1;
        feed_byte(m, static_cast<unsigned char>(out[next]));
        k = next + 1;
    }
    return -1;
}

void modes_feed(MODES *m, const char *out, int n)
{
    follow<false>(m, out, n);
}

int modes_feed_line(MODES *m, const char *out, int n)
{
    return follow<true>(m, out, n);
}

/*** Writing modes ***/

static int put(char *buf, int len, const char *text)
{
    size_t n = strlen(text);
    memcpy(buf + len, text, n + 1); // its terminator too: room is left for it
    return len + static_cast<int>(n);
}

static int putf(char *buf, int len, const char *format, int number)
{
    return len + snprintf(buf + len, static_cast<size_t>(MODES_SEQ_MAX - len), format, number);
}

// The bytes that turn on a mode whose row has none: they carry its values;
// and for the alternate screen, the bytes that leave it.
static int put_values(char *buf, int len, const MODES *m, unsigned bit, bool leaving)
{
    char seq[] = {'\x1b', '(', 0, 0};
    switch (bit) {
    case MODE_ALT_SCREEN:
        return putf(buf, len, leaving ? "\x1b[?%dl" : "\x1b[?%dh", m->alt_screen);
    case MODE_REGION:
        len = putf(buf, len,
                   "\x1b"
                   "7\x1b[%d",
                   m->top);
        if (m->bottom > 0)
            len = putf(buf, len, ";%d", m->bottom);
        return put(buf, len,
                   "r\x1b"
                   "8");
    case MODE_CHARSET:
        seq[2] = m->charset;
        return put(buf, len, seq);
    case MODE_G1_CHARSET:
        seq[1] = ')';
        seq[2] = m->g1;
        return put(buf, len, seq);
    case MODE_CURSOR_STYLE:
        return putf(buf, len, "\x1b[%d q", m->cursor_style);
    case MODE_OTHER_KEYS:
        return putf(buf, len, "\x1b[>4;%dm", m->other_keys);
    default:
        return len;
    }
}

// The rows of one place whose bits are in w, in the table's order.
static int put_rows(char *buf, int len, const MODES *m, unsigned w, PLACE place, bool leaving)
{
    for (const MODE_ROW &r : rows) {
        if (r.place != place || !(w & r.bit))
            continue;
        const char *bytes = leaving ? r.leave : r.back;
        len = bytes != nullptr ? put(buf, len, bytes) : put_values(buf, len, m, r.bit, leaving);
    }
    return len;
}

// Plain keys on one screen: its pushes popped, then its base entry cleared
// (a set acts on the newest entry).
static int leave_keys(char *buf, int len, const KEY_STACK *k)
{
    if (k->depth > 0)
        len = putf(buf, len, "\x1b[<%du", k->depth);
    if (k->base != 0)
        len = put(buf, len, "\x1b[=0;1u");
    return len;
}

// One screen's keyboard flags from plain keys: the base entry, then each
// entry pushed on it whose flags are known.
static int return_keys(char *buf, int len, const KEY_STACK *k)
{
    if (k->base != 0)
        len = putf(buf, len, "\x1b[=%d;1u", k->base);
    for (int i = 0; i < k->kept; i++)
        len = putf(buf, len, "\x1b[>%du", k->flags[i]);
    return len;
}

// The keyboard flags are written on the screen they belong to: those of the
// alternate screen before leaving it and after entering it, those of the main
// screen while it is the one in use.
int modes_leave(const MODES *m, unsigned mask, char *buf)
{
    unsigned w = m->on & mask;
    bool alt = (m->on & MODE_ALT_SCREEN) != 0;
    int len = 0;
    if (w == 0)
        return 0;
    len = put_rows(buf, len, m, w, INNER, true);
    len = put_rows(buf, len, m, w, MIDDLE, true);
    if ((w & MODE_KITTY_KEYS) && alt)
        len = leave_keys(buf, len, &m->keys[1]);
    len = put_rows(buf, len, m, w, OUTER, true);
    if (w & MODE_KITTY_KEYS)
        len = leave_keys(buf, len, &m->keys[0]);
    return len;
}

int modes_return(const MODES *m, char *buf)
{
    unsigned w = m->on;
    bool alt = (m->on & MODE_ALT_SCREEN) != 0;
    int len = 0;
    if (w & MODE_KITTY_KEYS)
        len = return_keys(buf, len, &m->keys[0]);
    len = put_rows(buf, len, m, w, OUTER, false);
    if ((w & MODE_KITTY_KEYS) && alt)
        len = return_keys(buf, len, &m->keys[1]);
    len = put_rows(buf, len, m, w, MIDDLE, false);
    len = put_rows(buf, len, m, w, INNER, false);
    return len;
}
