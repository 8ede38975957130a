// The view: what the terminal shows of the sessions, and which of the current
// session's terminal modes are on the screen.
#include "tty/view.h"

#include "tty/hold.h"
#include "tty/io.h"
#include "tty/modes.h"
#include "tty/screen.h"
#include "tty/session.h"
#include "tty/state.h"

#include <cstdio>
#include <cstring>

/*** The last line ***/

int last_line_start(const char *chunk, int len)
{
    for (int i = len - 1; i >= 1; i--) {
        char next = i + 1 < len ? chunk[i + 1] : '\0';
        if (chunk[i] == '\n' && next != 0)
            return i;
    }
    return 0;
}

void store_last_line(char *dst, const char *chunk, int len)
{
    int n = 0;
    for (int i = last_line_start(chunk, len); i < len && chunk[i] != 0; i++)
        dst[n++] = chunk[i];
    dst[n] = 0;
}

// The session whose output went to the screen last, and whether it was its
// kept output (being replayed) or its live output: the stream a CAN cut.
static int last_slot = -1;
static bool last_from_hold;
static unsigned long cancels_seen;

void view_note_cancels()
{
    unsigned long c = screen_cancels();
    if (c == cancels_seen)
        return;
    cancels_seen = c;
    HOLD *h = slot_hold(last_slot);
    MODES *m = last_from_hold && h != nullptr && h->len > 0 ? &h->start : slot_modes(last_slot);
    // The terminal abandoned the sequence: so does the session's tracker, and
    // reads what follows as the terminal does.
    if (m != nullptr)
        esc_reset(&m->scan);
    cancel_title(last_slot);
}

// The last line of slot after output buf: a piece with no line feed that
// counts carries on a stored line that has not ended (a router's prompt,
// then the echo of each key typed after it), as far as there is room;
// otherwise the last line is the chunk's.
static void keep_last_line(int slot, const char *buf, int n)
{
    char *dst = cmd_last_line[slot];
    // Reads of one chunk at a time would have ended with this chunk.
    int last = ((n - 1) / TEXT_BUF) * TEXT_BUF;
    const char *piece = buf + last;
    int len = n - last;
    int kept = static_cast<int>(strnlen(dst, TEXT_BUF));
    bool carries_on = last == 0 && kept > 0 && dst[kept - 1] != '\n' && piece[0] != '\n' &&
                      last_line_start(piece, len) == 0 && kept + len <= TEXT_BUF &&
                      memchr(piece, 0, static_cast<size_t>(len)) == nullptr;
    if (!carries_on) {
        store_last_line(dst, piece, len);
        return;
    }
    memcpy(dst + kept, piece, static_cast<size_t>(len));
    dst[kept + len] = 0;
}

/*** The prompt under session output ***/

// Where the prompt stands: not on the screen (a session's screen), drawn with
// the cursor prompt_rows_up rows below its first row, or buried under output.
enum PROMPT_STATE { PROMPT_NONE, PROMPT_DRAWN, PROMPT_BURIED };
static PROMPT_STATE prompt_state;
static int prompt_rows_up;
static bool buried_at_line_start;
static long buried_output_ms;

void view_prompt_drawn(int rows_up)
{
    prompt_state = PROMPT_DRAWN;
    prompt_rows_up = rows_up;
}

bool view_prompt_buried()
{
    return prompt_state == PROMPT_BURIED;
}

bool view_buried_at_line_start()
{
    return buried_at_line_start;
}

long view_buried_output_ms()
{
    return buried_output_ms;
}

// Output about to be shown at the prompt: the prompt's rows are cleared first,
// from its first row, so that the output stands where the prompt stood.
static void bury_prompt()
{
    if (!bReady || prompt_state == PROMPT_NONE)
        return;
    if (prompt_state == PROMPT_DRAWN) {
        char clear[32];
        int n = prompt_rows_up > 0
                    ? snprintf(clear, sizeof clear, "\r\x1b[%dA\x1b[J", prompt_rows_up)
                    : snprintf(clear, sizeof clear, "\r\x1b[J");
        screen_plain(clear, n);
        prompt_state = PROMPT_BURIED;
    }
    buried_output_ms = now_ms();
}

// After output shown at the prompt: where it ended.
static void buried_by(const char *buf, int n, bool cut)
{
    if (prompt_state != PROMPT_BURIED)
        return;
    bool line_end = buf[n - 1] == '\n' || (n >= 2 && buf[n - 1] == '\r' && buf[n - 2] == '\n');
    buried_at_line_start = line_end && !cut;
}

// Session output of slot on the screen; cut: the session's output so far ends
// inside an escape sequence.
static void show_output(int slot, const char *buf, int n, bool cut)
{
    if (n <= 0)
        return;
    bury_prompt();
    screen_session(buf, n, cut);
    buried_by(buf, n, cut);
    keep_last_line(slot, buf, n);
}

int last_line_text(const char *line, char *out)
{
    ESCSCAN scan;
    esc_reset(&scan);
    int n = 0;
    const auto *p = reinterpret_cast<const unsigned char *>(line);
    while (*p >= 0x80 && *p < 0xC0)
        p++; // the rest of a character whose start went with an earlier chunk
    for (; *p != 0; p++) {
        bool text = esc_feed(&scan, *p) == ESC_TEXT;
        bool control = *p < 0x20 && *p != '\n' && *p != '\r' && *p != '\t';
        if (text && !control && *p != 0x7F)
            out[n++] = static_cast<char>(*p);
    }
    out[n] = 0;
    return n;
}

/*** The current session's modes on the screen ***/

// Modes of the current session that are on the user's terminal now: all it
// has while it is shown; at the prompt, none (or, for a moment, those of
// output that ended inside an escape sequence, where nothing may be put in).
static unsigned screen_modes;

