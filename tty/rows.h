// The command line's rows on the terminal: where each byte of the line is on
// a screen of the line's width, and the bytes that write text there and move
// the cursor between places, as every terminal reads them. The editor's
// helper (tty/line.cpp); pure, no I/O.
#pragma once

#include "tty/line.h"

// Bytes written for the screen; what does not fit in cap is cut.
struct OUT {
    char *p;
    int len;
    int cap;
};

// A place on the screen: rows below the prompt's first, and the column.
struct POS {
    int row, col;
};

void put(OUT *o, const char *s, int n);
// True when a comes before b on the screen.
bool before(POS a, POS b);
// Columns the character at byte `at` of s[0..n) takes; its bytes in *len.
int columns_at(const char *s, int n, int at, int *len);
// Where byte `at` of the line's text is on the screen.
POS place(const LINE *l, int at);
// Writes s[0..n) from the screen's cursor, which moves as the terminal's
// does; *pending: the terminal stands at the right edge, waiting to wrap (the
// line's row and col have it at the next row's start already).
void write_text(LINE *l, OUT *o, const char *s, int n, bool *pending);
// The end of a write: a pending wrap is taken now, with CR LF.
void end_write(OUT *o, bool pending);
// Moves the screen's cursor to p by cursor sequences, and by BS on its row.
void move_screen(LINE *l, OUT *o, POS p);
// Erases what is left of an old text from the screen's cursor (the new end)
// to old_end.
void erase_to(LINE *l, OUT *o, POS old_end);
