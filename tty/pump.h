// The pump: moves bytes between the sessions' terminals and the rest of the
// console. Every chunk read from a session goes through one routing function
// (to the view when the session is shown, to its hold when it is not; its
// modes and the pacing of its keys learn from it), and the pump says what
// the loop's one wait looks at for the sessions and how long it may sleep.
#pragma once

#include "tty/state.h"

#include <poll.h>

// Starts the entry named by a trimmed command line in the first free slot and
// makes it current. 1 when a session was started, 0 otherwise.
int runCmd(const char *cmdstr);
// Starts "telnet HOST PORT" in the first free slot (see start_open); with
// shown, it becomes the current session. The slot, or start_open's code.
int run_open(const char *host, int port, const char *name, bool shown);

// Sends size bytes to the session whose master is mfd (queued, never dropped;
// a key that finds a stuck session's queue full is refused with a bell), then
// shows what the current session has produced. Bytes shown, or -1.
int sendkey(int mfd, const char *buff, int size);
// Shows what the current session has produced: sendkey(fd[curfd], nullptr, 0).
int show_current();
// A key that finds the current session's queue full is refused with a bell,
// once per batch of keys read from the keyboard.
void rearm_refusal_bell();
// A new batch of keys was read from the keyboard: the keys queued so far are
// earlier ones.
void begin_key_batch();
// Ctrl+C in a session: the earlier keys still queued (a paste pacing holds
// back) are dropped for the current session, or with "all" for every session
// of its set; keys of the current batch go on as typed.
void drop_earlier_paste();
// Where keys go: the current session alone (as at start), or, with "all",
// every session of a set (bit i: slot i), each paced by its own echo. A
// session of the set that turns stuck (see session_stuck) stops receiving
// rather than hold the keyboard; one that ends leaves the set, and when the
// current one ends keys go to the current session again (the prompt).
void keys_to_all(unsigned slots);
void keys_to_current();
bool keys_go_to_all();
// The sessions that stopped receiving since the last call.
unsigned keys_stopped();
// Sends size bytes where keys go, then shows what the current session has
// produced. Bytes shown, or -1.
int send_keys(const char *buff, int size);
// True when a key may be handled now: every session keys go to can take
// whatever it may send, or has stopped taking anything (then the keyboard
// must not wait for it: a key it cannot take is refused).
bool keys_may_proceed();
// Frees the slot of every session whose child has ended; what the current
// one wrote before it ended is shown first, and its end is noted (below).
void childdie();
// Room take_endings may fill: every slot's line, twice over.
constexpr int ENDINGS_BUF = 2 * SLOT_COUNT * (KEY_FIELD + LABEL_BUF + 32);
// The sessions that ended since the last call, a line each ending in "\n"
// ("session 0 (r1 core) ended"), into out; their bytes.
int take_endings(char *out, int size);
// True when take_endings has lines to give.
bool endings_pending();
// True when the current session was among them (since the last call).
bool take_current_ended();
// Slot i is being killed, and the kill says so itself: its end adds no line.
void ending_said(int i);

// Ending: what the recorded sessions wrote and was not read yet goes to
// their records (not to the screen), as far as it is there now.
void record_last_output();

// Opens the set the sessions that are not shown are waited on in; the
// console does it at start-up, so that it holds the same descriptors from
// then on (made when first needed otherwise).
void open_hidden_set();
// How long the console may sleep before a session needs it again (a pacing
// wait that ends, a write to retry, a session that turns stuck, kept output
// to show); -1: no limit.
int session_wait_ms();
// Adds the descriptors the console should wait on for its sessions, at most
// SESSION_POLLFDS of them.
constexpr int SESSION_POLLFDS = SLOT_COUNT + 1;
int session_pollfds(struct pollfd *pfds, int max);
// Takes the answer of poll for the entries session_pollfds added.
void session_polled(const struct pollfd *pfds, int n);
// Reads once each session that is not the current one and had output when
// the console last waited; the console calls it after it has dealt with the
// keys and the current session, which thus never wait behind a hidden flood.
void read_hidden_sessions();
