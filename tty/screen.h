// The screen: the one writer to the user's terminal. Session output, the kept
// output of a session shown again, twik's own texts, the echo of the command
// line, the bell and the bytes that change the terminal's modes all go
// through it, in order, and none of them ever waits for the terminal: what it
// has not taken yet waits in one bounded queue, written as it takes more.
#pragma once

#include <poll.h>

// Session output waits here for a slow or stopped terminal, at most this much;
// past it the current session is not read, and its program waits as it would
// on a bare terminal. Nothing of it is ever dropped.
constexpr int SCREEN_QUEUE_SIZE = 64 * 1024;
// twik's own texts may queue this much more, so that the keys and the
// commands act at once however far behind the terminal is. Past it the
// oldest texts give way, each whole, and one line says how much went; the
// bytes that change the terminal's modes are never dropped.
constexpr int SCREEN_OWN_RESERVE = 64 * 1024;
// The line that stands for texts dropped behind a stopped terminal.
constexpr char SCREEN_DROPPED_TEXT[] =
    "\ntwik: %ld bytes of earlier messages dropped: the terminal was stopped\n";
// Cancels a control sequence the terminal is in the middle of.
constexpr char SCREEN_CAN = 0x18;

// Opens the terminal a second time, non-blocking, so that descriptor 0 (shared
// with the user's shell) stays as it is. Without that second open, or before
// it, every write goes out blocking, as it is made.
void screen_open();
// True when the screen writes through its own non-blocking descriptor.
bool screen_is_queued();

// How much session output the screen takes now (0: do not read the current
// session). With ending, the room a session's last output may use.
int screen_room(bool ending = false);
// Session output, byte for byte (no output processing of the terminal's own).
// cut_short: the session's output so far ends inside a control sequence.
void screen_session(const char *buf, int n, bool cut_short);
// The bytes last written to the terminal were a session's, and ended inside
// a control sequence (cut_short), or not: so twik's next own bytes cancel it first.
void screen_cut(bool cut_short);
// How many times twik's own bytes have cancelled a sequence the session's
// output left open (each time, CAN went first): the terminal abandoned it.
unsigned long screen_cancels();
// Cancels, with CAN, a sequence the session's output left open, now rather
// than before twik's next own bytes.
void screen_cancel();
// twik's own texts (prompts, help, lists, notices): where standard output
// goes, with the terminal's output processing.
void screen_text(const char *buf, int n);
[[gnu::format(printf, 1, 2)]] void screen_printf(const char *fmt, ...);
// twik's own bytes on the terminal itself: the echo of a key, the bell.
void screen_echo(const char *buf, int n);
// twik's own bytes that read the same with and without the terminal's output
// processing (no line feed without its carriage return: the prompt drawn
// again and the clearing of its rows). They go with the bytes queued last,
// whichever kind, so that output at the prompt costs no switch of the
// terminal's settings. CAN first after a cut sequence.
void screen_plain(const char *buf, int n);
// The erase of a character on the command line ("\b \b"), where standard
// output goes.
void screen_erase();
// Bytes that change the terminal's modes: never dropped while twik runs.
void screen_mode_bytes(const char *buf, int n);
// True once after the line saying that texts were dropped has been written:
// what the prompt's line showed may have gone with them.
bool screen_take_own_dropped();

// Writes what the terminal takes now, unless it refused the last write and
// has not said since that it takes more.
void screen_flush();
// Writes what the terminal takes now: the retry timer has come.
void screen_retry();
// Adds the descriptor to wait on while output is queued (0 or 1 entries).
int screen_pollfd(struct pollfd *pfd);
// Takes the answer of poll for that entry.
void screen_polled(const struct pollfd *pfd);
// How long the loop may sleep before the screen needs it; -1: no limit.
int screen_wait_ms();
// Ending: from here on nothing waits past the given moment (monotonic ms).
// What is queued gets half the time left; what the terminal has not taken by
// then is dropped, and the next bytes cancel the sequence it may have cut.
void screen_ending(long until_ms);
// Ending: writes what the terminal takes before the moment given to
// screen_ending, and drops the rest.
void screen_settle();

// Session output reaches the user's terminal without a second round of output
// processing (the session's own terminal has done it already, with the user's
// settings); the console's own texts get the user's output processing.
// Switches the terminal's OPOST only when the kind of output changes.
void terminal_output(bool session_output);
