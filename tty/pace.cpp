// The pacing rule: which queued keys may go out to a session now, and which
// of its output answers them. Pure bookkeeping: no I/O, no clock, no globals.
#include "tty/pace.h"

#include "tty/escape.h"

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

// Escape sequences in what is typed (a terminal's answer, a cursor key) are
// never echoed as typed: their bytes are not visible.
static bool in_escape(ESCSCAN *e, char ch)
{
    return esc_feed(e, static_cast<unsigned char>(ch)) != ESC_TEXT;
}

// The visible end of bytes, before its line end (which routers echo in their
// own way) and any escape sequence after it, at most PACE_TAIL bytes, into
// pat; its length goes to *pat_len. Returns the count of visible bytes.
static int visible_end(const char *bytes, int n, char *pat, int *pat_len, bool *escapes)
{
    ESCSCAN e;
    esc_reset(&e);
    *escapes = false;
    int count = 0;
    int run_start = 0, run_end = 0; // the last run of visible bytes next to each other
    bool trail_ok = true;           // nothing but line ends and escapes after it
    for (int k = 0; k < n; k++) {
        bool esc = in_escape(&e, bytes[k]);
        *escapes = *escapes || esc;
        if (!esc && is_printable(bytes[k])) {
            if (run_end != k)
                run_start = k;
            run_end = k + 1;
            trail_ok = true;
            count++;
        } else if (!esc && !is_line_end(bytes[k])) {
            trail_ok = false; // another control key after it: no end to look for
        }
    }
    int len = trail_ok ? run_end - run_start : 0;
    if (len > PACE_TAIL)
        len = PACE_TAIL;
    memcpy(pat, bytes + run_end - len, static_cast<size_t>(len));
    *pat_len = len;
    return count;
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
    // A few typed keys go out even while a busy session holds a paste's last
    // lines unanswered, but never past the limit by more than their few bytes.
    if (p->stretched && len <= PACE_FREE && p->unanswered + len <= PACE_LIMIT + PACE_FREE)
        return len;
    int n = len < PACE_STEP ? len : PACE_STEP;
    const char *cr = static_cast<const char *>(memchr(queue, '\r', static_cast<size_t>(n)));
    if (cr != nullptr) {
        n = static_cast<int>(cr - queue) + 1;
        if (n < len && queue[n] == '\n')
            n++; // Enter goes out whole
    }
    int limit = p->stretched ? PACE_LIMIT : PACE_WINDOW;
    if (p->unanswered > 0 && (p->unanswered + n > limit || p->pieces == PACE_PIECES))
        return 0;
    return n;
}

static void start_tail(PACE *p, const PIECE *q, int need)
{
    memset(&p->tail, 0, sizeof p->tail);
    memcpy(p->tail.pat, q->pat, sizeof q->pat);
    p->tail.pat_len = q->pat_len;
    p->tail.bytes = q->bytes;
    p->tail.need = need;
    p->tail_on = true;
    p->tail_found = false;
}

