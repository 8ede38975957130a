// The command line at twik's prompt: takes the keyboard's bytes one at a
// time, edits the line as a shell prompt does (readline's default keys),
// keeps the lines that ran for browsing with Up and Down, and says which bytes
// show each change on the terminal. Pure: no I/O, no clock, no globals; the
// caller owns the LINE and everything lives in it.
//
// The caller keeps its own keys away from the line: Ctrl+X (switch), Ctrl+P
// (quit) and Ctrl+Z are acted on before a byte gets here. Every other byte
// typed at the prompt is given to line_key, terminal answers included: they
// are recognised as sequences and dropped.
#pragma once

constexpr int LINE_TEXT_MAX = 1023;    // bytes of a line; text beyond is ignored
constexpr int LINE_HISTORY = 32;       // lines kept for browsing; the oldest goes
constexpr int LINE_WIDTH_DEFAULT = 80; // the terminal's columns until told, and for a width of 0
// Room for the echo of any one byte, and for line_draw with a prompt of at
// most LINE_TEXT_MAX bytes: they write at most this much.
constexpr int LINE_OUT_MAX = 4 * (LINE_TEXT_MAX + 1);

// Where the key reader stands between bytes.
struct LINE_KEYS {
    unsigned char state;   // 0 between keys; after ESC, in CSI, after ESC O, in a string
    bool odd;              // CSI: a private marker or an intermediate: not a key
    bool number_done;      // CSI: the first parameter ended
    int number;            // CSI: the first parameter (capped)
    unsigned char utf8[4]; // the bytes so far of a character that takes several
    int utf8_len, utf8_need;
    bool after_cr; // the last byte was a CR that ran Enter: an LF right after it is not another
};

struct LINE {
    char text[LINE_TEXT_MAX + 1]; // what the screen shows after the prompt; NUL-terminated
    int len;                      // its bytes
    int cursor;                   // byte offset into text, at the start of a character
    // The terminal's geometry: its columns, the columns the prompt takes on
    // the prompt's first row, and blank columns the screen shows between the
    // prompt and the text (leading spaces line_trim took out).
    int width, prompt_cols, lead;
    // Where the terminal's cursor stands: rows below the prompt's first, and
    // the column. Never at a pending wrap: a row filled to its right edge is
    // followed by CR LF, so the arithmetic and the terminal agree.
    int row, col;
    bool rerun; // nothing typed since a command ran: Enter runs it again
    LINE_KEYS keys;
    // Lines that ran, a ring: the newest at hist[newest].
    char hist[LINE_HISTORY][LINE_TEXT_MAX + 1];
    int hist_len[LINE_HISTORY];
    int hist_count, newest;
    int browse;                    // the history line shown: 0 the newest, -1 the typed line
    char typed[LINE_TEXT_MAX + 1]; // the line being typed, kept while browsing
    int typed_len;
};

// What one byte did: the bytes written to show it, and whether it was Enter.
// On Enter the cursor has moved to the end of the line, so that what the
// caller writes next comes after it.
struct LINE_OUT {
    int len;
    bool enter;
};

// An empty line with no history, on a terminal of LINE_WIDTH_DEFAULT columns
// with a prompt of none, the cursor after the prompt.
void line_init(LINE *l);
// The terminal has width columns (0 or less counts as LINE_WIDTH_DEFAULT)
// and the prompt takes prompt_cols. True when the screen no longer shows the
// line where the editor would believe it (the line took more than one row,
// or the prompt's columns changed): the caller draws it again (line_draw) on
// a new row before the next key's echo.
bool line_geometry(LINE *l, int width, int prompt_cols);
// From column 0 of the prompt's first row: clears to the end of the screen,
// writes the prompt and the line, leaves the cursor at the line's cursor.
// Its length.
int line_draw(LINE *l, const char *prompt, char *out, int cap);
// The bytes that take the terminal's cursor from where the editor believes
// it is to column 0 of the prompt's first row. Their length.
int line_to_first_row(const LINE *l, char *out, int cap);
// The bytes that take it to the line's last row (to column 0, or nowhere
// when it is on that row already), below which the caller writes: the line
// stays on the screen as it is. Their length.
int line_to_last_row(const LINE *l, char *out, int cap);
// Takes one byte typed at the prompt; writes into out (room for out_cap
// bytes, LINE_OUT_MAX always being enough) what shows the change.
LINE_OUT line_key(LINE *l, unsigned char c, char *out, int out_cap);
// After Enter: the line without its leading and trailing spaces, the cursor
// at its end. Nothing is written: the screen still shows the spaces, and the
// next key that writes anything steps back over the trailing ones first.
// (The screen cursor stays where it is.)
void line_trim(LINE *l);
// What Enter runs: the line, or the last command that ran when nothing was
// typed since.
const char *line_command(const LINE *l);
// The caller ran line_command and a new prompt is on the screen: the command
// goes into the history (not twice in a row), the line is empty, and an Enter
// with nothing typed runs the command again.
void line_ran(LINE *l);
// A new prompt with nothing after it: the line is empty, the cursor right
// after the prompt, and an Enter with nothing typed runs nothing. The history
// and the geometry stay.
void line_clear(LINE *l);
// The line was given from outside: text (len bytes, at most LINE_TEXT_MAX) is
// what the screen shows after the prompt, with the cursor at its end.
void line_set(LINE *l, const char *text, int len);
