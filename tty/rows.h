// The command line's rows on the terminal: where each byte of the line is on
// a screen of the line's width, and the bytes that write text there and move
// the cursor between places, as every terminal reads them. The editor's
// helper (tty/line.cpp); pure, no I/O.
#pragma once

#include "tty/line.h"

// Bytes written for the screen; what does not fit in cap is cut.
struct ROWS_OUT {
    char *p;
    int len;
    int cap;
};

// A place on the screen: rows below the prompt's first, and the column.
struct ROWS_POS {
    int row, col;
};

void rows_put(ROWS_OUT *o, const char *s, int n);
// True when a comes before b on the screen.
bool rows_before(ROWS_POS a, ROWS_POS b);
// Columns the character at byte `at` of s[0..n) takes; its bytes in *len.
int rows_columns_at(const char *s, int n, int at, int *len);
// Where byte `at` of the line's text is on the screen.
ROWS_POS rows_place(const LINE *l, int at);
// Writes s[0..n) from the screen's cursor, which moves as the terminal's
// does; *pending: the terminal stands at the right edge, waiting to wrap (the
// line's row and col have it at the next row's start already).
void rows_write(LINE *l, ROWS_OUT *o, const char *s, int n, bool *pending);
// The end of a write: a pending wrap is taken now, with CR LF.
void rows_end_write(ROWS_OUT *o, bool pending);
// Moves the screen's cursor to p by cursor sequences, and by BS on its row.
void rows_move(LINE *l, ROWS_OUT *o, ROWS_POS p);
// Erases what is left of an old text from the screen's cursor (the new end)
// to old_end.
void rows_erase(LINE *l, ROWS_OUT *o, ROWS_POS old_end);
