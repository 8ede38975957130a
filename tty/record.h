// Records of sessions' output to files ("log N"): every byte a session writes,
// shown or hidden, goes unchanged to its record's file. The records know
// nothing of the session table: the caller names slots and gives the command
// word, the label and the bytes.
//
// Writing never holds the console back: fed bytes wait in a buffer of the
// slot's own and go to the file in large pieces, with plain writes; a file
// is opened non-blocking, so that a pipe or a terminal named as the file
// cannot stall the loop either. A record that falls further behind than its
// buffer, or whose file refuses a write (disk full, file too large, I/O
// error), ends alone, and a notice line says which one and why.
#pragma once

#include <ctime>

constexpr int RECORD_SLOTS = 10;             // slots that may be recorded, 0..9
constexpr int RECORD_BUF_SIZE = 256 * 1024;  // bytes a record may fall behind its file
constexpr int RECORD_WRITE_AT = 64 * 1024;   // bytes kept back, at most, before a write
constexpr int RECORD_DELAY_MS = 20;          // how long fewer bytes may wait for a write
constexpr int RECORD_PATH_BUF = 1024;        // a record's file name, as given or made
constexpr int RECORD_TEXT_BUF = 1200;        // one answer or notice line
constexpr int RECORD_NOTICE_BUF = 16 * 1024; // notices not yet taken
constexpr int RECORD_LIST_BUF = 12 * 1024;   // the list of all records
constexpr int RECORD_NAME_TRIES = 1000;      // suffixes tried after a default name's own

// What a command line asks of the records.
enum LOG_VERB {
    LOG_NOT = 0,       // not a log command
    LOG_LIST,          // "log": list the records in progress
    LOG_START,         // "log N": record session N under a default name
    LOG_START_FILE,    // "log N FILE": record session N to FILE
    LOG_STOP,          // "log N off"
    LOG_BAD_NUMBER,    // N is not a session number 0..9
    LOG_TOO_MANY_WORDS // more than "log N FILE" (a file name has no spaces)
};

struct LOG_LINE {
    LOG_VERB verb;
    int slot;         // the session number, for LOG_START, LOG_START_FILE and LOG_STOP
    const char *file; // LOG_START_FILE: the file name, inside the parsed line
    int file_len;
};

// Reads a trimmed command line. Only the whole word "log" makes a log command;
// words are split at spaces and tabs. N is decimal, leading zeros allowed.
// "log N off" stops; a file called "off" is named "./off".
LOG_LINE record_parse(const char *line);
// The line that answers an error verb (LOG_BAD_NUMBER, LOG_TOO_MANY_WORDS), or "".
const char *record_parse_error(LOG_VERB verb);

// Set up once at start-up: a file too large must fail the write with EFBIG
// instead of killing the program with SIGXFSZ. A handler that does nothing is
// installed rather than SIG_IGN, so that sessions started later do not
// inherit an ignored signal.
void record_init();

// True while slot's output is being recorded. Read by record_feed on every
// chunk of output: keep it a plain array.
extern bool record_on[RECORD_SLOTS];

// record_feed's way in for a slot that is recorded.
void record_keep(int slot, const char *buf, int n);
// n bytes slot's session wrote. Nothing at all when the slot is not recorded
// (slot may be -1 or any other number); otherwise the bytes join the buffer
// and a large enough buffer is written at once.
inline void record_feed(int slot, const char *buf, int n)
{
    if (static_cast<unsigned>(slot) < RECORD_SLOTS && record_on[slot])
        record_keep(slot, buf, n);
}

// Start recording slot: to a default name in the current directory,
// <command>[-<label>]-<YYYYMMDD-HHMMSS>.log with when's local time, made
// unique with -1, -2... before ".log" (an existing file is never written
// over); or to the file named (file_len bytes, shorter than RECORD_PATH_BUF),
// appended to when it exists. New files get mode 0600. The answer line goes
// to answer (cap bytes). False when no record started: slot out of range or
// already recorded, or the file cannot be opened.
bool record_start_default(int slot, const char *command, const char *label, time_t when,
                          char *answer, int cap);
bool record_start_file(int slot, const char *file, int file_len, char *answer, int cap);

// Writes what slot's record still holds and ends it (a file that does not
// take it within a few writes, such as a full pipe, counts as fallen behind).
// answer (may be nullptr) gets the line that says how it ended; without one,
// a failed last write becomes a notice. False when slot was not recorded.
bool record_stop(int slot, char *answer, int cap);
// Ends every record (at program end): what is pending is written, nothing is
// waited for; a failed last write leaves a notice.
void record_stop_all();

// Called from the main loop once it has read what was ready: bytes that have
// waited RECORD_DELAY_MS (fewer than a write's worth; more went when fed) go
// to their files, one write per record; what a file does not take waits
// another delay. now: milliseconds of a monotonic clock.
void record_flush(long now);
// How long the loop may sleep before record_flush has bytes to write:
// milliseconds from now, or -1 when nothing waits.
int record_wait_ms(long now);
// True when some record holds bytes not yet in its file.
bool record_pending();

// The records in progress, one line each under a heading, as text in out
// (cap bytes, RECORD_LIST_BUF is enough). Returns its length.
int record_list(char *out, int cap);
// Bytes slot's record has written to its file so far, or -1 when not recorded.
long long record_bytes(int slot);
// The notice lines of records that ended on their own (each ends in "\n"),
// as text in out (cap bytes, RECORD_NOTICE_BUF is enough); they are then
// forgotten. Returns their length, 0 when there are none.
int record_take_notices(char *out, int cap);
