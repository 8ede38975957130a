// twik's own keys as an encoding terminal sends them: while a program in a
// session has asked the user's terminal for encoded keys (kitty keyboard
// protocol, xterm modifyOtherKeys), Ctrl+X arrives as CSI 120 ; 5 u or
// CSI 27 ; 5 ; 120 ~. This room turns those back into the plain bytes the
// console acts on, drops their releases, and passes every other byte on as
// it came. A sequence cut between two reads may be held until the next.
// Pure: no I/O, no clock, no globals.
#pragma once

// The longest key sequence recognised, final byte included; anything longer
// is some other sequence. A held prefix is always shorter than this.
constexpr int KEYS_HELD_MAX = 32;

// How long the caller may wait for the rest of a held prefix before giving it
// back with keys_release. A terminal writes a key's sequence in one go, so the
// rest is late only when a read cut it (a loaded machine, a slow ssh link);
// while it waits, a lone Escape key (vi) waits with it, and 50 ms is below
// what a person typing notices.
constexpr int KEYS_HOLD_MS = 50;

struct KEYSCAN {
    char held[KEYS_HELD_MAX]; // the start of a sequence that may become one of twik's keys
    int len;
};

void keys_reset(KEYSCAN *k);
// Translates n bytes read from the keyboard into out, which has room for
// n + KEYS_HELD_MAX bytes and does not overlap in; returns the count written.
// Held bytes from the call before come first. With hold_partial, bytes at the
// end that may still become one of twik's keys are held for the next call;
// without it, they are written through unchanged.
int keys_translate(KEYSCAN *k, const char *in, int n, char *out, bool hold_partial);
// Writes the held bytes to out (room for KEYS_HELD_MAX) unchanged and forgets
// them; returns their count. For when the rest of a sequence will not come.
int keys_release(KEYSCAN *k, char *out);
inline bool keys_holding(const KEYSCAN *k)
{
    return k->len > 0;
}
