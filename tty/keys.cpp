// Key translation: plain bytes are copied a run at a time up to the next ESC;
// at an ESC, a matcher tries each encoding of the table on the bytes that
// follow. A matcher looks at one byte after the other and decides on the
// earliest byte that settles it, so a sequence cut between reads is decided
// the same way once its held start and the next read are put together.
#include "tty/keys.h"

#include <cstring>

namespace
{

// twik's keys: the code of the key (lower case, and upper case as it comes
// with Shift) and the byte the console acts on.
struct KEY {
    int code;
    int shifted;
    char plain;
};

const KEY keys[] = {
    {120, 88, 0x18}, // Ctrl+X: back to the prompt
    {112, 80, 0x10}, // Ctrl+P: quit
    {122, 90, 0x1a}, // Ctrl+Z: types "end"
    {99, 67, 0x03},  // Ctrl+C: dropped by the console
};

// What a parameter of an encoded key holds.
enum PARAM : unsigned char {
    P_LEAD, // a fixed number that names the encoding
    P_CODE, // the key's code; kitty adds the shifted and base-layout codes as sub-parameters
    P_MODS, // 1 + the modifier bits; kitty adds the event (1 press, 2 repeat, 3 release)
    P_TEXT, // the text the key makes, as code points
};

// The sub-parameters (after ':') a parameter may carry.
const int SUBS_MAX[] = {0, 2, 1, KEYS_HELD_MAX};
constexpr int CODE_POINT_DIGITS = 7; // 1114111, the last code point

// The encodings: CSI, then parameters separated by ';', then the final byte.
struct FORM {
    unsigned char final;
    int lead;     // the P_LEAD number
    bool subs;    // sub-parameters allowed
    int params;   // most parameters
    int required; // parameters that must be there
    PARAM what[3];
};

const FORM forms[] = {
    // kitty keyboard protocol: CSI code[:shifted[:base]] ; modifiers[:event] [; text] u
    {'u', 0, true, 3, 2, {P_CODE, P_MODS, P_TEXT}},
    // xterm modifyOtherKeys: CSI 27 ; modifiers ; code ~
    {'~', 27, false, 3, 3, {P_LEAD, P_MODS, P_CODE}},
};

// The modifier bits (the parameter is 1 + their sum). Caps Lock (64) and
// Num Lock (128) change nothing; Shift is allowed, as Ctrl+Shift+X sends the
// same byte as Ctrl+X without an encoding.
constexpr int MOD_CTRL = 4;
constexpr int MOD_OTHER = 2 | 8 | 16 | 32; // Alt, Super, Hyper, Meta: some other key
constexpr int MODS_MAX = 256;

constexpr int EVENT_RELEASE = 3;

// What the bytes at an ESC are.
enum MATCH {
    M_NONE,    // not one of twik's keys: the ESC is an ordinary byte
    M_PARTIAL, // they end before it is settled
    M_KEY,     // one of twik's keys, pressed or repeated
    M_RELEASE, // one of twik's keys let go
};

struct SCAN {
    int param;  // the parameter under way
    int sub;    // its sub-parameter under way (0: the parameter itself)
    int digits; // digits of that so far
    int value;
    const KEY *key;
    int mods;
    int event;
};

int digits_of(int v)
{
    int d = 1;
    while (v >= 10) {
        v /= 10;
        d++;
    }
    return d;
}

// True when the digits taken so far start the number target.
bool starts(const SCAN *s, int target)
{
    int extra = digits_of(target) - s->digits;
    if (extra < 0)
        return false;
    while (extra-- > 0)
        target /= 10;
    return target == s->value;
}

const KEY *key_of(int code)
{
    for (const KEY &key : keys) {
        if (code == key.code || code == key.shifted)
            return &key;
    }
    return nullptr;
}

// True when the sub-parameter under way has a number of its own in twik's
// keys; the alternate codes and the text take any code points, or none.
bool bounded(const FORM *f, const SCAN *s)
{
    PARAM what = f->what[s->param];
    return what == P_LEAD || what == P_MODS || (what == P_CODE && s->sub == 0);
}

// True when v, as the sub-parameter under way, may be part of one of twik's keys.
bool wanted(const FORM *f, const SCAN *s, int v)
{
    switch (f->what[s->param]) {
    case P_LEAD:
        return v == f->lead;
    case P_CODE:
        return key_of(v) != nullptr;
    case P_MODS:
        if (s->sub > 0)
            return v >= 1 && v <= EVENT_RELEASE;
        return v >= 1 && v <= MODS_MAX && ((v - 1) & MOD_CTRL) != 0 && ((v - 1) & MOD_OTHER) == 0;
    default:
        return true;
    }
}

// True while the digits taken may still make a number that the
// sub-parameter under way has in one of twik's keys.
bool may_become(const FORM *f, const SCAN *s)
{
    if (!bounded(f, s))
        return s->digits <= CODE_POINT_DIGITS;
    switch (f->what[s->param]) {
    case P_LEAD:
        return starts(s, f->lead);
    case P_CODE:
        for (const KEY &key : keys) {
            if (starts(s, key.code) || starts(s, key.shifted))
                return true;
        }
        return false;
    default:
        for (int v = 1; v <= MODS_MAX; v++) {
            if (starts(s, v) && wanted(f, s, v))
                return true;
        }
        return false;
    }
}

// Ends the sub-parameter under way: false when it cannot be part of one of
// twik's keys.
bool end_sub(const FORM *f, SCAN *s)
{
    int v = s->value;
    bool empty = s->digits == 0;
    s->digits = 0;
    s->value = 0;
    if (!bounded(f, s))
        return true;
    if (empty || !wanted(f, s, v))
        return false;
    PARAM what = f->what[s->param];
    if (what == P_CODE) {
        s->key = key_of(v);
    } else if (what == P_MODS) {
        *(s->sub == 0 ? &s->mods : &s->event) = v;
    }
    return true;
}

// What the finished sequence was.
MATCH decide(const SCAN *s)
{
    // The upper-case code counts as well: it comes with Shift, and with Caps
    // Lock from a terminal that has no bit for it (xterm), and a legacy
    // terminal sends Ctrl+Shift+X as the same byte as Ctrl+X anyway.
    return s->event == EVENT_RELEASE ? M_RELEASE : M_KEY;
}

// Takes a parameter byte: false when the bytes so far cannot be one of
// twik's keys.
bool take(const FORM *f, SCAN *s, unsigned char c)
{
    if (c >= '0' && c <= '9') {
        s->digits++;
        s->value = s->value * 10 + (c - '0');
        return may_become(f, s);
    }
    if (c == ':')
        return f->subs && end_sub(f, s) && ++s->sub <= SUBS_MAX[f->what[s->param]];
    if (c == ';') {
        if (!end_sub(f, s))
            return false;
        s->sub = 0;
        return ++s->param < f->params;
    }
    return false;
}

// Matches one encoding at p[0] == ESC; on a key, *used is its length and
// *plain the byte it stands for.
MATCH match_form(const FORM *f, const unsigned char *p, int n, int *used, char *plain)
{
    if (n < 2)
        return M_PARTIAL;
    if (p[1] != '[')
        return M_NONE;
    SCAN s = {};
    s.event = 1;
    int i = 2;
    for (;; i++) {
        if (i >= KEYS_HELD_MAX)
            return M_NONE; // longer than any key
        if (i >= n)
            return M_PARTIAL;
        if (p[i] == f->final)
            break;
        if (!take(f, &s, p[i]))
            return M_NONE;
    }
    if (!end_sub(f, &s) || s.param + 1 < f->required)
        return M_NONE;
    MATCH m = decide(&s);
    *used = i + 1;
    *plain = m == M_KEY ? s.key->plain : '\0';
    return m;
}

// Tries every encoding on the n bytes at an ESC. They start differently, so
// at most one matches.
MATCH match(const char *at, int n, int *used, char *plain)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(at);
    bool partial = false;
    for (const FORM &f : forms) {
        MATCH m = match_form(&f, p, n, used, plain);
        if (m == M_KEY || m == M_RELEASE)
            return m;
        partial = partial || m == M_PARTIAL;
    }
    return partial ? M_PARTIAL : M_NONE;
}

