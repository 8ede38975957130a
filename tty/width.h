// Columns a character takes on a terminal: combining marks and other
// zero-width characters none, East Asian Wide and Fullwidth characters (emoji
// among them) two, the others one. A table of its own, so that the answer is
// the same in every locale; pure, no I/O.
#pragma once

// Columns the character cp takes (a control character: 0).
int char_columns(unsigned cp);
// The character that starts at s (n > 0 bytes there) and its bytes in *len.
// A byte that starts no well-formed UTF-8 character is one character of its
// own (U+FFFD).
unsigned utf8_char(const char *s, int n, int *len);
// Columns UTF-8 text s[0..n) takes on one row.
int text_columns(const char *s, int n);
