// The command line's rows on the terminal: the arithmetic of places on a
// screen of the line's width (a character that does not fit goes to the next
// row, a filled row leaves the cursor at the next one's start) and the bytes
// that write and move there.
#include "tty/rows.h"

#include "tty/width.h"

#include <cstdio>
#include <cstring>

/*** Writing ***/

void rows_put(ROWS_OUT *o, const char *s, int n)
{
    if (n > o->cap - o->len)
        n = o->cap - o->len;
    if (n <= 0)
        return;
    memcpy(o->p + o->len, s, static_cast<size_t>(n));
    o->len += n;
}

// CSI n and a final byte.
static void put_csi(ROWS_OUT *o, int n, char final)
{
    char seq[24];
    int len = snprintf(seq, sizeof seq, "\x1b[%d%c", n, final);
    rows_put(o, seq, len);
}

/*** Columns and rows ***/

static constexpr int BACKSPACES_MAX = 8; // further left on a row: ESC [ n D

bool rows_before(ROWS_POS a, ROWS_POS b)
{
    return a.row < b.row || (a.row == b.row && a.col < b.col);
}

// Columns the character at byte `at` takes; its bytes in *len.
int rows_columns_at(const char *s, int n, int at, int *len)
{
    return char_columns(utf8_char(s + at, n - at, len));
}

// Where the cursor is after a character of w columns written at p: one that
// does not fit on the row goes to the next, and a row filled to the edge
// leaves the cursor at the next row's start.
static ROWS_POS step(const LINE *l, ROWS_POS p, int w)
{
    if (w == 0)
        return p;
    if (p.col + w > l->width) {
        p.row++;
        p.col = 0;
    }
    p.col += w;
    if (p.col >= l->width) {
        p.row++;
        p.col = 0;
    }
    return p;
}

// Where byte `at` of the text is on the screen.
ROWS_POS rows_place(const LINE *l, int at)
{
    int start = l->prompt_cols + l->lead;
    ROWS_POS p = {start / l->width, start % l->width};
    for (int k = 0; k < at;) {
        int len;
        p = step(l, p, rows_columns_at(l->text, l->len, k, &len));
        k += len;
    }
    return p;
}

// Writes s[0..n) from the screen's cursor; *pending: the terminal stands at
// the right edge, waiting to wrap (the arithmetic has it at the next row's
// start).
void rows_write(LINE *l, ROWS_OUT *o, const char *s, int n, bool *pending)
{
    for (int k = 0; k < n;) {
        int len;
        int w = rows_columns_at(s, n, k, &len);
        // A wide character that does not fit goes to the next row and leaves
        // the last column as it was: blank it.
        if (w == 2 && !*pending && l->col == l->width - 1)
            rows_put(o, "\x1b[K", 3);
        rows_put(o, s + k, len);
        ROWS_POS p = step(l, {l->row, l->col}, w);
        l->row = p.row;
        l->col = p.col;
        if (w > 0)
            *pending = p.col == 0;
        k += len;
    }
}

// The end of a write: a pending wrap is taken now, with CR LF.
void rows_end_write(ROWS_OUT *o, bool pending)
{
    if (pending)
        rows_put(o, "\r\n", 2);
}

// Moves the screen's cursor to p by cursor sequences and BS on one row.
void rows_move(LINE *l, ROWS_OUT *o, ROWS_POS p)
{
    if (p.row != l->row) {
        put_csi(o, p.row < l->row ? l->row - p.row : p.row - l->row, p.row < l->row ? 'A' : 'B');
        rows_put(o, "\r", 1);
        l->row = p.row;
        l->col = 0;
    }
    int n = l->col - p.col;
    if (n > BACKSPACES_MAX)
        put_csi(o, n, 'D');
    for (int k = 0; k < n && n <= BACKSPACES_MAX; k++)
        rows_put(o, "\b", 1);
    if (n < 0)
        put_csi(o, -n, 'C');
    l->col = p.col;
}

// Erases what is left of the old text from the screen's cursor (the new
// end) to old_end.
void rows_erase(LINE *l, ROWS_OUT *o, ROWS_POS old_end)
{
    if (!rows_before(ROWS_POS{l->row, l->col}, old_end))
        return;
    if (old_end.row > l->row)
        rows_put(o, "\x1b[J", 3);
    else if (old_end.col - l->col == 1 && l->col < l->width - 1)
        rows_put(o, " \b", 2);
    else
        rows_put(o, "\x1b[K", 3);
}

// The width and the prompt's columns are named at each call.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
bool line_geometry(LINE *l, int width, int prompt_cols)
{
    if (width <= 0)
        width = LINE_WIDTH_DEFAULT;
    if (width < 2)
        width = 2; // a wide character must fit on a row
    if (prompt_cols < 0)
        prompt_cols = 0;
    bool one_row = l->row == 0 && rows_place(l, l->len).row == 0;
    bool same_prompt = prompt_cols == l->prompt_cols;
    l->width = width;
    l->prompt_cols = prompt_cols;
    if (one_row && same_prompt && rows_place(l, l->len).row == 0)
        return false;
    // The caller draws it again; until then the arithmetic's own place.
    ROWS_POS p = rows_place(l, l->cursor);
    l->row = p.row;
    l->col = p.col;
    return true;
}

int line_draw(LINE *l, const char *prompt, char *out, int cap)
{
    ROWS_OUT o = {};
    o.p = out;
    o.cap = cap;
    rows_put(&o, "\x1b[J", 3);
    int prompt_len = static_cast<int>(strnlen(prompt, LINE_TEXT_MAX));
    l->prompt_cols = text_columns(prompt, prompt_len);
    l->lead = 0;
    l->row = 0;
    l->col = 0;
    bool pending = false;
    rows_write(l, &o, prompt, prompt_len, &pending);
    rows_write(l, &o, l->text, l->len, &pending);
    rows_end_write(&o, pending);
    rows_move(l, &o, rows_place(l, l->cursor));
    return o.len;
}

int line_to_last_row(const LINE *l, char *out, int cap)
{
    ROWS_OUT o = {};
    o.p = out;
    o.cap = cap;
    int down = rows_place(l, l->len).row - l->row;
    if (down > 0) { // on the last row already, the caller's line feed does it
        rows_put(&o, "\r", 1);
        put_csi(&o, down, 'B');
    }
    return o.len;
}

int line_to_first_row(const LINE *l, char *out, int cap)
{
    ROWS_OUT o = {};
    o.p = out;
    o.cap = cap;
    rows_put(&o, "\r", 1);
    if (l->row > 0)
        put_csi(&o, l->row, 'A');
    return o.len;
}
