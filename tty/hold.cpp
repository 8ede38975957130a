// A hidden session's kept output: a ring over the caller's storage. Making
// room looks at the bytes to let go together with the new ones, as one
// stream of at most three pieces: the ring's two and the new bytes.
#include "tty/hold.h"

#include <cstring>

void hold_init(HOLD *h, char *storage, int cap)
{
    h->buf = storage;
    h->cap = cap;
    hold_clear(h);
}

void hold_clear(HOLD *h)
{
    h->head = 0;
    h->len = 0;
    h->dropped = 0;
    modes_reset(&h->start);
}

int hold_pieces(const HOLD *h, const char *piece[2], int piece_len[2])
{
    if (h->len == 0)
        return 0;
    int first = h->cap - h->head < h->len ? h->cap - h->head : h->len;
    piece[0] = h->buf + h->head;
    piece_len[0] = first;
    if (first == h->len)
        return 1;
    piece[1] = h->buf;
    piece_len[1] = h->len - first;
    return 2;
}

void hold_take(HOLD *h, int n)
{
    if (n >= h->len) {
        h->head = 0;
        h->len = 0;
        return;
    }
    h->head = (h->head + n) % h->cap;
    h->len -= n;
}

// The kept bytes followed by the new ones.
struct STREAM {
    const char *p[3];
    int n[3];
    int count;
};

static STREAM stream_of(const HOLD *h, const char *out, int n)
{
    STREAM s = {};
    s.count = hold_pieces(h, s.p, s.n);
    s.p[s.count] = out;
    s.n[s.count] = n;
    s.count++;
    return s;
}

// Feeds the stream's bytes from..to to m. With stop_at_line, stops just
// after the first line end outside escape sequences: returns where it
// stopped, or -1 when it found none.
static int feed_stream(MODES *m, const STREAM *s, int from, int to, bool stop_at_line)
{
    int base = 0;
    for (int k = 0; k < s->count && from < to; k++) {
        int end = base + s->n[k];
        if (from < end) {
            int upto = to < end ? to : end;
            const char *p = s->p[k] + (from - base);
            int n = upto - from;
            if (stop_at_line) {
                int took = modes_feed_line(m, p, n);
                if (took >= 0)
                    return from + took;
            } else {
                modes_feed(m, p, n);
            }
            from = upto;
        }
        base = end;
    }
    return stop_at_line ? -1 : to;
}

static unsigned char byte_at(const STREAM *s, int pos)
{
    for (int k = 0; k < s->count; k++) {
        if (pos < s->n[k])
            return static_cast<unsigned char>(s->p[k][pos]);
        pos -= s->n[k];
    }
    return 0;
}

// No line end near: the first byte at or after from that starts a character
// outside escape sequences (the stream's end when there is none).
static int character_start(MODES *m, const STREAM *s, int from)
{
    int to = 0;
    for (int k = 0; k < s->count; k++)
        to += s->n[k];
    int pos = from;
    while (pos < to) {
        unsigned char c = byte_at(s, pos);
        if (esc_ground(&m->scan) && (c < 0x80 || c >= 0xc0))
            return pos;
        char ch = static_cast<char>(c);
        modes_feed(m, &ch, 1);
        pos++;
    }
    return to;
}

// How many bytes of the stream go so that at least need do: the new start
// of the hold, with the modes there in h->start.
static int make_room(HOLD *h, const STREAM *s, int total, int need)
{
    feed_stream(&h->start, s, 0, need, false);
    int limit = total - need > HOLD_LINE_SEARCH ? need + HOLD_LINE_SEARCH : total;
    MODES at_line = h->start;
    int cut = feed_stream(&at_line, s, need, limit, true);
    if (cut >= 0) {
        h->start = at_line;
        return cut;
    }
    return character_start(&h->start, s, need);
}

void hold_append(HOLD *h, const MODES *before, const char *out, int n)
{
    if (n <= 0)
        return;
    if (h->len == 0 && h->dropped == 0)
        h->start = *before;
    if (h->len == 0 && h->dropped > 0) {
        // Emptied inside a sequence or a character: the rest of it goes too.
        STREAM s = stream_of(h, out, n);
        int skip = character_start(&h->start, &s, 0);
        h->dropped += skip;
        out += skip;
        n -= skip;
    }
    int old = h->len;
    int need = old + n - h->cap;
    int skip = 0; // new bytes that go at once
    if (need > 0) {
        STREAM s = stream_of(h, out, n);
        int cut = make_room(h, &s, old + n, need);
        h->dropped += cut;
        if (cut <= old) {
            h->head = (h->head + cut) % h->cap;
            h->len -= cut;
        } else {
            h->head = 0;
            h->len = 0;
            skip = cut - old;
        }
    }
    const char *p = out + skip;
    int left = n - skip;
    while (left > 0) {
        int tail = (h->head + h->len) % h->cap;
        int room = h->cap - tail;
        int k = left < room ? left : room;
        memcpy(h->buf + tail, p, static_cast<size_t>(k));
        h->len += k;
        p += k;
        left -= k;
    }
}
