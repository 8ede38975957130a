// Sessions to any host and port: reading an "open" line, the text of its
// command column, and the window title a console sets, taken as the name of
// a session that has none. Pure: no I/O, no globals but the word splitter's.
#pragma once

#include "tty/escape.h"
#include "tty/state.h"

constexpr int HOST_MAX = 253;      // characters of a host name or address
constexpr int OPEN_RANGE_MAX = 10; // ports of one range

enum OPEN_VERB {
    OPEN_NOT,        // the first word is not exactly "open"
    OPEN_ONE,        // open HOST PORT [name]
    OPEN_RANGE,      // open HOST FIRST-LAST
    OPEN_USAGE,      // no host, or no port
    OPEN_BAD_HOST,   // bad is the host word
    OPEN_BAD_PORT,   // bad is the port word (or the bad end of a range)
    OPEN_BAD_RANGE,  // reversed, longer than ten ports, or not two ports
    OPEN_RANGE_NAME, // a word after a range
};

struct OPEN_LINE {
    OPEN_VERB verb;
    char host[HOST_MAX + 1];
    int first, last;      // the ports; first == last for OPEN_ONE
    char name[LABEL_BUF]; // OPEN_ONE: the label, cut to 127 characters, or ""
    char bad[TEXT_BUF];   // the word refused, for the answer line
};

// Reads a trimmed command line, split at spaces and tabs. Words after the
// name are ignored, as after a start line's label.
void open_parse(const char *line, OPEN_LINE *o);
// The answer line of a refusal verb, into out (room for cap bytes).
void open_refusal(const OPEN_LINE *o, char *out, int cap);

// The command column of a session to host and port, cut to KEY_FIELD - 1
// characters at the host's end: "5003" on the local host, "host:5003",
// "[fe80::1%eth0]:5003".
void open_column(char *out, const char *host, int port);
// A run of ports as the answers write it: "5000-5006", or "5000" alone.
void port_run(char *out, int cap, int first, int last);

// The window title a console sets (OSC 0 or 2, ended by BEL or ST), fed
// from its output a chunk at a time. The escape scanner says where each
// string begins and ends; a title cut by CAN, SUB or ESC does not count,
// and other strings (DCS and the like) are passed over whole.
struct TITLE {
    ESCSCAN scan;
    bool in_osc;          // inside ESC ] ...
    bool osc_esc;         // an ESC ended it: ST when a backslash follows
    int number;           // the OSC number so far (capped); -1 before a digit
    bool number_done;     // its ';' came: the text follows
    char text[LABEL_BUF]; // its first 127 bytes
    int len;
};

void title_reset(TITLE *t);
// Takes a chunk of output. True when it ends a title that makes a name:
// then name (LABEL_BUF bytes) holds its printable ASCII, without the spaces
// around it. An empty title, or one of spaces alone, makes no name.
bool title_feed(TITLE *t, const char *buf, int n, char *name);