// Settles the held start of a sequence with the first bytes of the next
// read; returns where in that read translation goes on.
int finish_held(KEYSCAN *k, const char *in, int n, char *out, int *o, bool hold_partial)
{
    char win[2 * KEYS_HELD_MAX];
    int held = k->len;
    int take = n < KEYS_HELD_MAX ? n : KEYS_HELD_MAX;
    memcpy(win, k->held, static_cast<size_t>(held));
    if (take > 0)
        memcpy(win + held, in, static_cast<size_t>(take));
    k->len = 0;
    int used = 0;
    char plain = 0;
    switch (match(win, held + take, &used, &plain)) {
    case M_KEY:
        out[(*o)++] = plain;
        return used - held;
    case M_RELEASE:
        return used - held;
    case M_NONE:
        // Only its ESC could start a key: the rest of what was held has none.
        memcpy(out + *o, win, static_cast<size_t>(held));
        *o += held;
        return 0;
    case M_PARTIAL:
        break;
    }
    // Still unsettled: the whole read went into it (a key is shorter than win).
    int start = held + take;
    if (hold_partial) {
        memcpy(k->held, win, static_cast<size_t>(start));
        k->len = start;
    } else {
        memcpy(out + *o, win, static_cast<size_t>(start));
        *o += start;
    }
    return n;
}

} // namespace

void keys_reset(KEYSCAN *k)
{
    memset(k, 0, sizeof *k);
}

int keys_translate(KEYSCAN *k, const char *in, int n, char *out, bool hold_partial)
{
    int o = 0;
    int i = k->len > 0 ? finish_held(k, in, n, out, &o, hold_partial) : 0;
    while (i < n) {
        const void *esc = memchr(in + i, 0x1b, static_cast<size_t>(n - i));
        int j = esc != nullptr ? static_cast<int>(static_cast<const char *>(esc) - in) : n;
        memcpy(out + o, in + i, static_cast<size_t>(j - i));
        o += j - i;
        i = j;
        if (i == n)
            break;
        int used = 0;
        char plain = 0;
        switch (match(in + i, n - i, &used, &plain)) {
        case M_KEY:
            out[o++] = plain;
            i += used;
            break;
        case M_RELEASE:
            i += used;
            break;
        case M_NONE:
            out[o++] = in[i++];
            break;
        case M_PARTIAL:
            // Shorter than KEYS_HELD_MAX: the matcher gives up on longer ones.
            if (hold_partial) {
                memcpy(k->held, in + i, static_cast<size_t>(n - i));
                k->len = n - i;
            } else {
                memcpy(out + o, in + i, static_cast<size_t>(n - i));
                o += n - i;
            }
            i = n;
            break;
        }
    }
    return o;
}

int keys_release(KEYSCAN *k, char *out)
{
    int n = k->len;
    memcpy(out, k->held, static_cast<size_t>(n));
    k->len = 0;
    return n;
}
