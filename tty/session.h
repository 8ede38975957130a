// Sessions: the launcher, the output pump and the reaper, plus the small
// amount of bookkeeping that lets the console wait on its sessions without
// polling them in a loop.
#pragma once

#include "tty/hold.h"
#include "tty/modes.h"
#include "tty/state.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <termios.h>

// Bytes a session's pseudo-terminal has not taken yet wait here (per slot):
// room for any paste a person makes, so that the keys after it are read at
// once while the session takes the paste at its own pace. Its pages cost
// memory only once a paste fills them.
constexpr int SEND_QUEUE_SIZE = 256 * 1024;
// Output of a session that is not the current one is read at once, so that
// the session never waits on twik, and the newest of it is kept here until
// the session is shown again (older output goes, a whole line at a time).
// Its pages cost memory only once a hidden session has written that much.
constexpr int HOLD_SIZE = 512 * 1024;

// Splits a start line into its command word and label. False when it has no word.
// word points into cmdstr or into the word splitter's buffer.
bool parse_start_line(const char *cmdstr, const char **word, char *name);
// The command-table entry a command word selects, or -1.
int match_entry(const char *word);
// The first free slot, or -1.
int first_free_slot();
// Starts the entry named by a trimmed command line in the first free slot and
// makes it current. 1 when a session was started, 0 otherwise.
int runCmd(const char *cmdstr);

// Sends size bytes to the session whose master is mfd (queued, never dropped),
// then shows what the current session has produced. Bytes shown, or -1.
int sendkey(int mfd, const char *buff, int size);
// Frees the slot of every session whose child has ended.
void childdie();

// Index in a chunk where its last line starts (the line feed is part of it).
int last_line_start(const char *chunk, int len);
// Stores the last line of a chunk of at most TEXT_BUF bytes as text in dst.
void store_last_line(char *dst, const char *chunk, int len);

// Writes all n bytes, waiting out short writes and EAGAIN. -1 if fd failed.
int write_all(int fd, const void *buf, size_t n);

// A session whose queue has not moved for this long does not hold the keyboard.
constexpr int STUCK_MS = 3000;

// Monotonic clock in milliseconds.
long now_ms();

// Session output of slot on the screen, as the session's terminal made it;
// the last line of the chunk is kept for the slot. in_sequence: the session's
// output so far ends inside an escape sequence.
void show_output(int slot, const char *buf, int n, bool in_sequence);
// What the pump keeps of a slot in use (nullptr for a free slot): the modes
// its output has set, and what was kept of its output while it was not shown.
MODES *slot_modes(int slot);
HOLD *slot_hold(int slot);
// The slot's live output may be read again (its kept output has been shown).
void slot_resume(int slot);
// The slot's kept output is going out; its live output waits for it.
void slot_replay(int slot);
// A key that finds the current session's queue full is refused with a bell,
// once per batch of keys read from the keyboard.
void rearm_refusal_bell();
// True when slot i's queue holds the keyboard (its terminal refuses bytes, or
// it is too full for more keys) and has not moved for STUCK_MS.
bool session_stuck(int i);

// --- waiting on sessions ---
// While on, sendkey leaves bytes in the queue for flush_queues (a burst of keys
// then costs one write instead of one per key).
void set_send_batching(bool on);
// Room left in a slot's send queue.
int send_room(int slot);
// Writes what the send queues may send now, without blocking.
void flush_queues();
// How long the console may sleep before a session needs it again (a pacing
// wait that ends, a write to retry, a session that turns stuck); -1: no limit.
int session_wait_ms();
// How long to wait while bytes are pending: a pseudo-terminal master does not
// reliably report that it became writable again (its wake-up can come before
// the kernel has moved the data on and made room), so a write is retried,
// less and less often while the terminal takes nothing.
constexpr int SEND_RETRY_MS = 5;
constexpr int SEND_RETRY_MAX_MS = 1000;
// Opens the set the sessions that are not shown are waited on in; the
// console does it at start-up, so that it holds the same descriptors from
// then on (made when first needed otherwise).
void open_hidden_set();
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
// Gives every running session the window size ws.
void resize_sessions(const struct winsize *ws);
// Kills a session's child and everything in its process group.
void kill_session_group(pid_t p);
// Kills every child, closes every master and collects the children.
void kill_all_sessions();
