// Sessions: the launcher, each slot's record (its queue of keys, paced into
// its terminal, what is kept of its output and the modes it set), and the
// reaper. Sessions only talk to their pseudo-terminals: what they print is
// read and routed by the pump, and shown by the view.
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
// What start_session answers when it started nothing.
constexpr int START_DECLINED = -1;     // no entry for the line, or no free slot
constexpr int START_SYSTEM_ERROR = -2; // no pseudo-terminal or no child
// Starts the entry named by a trimmed command line in the first free slot:
// the slot, or one of the codes above.
int start_session(const char *cmdstr);

// Starts "telnet HOST PORT" in the first free slot, its argument list built
// directly (no shell). With an empty name, the session takes the first
// window title its console sets as its name. The slot, or one of the codes
// above (START_DECLINED: no free slot). The slot does not become current.
int start_open(const char *host, int port, const char *name);
// True while slot i waits for a window title to name it. Read by the routing
// of every chunk of output: keep it a plain array.
extern bool name_wanted[SLOT_COUNT];
// Output of a slot that waits for a name: a window title it sets names it.
void take_title(int i, const char *buf, int n);
// The terminal abandoned the sequence slot i's output left open (twik's own
// bytes cancelled it): a title on its way there names nothing.
void cancel_title(int i);

// What is kept of a slot in use (nullptr for a free slot): the modes its
// output has set, and what was kept of its output while it was not shown.
MODES *slot_modes(int i);
HOLD *slot_hold(int i);

// --- keys into a session ---
// Queues size bytes for slot i and, unless batching, writes what pacing lets
// go now. False when the queue has no room for them: nothing was queued.
bool session_send(int i, const char *buff, int size);
// While on, session_send leaves bytes in the queue for flush_queues (a burst
// of keys then costs one write instead of one per key).
void set_send_batching(bool on);
// Room left in a slot's send queue.
int send_room(int i);
// A new batch of keys begins: what every queue holds now counts as earlier
// keys, which drop_earlier_keys throws away.
void mark_earlier_keys();
// Drops slot i's earlier keys that have not gone out yet (the bytes queued
// after the mark stay). What was written goes on as sent, and pacing still
// waits for its echo. Answers how many bytes were dropped.
int drop_earlier_keys(int i);
// Writes what the send queues may send now, without blocking.
void flush_queues();
// Output of slot i answers the keys paced into it.
void note_output(int i, const char *buf, int n);
// A session whose queue has not moved for this long does not hold the keyboard.
constexpr int STUCK_MS = 3000;
// True when slot i's queue holds the keyboard (its terminal refuses bytes, or
// it is too full for more keys) and has not moved for STUCK_MS.
bool session_stuck(int i);
// How long until slot i's queue needs the loop again (a pacing wait that
// ends, a write to retry; with keys_wait, the moment its queue turns stuck),
// in milliseconds from now; -1: nothing.
long send_wait_ms(int i, long now, bool keys_wait);
// True when slot i has bytes due that its terminal refused: wait to write.
bool send_wants_pollout(int i);
// Takes the answer of poll (p) to a wait to write on slot i's master.
void send_polled(const struct pollfd *p, int i);
// How long to wait while bytes are pending: a pseudo-terminal master does not
// reliably report that it became writable again (its wake-up can come before
// the kernel has moved the data on and made room), so a write is retried,
// less and less often while the terminal takes nothing.
constexpr int SEND_RETRY_MS = 5;
constexpr int SEND_RETRY_MAX_MS = 1000;

// --- the reaper and the end ---
// True when slot i's child has ended (and is collected).
bool child_ended(int i);
// Frees slot i: closes its master, empties its labels and its record.
void free_slot(int i);
// Gives every running session the window size ws.
void resize_sessions(const struct winsize *ws);
// Kills a session's child and everything in its process group.
void kill_session_group(pid_t p);
// Kills every child, closes every master and collects the children.
void kill_all_sessions();
