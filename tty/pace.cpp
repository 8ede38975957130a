// The pacing rule: which queued keys may go out to a session now, and which
// of its output answers them. Pure bookkeeping: no I/O, no clock, no globals.
#include "tty/pace.h"

#include <cstring>

void pace_reset(PACE *p)
{
    memset(p, 0, sizeof *p);
    p->mode = PACE_UNKNOWN;
}

static bool is_line_end(char c)
{
    return c == '\r' || c == '\n' || c == 0;
}

static bool is_printable(char ch)
{
    unsigned char c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c != 0x7f;
}

bool pace_waiting(const PACE *p)
{
    return p->pieces > 0 && p->mode != PACE_SILENT;
}

int pace_allowance(const PACE *p, const char *queue, int len)
{
    if (len <= 0)
        return 0;
    if (p->mode == PACE_SILENT || p->unanswered + len <= PACE_FREE)
        return len;
    int n = len < PACE_STEP ? len : PACE_STEP;
    const char *cr = static_cast<const char *>(memchr(queue, '\r', static_cast<size_t>(n)));
    if (cr != nullptr) {
        n = static_cast<int>(cr - queue) + 1;
        if (n < len && queue[n] == '\n')
            n++; // Enter goes out whole
    }
    if (p->unanswered > 0 && (p->unanswered + n > PACE_WINDOW || p->pieces == PACE_PIECES))
        return 0;
    return n;
}

// The printable end of bytes, up to its line end (which routers echo in their
// own way), at most PACE_TAIL bytes, into pat; returns its length.
static int echo_end(const char *bytes, int n, char *pat)
{
    int end = n;
    while (end > 0 && is_line_end(bytes[end - 1]))
        end--;
    int start = end;
    while (start > 0 && end - start < PACE_TAIL && is_printable(bytes[start - 1]))
        start--;
    memcpy(pat, bytes + start, static_cast<size_t>(end - start));
    return end - start;
}

static int printable_count(const char *bytes, int n)
{
    int count = 0;
    for (int k = 0; k < n; k++)
        count += is_printable(bytes[k]) ? 1 : 0;
    return count;
}

void pace_sent(PACE *p, long now, const char *bytes, int n)
{
    if (n <= 0)
        return;
    // A burst after a pause may go somewhere else (a new program, a password
    // prompt): find out again how the session answers.
    if (p->mode == PACE_SILENT && now - p->sent_ms >= PACE_RELEARN_MS)
        p->mode = PACE_UNKNOWN;
    p->sent_ms = now;
    if (p->mode == PACE_SILENT) {
        // Unpaced; only the last piece is followed, so that a late echo is noticed.
        p->pieces = 0;
        p->unanswered = 0;
    }
    if (p->pieces == 0) {
        p->wait_ms = now;
        p->heard = false;
    }
    char pat[PACE_TAIL];
    int pat_len = echo_end(bytes, n, pat);
    PIECE *q;
    if (p->pieces < PACE_PIECES) {
        q = &p->piece[p->pieces++];
        memset(q, 0, sizeof *q);
    } else {
        // Followed as part of the newest piece: the echo of both ends where
        // this one's does, after the printable bytes of both.
        q = &p->piece[PACE_PIECES - 1];
        if (pat_len == 0) {
            pat_len = q->pat_len;
            memcpy(pat, q->pat, sizeof pat);
        }
    }
    memcpy(q->pat, pat, sizeof pat);
    q->pat_len = pat_len;
    q->bytes += n;
    // The same bytes may come earlier in the piece (a line of dashes): only
    // an end of the echo counts, once the whole piece can have been echoed.
    q->need += printable_count(bytes, n);
    if (p->mode != PACE_SILENT)
        p->unanswered += n;
}

