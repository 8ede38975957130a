// What is kept of a hidden session's output: the newest bytes, up to the
// hold's size. When more come, the oldest go, cut just after a line end (never
// inside an escape sequence or a multibyte character), and the hold counts
// what went and follows the modes its first kept byte starts with.
// Pure: no I/O, no clock, no globals; the caller gives the storage.
#pragma once

#include "tty/modes.h"

// How far past what must go a line end is looked for; without one the cut
// comes at the first byte that starts a character outside escape sequences.
constexpr int HOLD_LINE_SEARCH = 64 * 1024;

struct HOLD {
    char *buf; // cap bytes, used as a ring
    int cap;
    int head; // where the oldest byte kept is
    int len;
    long long dropped; // bytes let go since the hold was last emptied
    MODES start;       // the session's modes where the first kept byte starts
};

void hold_init(HOLD *h, char *storage, int cap);
// Empties the hold.
void hold_clear(HOLD *h);
// Keeps n more bytes of output; before is the session's modes before them.
void hold_append(HOLD *h, const MODES *before, const char *out, int n);
// The bytes kept, oldest first, as at most two pieces; returns how many.
int hold_pieces(const HOLD *h, const char *piece[2], int piece_len[2]);
// The oldest n kept bytes have been shown: they go, and are not counted as
// dropped. The caller has fed them to h->start, which thus stays the modes
// where the first byte still kept starts.
void hold_take(HOLD *h, int n);