static bool only_quiet_pieces(const PACE *p)
{
    for (int k = 0; k < p->pieces; k++) {
        if (!p->piece[k].quiet)
            return false;
    }
    return true;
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
        p->lost = 0;
        p->tail_on = false;
    }
    // The wait for an answer starts with the first piece that can have one.
    if (only_quiet_pieces(p)) {
        p->wait_ms = now;
        p->heard = false;
    }
    char pat[PACE_TAIL];
    int pat_len = 0;
    bool escapes = false;
    int visible = visible_end(bytes, n, pat, &pat_len, &escapes);
    bool quiet = visible == 0 && escapes;
    PIECE *q;
    if (p->pieces < PACE_PIECES) {
        q = &p->piece[p->pieces++];
        memset(q, 0, sizeof *q);
        q->quiet = quiet;
    } else {
        // Followed as part of the newest piece: the echo of both ends where
        // this one's does, after the visible bytes of both.
        q = &p->piece[PACE_PIECES - 1];
        q->quiet = q->quiet && quiet;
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
    q->need += visible;
    if (p->mode != PACE_SILENT)
        p->unanswered += n;
    if (visible > 0 && pat_len > 0)
        start_tail(p, q, visible);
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

static bool has_visible_piece(const PACE *p)
{
    for (int k = 0; k < p->pieces; k++) {
        if (p->piece[k].need > 0)
            return true;
    }
    return false;
}

// Everything sent so far is shown taken.
static void answer_all(PACE *p, long now)
{
    p->pieces = 0;
    p->unanswered = 0;
    p->lost = 0;
    p->tail_on = false;
    p->stretched = false;
    p->wait_ms = now;
    p->heard = false;
}

bool pace_heard(PACE *p, long now, const char *out, int n)
{
    if (n <= 0 || p->pieces == 0)
        return false;
    p->heard = true;
    if (p->tail_on && !p->tail_found && echo_found(&p->tail, out, n) >= 0)
        p->tail_found = true;
    // The session echoes its input in order: the oldest piece's echo is
    // looked for first, the next one's only after it. So lines that end
    // alike ("!", "exit") cannot answer one another.
    int answered = 0;
    int pos = 0;
    bool echoed = false;
    while (answered < p->pieces && pos < n) {
        // Escape sequences are not shown: the echo of what follows them
        // answers them too.
        int k = answered;
        while (k < p->pieces && p->piece[k].quiet)
            k++;
        if (k == p->pieces)
            break;
        PIECE *q = &p->piece[k];
        int end = echo_found(q, out + pos, n - pos);
        if (end < 0)
            break;
        echoed = echoed || q->pat_len > 0;
        for (; answered <= k; answered++)
            p->unanswered -= p->piece[answered].bytes;
        pos += end;
    }
    if (answered == 0)
        return false;
    // The pieces no longer followed went out before these: taken too.
    p->unanswered -= p->lost;
    p->lost = 0;
    if (p->unanswered < 0 || p->mode == PACE_SILENT)
        p->unanswered = 0;
    p->pieces -= answered;
    memmove(p->piece, p->piece + answered, sizeof(PIECE) * static_cast<size_t>(p->pieces));
    if (!has_visible_piece(p))
        p->tail_on = false; // the tail is the newest such piece: answered with them
    if (echoed)
        p->mode = PACE_ECHOES;
    p->stretched = false;
    // The wait for the next answer starts now.
    p->wait_ms = now;
    p->heard = false;
    return true;
}

// An echoing session whose wait runs out with only the tail left and the
// limit already granted: only evidence can change anything.
static bool nothing_to_give_up(const PACE *p)
{
    return p->mode == PACE_ECHOES && p->stretched && !p->tail_found && p->pieces == 1 &&
           p->tail_on && p->piece[0].need > 0;
}

long pace_deadline(const PACE *p)
{
    if (!pace_waiting(p) || nothing_to_give_up(p))
        return -1;
    if (only_quiet_pieces(p))
        return p->wait_ms + PACE_QUIET_PIECE_MS;
    if (p->mode == PACE_UNKNOWN)
        return p->wait_ms + PACE_LEARN_MS;
    return p->wait_ms + (p->heard ? PACE_GIVEUP_MS : PACE_QUIET_MS);
}

long pace_wait(const PACE *p, long now)
{
    long deadline = pace_deadline(p);
    if (deadline < 0)
        return -1;
    return deadline > now ? deadline - now : 0;
}

// Keeps following only the tail; what went out before it stays unanswered.
static void follow_tail_only(PACE *p, long now)
{
    if (p->tail_on) {
        p->lost = p->unanswered - p->tail.bytes;
        p->piece[0] = p->tail;
        p->pieces = 1;
    } else {
        p->lost = p->unanswered;
        p->pieces = 0;
    }
    if (p->lost < 0)
        p->lost = 0;
    p->stretched = true;
    p->wait_ms = now;
    p->heard = false;
}

void pace_expire(PACE *p, long now)
{
    long deadline = pace_deadline(p);
    if (deadline < 0 || now < deadline)
        return;
    if (!has_visible_piece(p)) {
        // Only keys without an echo of their own (a terminal's answer to a
        // question the session asked) went unanswered: they teach nothing.
        int control = 0;
        for (int k = 0; k < p->pieces; k++)
            control += p->piece[k].bytes;
        p->unanswered -= control;
        if (p->unanswered < 0)
            p->unanswered = 0;
        p->pieces = 0;
        p->wait_ms = now;
        p->heard = false;
        return;
    }
    if (p->mode == PACE_UNKNOWN) {
        // Printable input and no answer: it takes keys without echoing them.
        p->mode = PACE_SILENT;
        answer_all(p, now);
        return;
    }
    if (p->tail_found) {
        // The echo of the newest piece came: everything before it was taken
        // (a line that is not echoed, such as a password, sits in between).
        answer_all(p, now);
        return;
    }
    // Busy, or an echo that never matches: stop following the older pieces,
    // and let a little more go, whose echo shows when the session goes on.
    follow_tail_only(p, now);
}