// The modes where the screen stands for slot i: where its replay has got to,
// or the session's own.
static MODES *modes_on_screen(int i)
{
    HOLD *h = slot_hold(i);
    return h != nullptr && h->len > 0 ? &h->start : slot_modes(i);
}

bool view_keys_encoded()
{
    return (screen_modes & MODE_KEY_ENCODING) != 0;
}

void view_leave()
{
    if (screen_modes == 0 || curfd < 0 || curfd >= SLOT_COUNT || fd[curfd] < 0) {
        screen_modes = 0;
        return;
    }
    char seq[MODES_SEQ_MAX];
    int n = modes_leave(modes_on_screen(curfd), screen_modes, seq);
    screen_modes = 0;
    screen_mode_bytes(seq, n);
}

// After output with modes m went to the screen: the modes it set or reset are
// on the terminal as the session left them. At the prompt they are put back
// at once, unless the output ended inside a sequence (the next output
// finishes it).
static void shown(MODES *m)
{
    screen_modes = (screen_modes & ~m->touched) | (m->on & m->touched);
    modes_untouch(m);
    if (bReady && screen_modes != 0 && esc_ground(&m->scan))
        view_leave();
}

void view_output(int slot, const char *buf, int n)
{
    last_slot = slot;
    last_from_hold = false;
    MODES *m = slot_modes(slot);
    if (m == nullptr) {
        show_output(slot, buf, n, false);
        return;
    }
    show_output(slot, buf, n, !esc_ground(&m->scan));
    shown(m);
}

void view_before_own()
{
    MODES *m = slot_modes(curfd);
    if (!bReady || screen_modes == 0 || m == nullptr || esc_ground(&m->scan))
        return;
    // The output that turned them on ended inside a sequence, which twik's
    // bytes are about to cancel: cancelled now, the modes go back before them.
    screen_cancel();
    view_note_cancels();
    view_leave();
}

/*** Showing a session again ***/

int replay_slot = -1;

// "1.2 MB" and the like: amounts as a person reads them.
static void format_amount(char *out, size_t size, long long bytes)
{
    if (bytes < 1000)
        snprintf(out, size, "%lld bytes", bytes);
    else if (bytes < 1000000LL)
        snprintf(out, size, "%.1f kB", static_cast<double>(bytes) / 1e3);
    else
        snprintf(out, size, "%.1f MB", static_cast<double>(bytes) / 1e6);
}

// Returning to the current session: what was not kept, its modes, then what
// was kept.
static void show_held()
{
    HOLD *h = slot_hold(curfd);
    if (h == nullptr)
        return;
    if (h->dropped > 0) {
        // Said on the plain screen, before the session's modes (such as its
        // alternate screen) come back.
        char amount[32];
        format_amount(amount, sizeof amount, h->dropped);
        screen_printf("[%s%s%s: %s of earlier output not kept]\n", rcmd[curfd].cmd,
                      rcmd[curfd].name[0] != 0 ? " " : "", rcmd[curfd].name, amount);
        h->dropped = 0;
    }
    // The modes as they stood where the kept output starts; the output brings
    // them to where the session is now.
    MODES *m = modes_on_screen(curfd);
    char seq[MODES_SEQ_MAX];
    screen_mode_bytes(seq, modes_return(m, seq));
    screen_modes = m->on;
    modes_untouch(m);
    replay_slot = h->len > 0 ? curfd : -1;
    view_replay();
}

// The session's last line again, as text: its sequences went to the
// terminal once already (again, a mode they set would be set twice).
static void show_last_line(int slot)
{
    char text[TEXT_BUF + 1];
    int n = last_line_text(cmd_last_line[slot], text);
    screen_text(text, n);
}

void view_switch(int slot, bool again)
{
    view_note_cancels();
    view_leave();
    HOLD *h = slot_hold(slot);
    // Chosen by its number: where it stands, as its last line, when nothing
    // was kept to show it. It is the session's own text, so it comes on the
    // session's screen, after its modes (its alternate screen) are back;
    // only ahead of a replay still going out does it come first, as ever.
    bool last_line = again && (slot == curfd || (h != nullptr && h->len == 0 && h->dropped == 0));
    bool replaying = h != nullptr && h->len > 0;
    if (last_line && replaying)
        show_last_line(slot);
    curfd = slot;
    prompt_state = PROMPT_NONE; // the screen is the session's
    show_held();                // what it wrote while others were shown, first
    if (last_line && !replaying)
        show_last_line(slot);
}

void view_start(int slot)
{
    view_leave();
    curfd = slot;
    prompt_state = PROMPT_NONE;
    replay_slot = -1; // a new session has nothing kept
}

bool view_replay(bool ending)
{
    HOLD *h = slot_hold(curfd);
    if (h == nullptr || h->len == 0) {
        replay_slot = -1;
        return true;
    }
    while (h->len > 0) {
        int room = screen_room(ending);
        if (room <= 0)
            return false;
        const char *piece[2];
        int piece_len[2];
        hold_pieces(h, piece, piece_len);
        int n = piece_len[0] < room ? piece_len[0] : room;
        view_note_cancels();
        last_slot = curfd;
        last_from_hold = true;
        modes_feed(&h->start, piece[0], n);
        show_output(curfd, piece[0], n, !esc_ground(&h->start.scan));
        hold_take(h, n);
        if (h->len > 0)
            shown(&h->start);
    }
    // All of it shown: the screen has the session's modes, and its live
    // output comes next.
    replay_slot = -1;
    MODES *m = slot_modes(curfd);
    screen_modes = m->on;
    modes_untouch(m);
    if (bReady && screen_modes != 0 && esc_ground(&m->scan))
        view_leave();
    return true;
}