// Where the piece's echo end first occurs in hay (len bytes, the first at
// offset base of the output since the piece went out) so that it ends at or
// after byte need: the index in hay just past it, or -1.
static int echo_in(const PIECE *q, int base, const char *hay, int len)
{
    int k = q->pat_len;
    int from = q->need - k - base;
    if (from < 0)
        from = 0;
    if (from + k > len)
        return -1;
    const void *at =
        memmem(hay + from, static_cast<size_t>(len - from), q->pat, static_cast<size_t>(k));
    return at == nullptr ? -1 : static_cast<int>(static_cast<const char *>(at) - hay) + k;
}

// Where the piece's echo ends in this chunk of output (the index just past
// it), or -1. The end may start in earlier chunks. An empty end: any output
// answers, from its first byte.
static int echo_found(PIECE *q, const char *out, int n)
{
    int k = q->pat_len;
    int end = -1;
    if (k == 0) {
        end = 1;
    } else {
        char seam[2 * PACE_TAIL];
        int head = n < k - 1 ? n : k - 1;
        memcpy(seam, q->carry, static_cast<size_t>(q->carry_len));
        memcpy(seam + q->carry_len, out, static_cast<size_t>(head));
        int seam_len = q->carry_len + head;
        end = echo_in(q, q->seen - q->carry_len, seam, seam_len);
        if (end >= 0)
            end -= q->carry_len;
        else
            end = echo_in(q, q->seen, out, n);
        // Keep the last k - 1 bytes of everything seen.
        if (n >= k - 1) {
            memcpy(q->carry, out + n - (k - 1), static_cast<size_t>(k - 1));
            q->carry_len = k - 1;
        } else {
            int keep = seam_len < k - 1 ? seam_len : k - 1;
            memmove(q->carry, seam + seam_len - keep, static_cast<size_t>(keep));
            q->carry_len = keep;
        }
    }
    q->seen = n >= PACE_SEEN_MAX - q->seen ? PACE_SEEN_MAX : q->seen + n;
    return end;
}

bool pace_heard(PACE *p, long now, const char *out, int n)
{
    if (n <= 0 || p->pieces == 0)
        return false;
    p->heard = true;
    // The session echoes its input in order: the oldest piece's echo is
    // looked for first, the next one's only after it. So lines that end
    // alike ("!", "exit") cannot answer one another.
    int answered = 0;
    int pos = 0;
    bool echoed = false;
    while (answered < p->pieces && pos < n) {
        PIECE *q = &p->piece[answered];
        int end = echo_found(q, out + pos, n - pos);
        if (end < 0)
            break;
        echoed = echoed || q->pat_len > 0;
        p->unanswered -= q->bytes;
        pos += end;
        answered++;
    }
    if (answered == 0)
        return false;
    if (p->unanswered < 0 || p->mode == PACE_SILENT)
        p->unanswered = 0;
    p->pieces -= answered;
    memmove(p->piece, p->piece + answered, sizeof(PIECE) * static_cast<size_t>(p->pieces));
    if (echoed) {
        p->mode = PACE_ECHOES;
        p->misses = 0;
    }
    // The wait for the next answer starts now.
    p->wait_ms = now;
    p->heard = false;
    return true;
}

long pace_deadline(const PACE *p)
{
    if (!pace_waiting(p))
        return -1;
    if (p->mode == PACE_UNKNOWN)
        return p->wait_ms + PACE_LEARN_MS;
    return p->wait_ms + (p->heard ? PACE_GIVEUP_MS : PACE_QUIET_MS);
}

void pace_expire(PACE *p, long now)
{
    long deadline = pace_deadline(p);
    if (deadline < 0 || now < deadline)
        return;
    if (p->mode == PACE_UNKNOWN) {
        p->mode = PACE_SILENT; // no answer: it takes keys without echoing them
    } else if (++p->misses >= PACE_MISSES) {
        // No echo for a long while: it may not echo any more (a program that
        // reads without echoing): find out again.
        p->mode = PACE_UNKNOWN;
        p->misses = 0;
    }
    // A busy router stays paced: the next pieces go, and wait again.
    p->pieces = 0;
    p->unanswered = 0;
}
