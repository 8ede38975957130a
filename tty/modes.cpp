// Terminal modes a session changed, followed through its output. Plain text
// is skipped in bulk: only the bytes from an ESC to the end of its sequence
// go through the scanner one at a time.
#include "tty/modes.h"

#include <cstdio>
#include <cstring>

// DEC private modes that are one bit each: the mode number, its bit, and
// whether the terminal has it on by default.
struct DEC_MODE {
    int number;
    unsigned bit;
    bool on_by_default;
};

static const DEC_MODE dec_modes[] = {
    {1, MODE_CURSOR_KEYS, false},    {5, MODE_REVERSE, false},
    {6, MODE_ORIGIN, false},         {7, MODE_NO_WRAP, true},
    {25, MODE_HIDDEN_CURSOR, true},  {1004, MODE_FOCUS, false},
    {1005, MODE_MOUSE_UTF8, false},  {1006, MODE_MOUSE_SGR, false},
    {1015, MODE_MOUSE_URXVT, false}, {1016, MODE_MOUSE_PIXELS, false},
    {2004, MODE_PASTE, false},
};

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

static void dec_mode(MODES *m, int number, bool set)
{
    switch (number) {
    case 9:
    case 1000:
    case 1001:
    case 1002:
    case 1003:
        // One way of reporting at a time; turning any of them off ends reporting.
        m->mouse = set ? number : 0;
        set_bit(m, MODE_MOUSE, set);
        return;
    case 47:
    case 1047:
    case 1049:
        m->alt = set ? number : 0;
        set_bit(m, MODE_ALT_SCREEN, set);
        return;
    default:
        break;
    }
    for (const DEC_MODE &d : dec_modes) {
        if (d.number == number) {
            set_bit(m, d.bit, set != d.on_by_default);
            return;
        }
    }
}

static int param_count(const ESCSCAN *s)
{
    return s->params < ESC_PARAMS ? s->params : ESC_PARAMS;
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
    int n = param_count(s);
    int top = n >= 1 ? s->param[0] : 0;
    int bottom = n >= 2 ? s->param[1] : 0;
    bool whole = top <= 1 && bottom == 0;
    m->top = whole ? 0 : top;
    m->bottom = whole ? 0 : bottom;
    set_bit(m, MODE_REGION, !whole);
}

static void all_defaults(MODES *m, unsigned keep)
{
    unsigned changed = m->on & ~keep;
    m->on &= keep;
    m->touched |= changed;
    if (!(keep & MODE_MOUSE))
        m->mouse = 0;
    if (!(keep & MODE_ALT_SCREEN))
        m->alt = 0;
    m->charset = 0;
    m->top = m->bottom = 0;
}

static void csi_done(MODES *m, const ESCSCAN *s)
{
    if (s->bad)
        return;
    if (s->lead == '?' && s->inter == 0 && (s->final == 'h' || s->final == 'l')) {
        for (int k = 0; k < param_count(s); k++)
            dec_mode(m, s->param[k], s->final == 'h');
        return;
    }
    if (s->lead != 0)
        return;
    if (s->inter == '!' && s->final == 'p') {
        // A soft reset puts the modes back but stays on the screen it is on.
        all_defaults(m, MODE_ALT_SCREEN);
        return;
    }
    if (s->inter != 0)
        return;
    if (s->final == 'h' || s->final == 'l') {
        for (int k = 0; k < param_count(s); k++) {
            if (s->param[k] == 4)
                set_bit(m, MODE_INSERT, s->final == 'h');
        }
    } else if (s->final == 'r') {
        scrolling_region(m, s);
    } else if (s->final == 'm') {
        set_bit(m, MODE_RENDITION, rendition_left_on(s));
    }
}

static void sequence_done(MODES *m)
{
    const ESCSCAN *s = &m->scan;
    if (s->kind == '[') {
        csi_done(m, s);
    } else if (s->kind == '(') {
        bool ascii = s->final == 'B';
        m->charset = ascii ? '\0' : static_cast<char>(s->final);
        set_bit(m, MODE_CHARSET, !ascii);
    } else if (s->kind == 0) {
        if (s->final == 'c')
            all_defaults(m, 0);
        else if (s->final == '=' || s->final == '>')
            set_bit(m, MODE_KEYPAD, s->final == '=');
    }
}

// Feeds one byte to the scanner; true when it was a line feed outside sequences.
static bool feed_byte(MODES *m, unsigned char c)
{
    int r = esc_feed(&m->scan, c);
    if (r == ESC_DONE)
        sequence_done(m);
    return r == ESC_TEXT && c == '\n';
}

// Feeds bytes from p while a sequence is open; returns how many it took.
static int feed_sequence(MODES *m, const char *p, int n)
{
    int k = 0;
    while (k < n && !esc_ground(&m->scan))
        feed_byte(m, static_cast<unsigned char>(p[k++]));
    return k;
}

void modes_feed(MODES *m, const char *out, int n)
{
    int k = 0;
    while (k < n) {
        if (!esc_ground(&m->scan)) {
            k += feed_sequence(m, out + k, n - k);
            continue;
        }
        const void *e = memchr(out + k, 0x1b, static_cast<size_t>(n - k));
        if (e == nullptr)
            return;
        k = static_cast<int>(static_cast<const char *>(e) - out);
        feed_byte(m, 0x1b);
        k++;
    }
}

int modes_feed_line(MODES *m, const char *out, int n)
{
    int k = 0;
    while (k < n) {
        if (!esc_ground(&m->scan)) {
            if (feed_byte(m, static_cast<unsigned char>(out[k++])))
                return k;
            continue;
        }
        size_t rest = static_cast<size_t>(n - k);
        const char *nl = static_cast<const char *>(memchr(out + k, '\n', rest));
        size_t upto = nl != nullptr ? static_cast<size_t>(nl - (out + k)) : rest;
        const void *e = memchr(out + k, 0x1b, upto);
        if (e == nullptr)
            return nl != nullptr ? static_cast<int>(nl - out) + 1 : -1;
        k = static_cast<int>(static_cast<const char *>(e) - out);
        feed_byte(m, 0x1b);
        k++;
    }
    return -1;
}

static int put(char *buf, int len, const char *text)
{
    size_t n = strlen(text);
    memcpy(buf + len, text, n + 1); // its terminator too: room is left for it
    return len + static_cast<int>(n);
}

static int put_dec(char *buf, int len, int number, char final)
{
    return len + snprintf(buf + len, static_cast<size_t>(MODES_SEQ_MAX - len), "\x1b[?%d%c", number,
                          final);
}

// The DEC modes of the table in w: their defaults (leaving) or the session's
// settings (returning).
static int put_dec_modes(char *buf, int len, const MODES *m, unsigned w, bool leaving)
{
    for (const DEC_MODE &d : dec_modes) {
        if (d.bit == MODE_ORIGIN || !(w & d.bit))
            continue;
        bool set = leaving ? d.on_by_default : !d.on_by_default;
        len = put_dec(buf, len, d.number, set ? 'h' : 'l');
    }
    if (w & MODE_MOUSE)
        len = put_dec(buf, len, m->mouse, leaving ? 'l' : 'h');
    return len;
}

int modes_leave(const MODES *m, unsigned mask, char *buf)
{
    unsigned w = m->on & mask;
    int len = 0;
    if (w == 0)
        return 0;
    // Setting the margins moves the cursor home: keep it where it is.
    if (w & MODE_REGION)
        len = put(buf, len,
                  "\x1b"
                  "7\x1b[r\x1b"
                  "8");
    if (w & MODE_ORIGIN)
        len = put_dec(buf, len, 6, 'l');
    len = put_dec_modes(buf, len, m, w, true);
    if (w & MODE_INSERT)
        len = put(buf, len, "\x1b[4l");
    if (w & MODE_KEYPAD)
        len = put(buf, len, "\x1b>");
    if (w & MODE_CHARSET)
        len = put(buf, len, "\x1b(B");
    if (w & MODE_ALT_SCREEN)
        len = put_dec(buf, len, m->alt, 'l');
    if (w & MODE_RENDITION)
        len = put(buf, len, "\x1b[m");
    return len;
}

int modes_return(const MODES *m, char *buf)
{
    unsigned w = m->on & ~MODE_RENDITION;
    int len = 0;
    if (w & MODE_ALT_SCREEN)
        len = put_dec(buf, len, m->alt, 'h');
    len = put_dec_modes(buf, len, m, w, false);
    if (w & MODE_INSERT)
        len = put(buf, len, "\x1b[4h");
    if (w & MODE_KEYPAD)
        len = put(buf, len, "\x1b=");
    if (w & MODE_CHARSET) {
        char designate[] = {'\x1b', '(', m->charset, 0};
        len = put(buf, len, designate);
    }
    if (w & MODE_REGION) {
        char region[48];
        if (m->bottom > 0)
            snprintf(region, sizeof region,
                     "\x1b"
                     "7\x1b[%d;%dr\x1b"
                     "8",
                     m->top, m->bottom);
        else
            snprintf(region, sizeof region,
                     "\x1b"
                     "7\x1b[%dr\x1b"
                     "8",
                     m->top);
        len = put(buf, len, region);
    }
    if (w & MODE_ORIGIN)
        len = put_dec(buf, len, 6, 'h');
    return len;
}
