// The pacing rule for keys sent to a session: which queued bytes may go out
// now and which of the session's output shows that the session took them.
// Pure bookkeeping: times are milliseconds of a monotonic clock passed in by
// the caller, sizes are bytes.
#pragma once

// A router's console keeps typed-ahead bytes in a small buffer (4 KiB on an
// emulator) and throws away what does not fit; what shows that it has taken
// bytes is its echo. So a pile of keys (a paste) goes out in pieces: a piece
// is at most PACE_STEP bytes and ends after a carriage return (and the line
// feed right after it). A piece is answered when the session's output holds
// the end of its echo, after the echo of the piece before it (a session
// echoes its input in order, so lines that end alike cannot answer each
// other). At most PACE_WINDOW bytes are unanswered at a time, yet the next
// lines are on their way while it echoes (consoles often send their echo in
// bursts, a round trip apart). A few keys typed one at a time never wait.
//
// Bytes count as taken only on evidence: their echo, or the echo of bytes
// sent after them. When a wait runs out (a line taken without echo, such as a
// password, or a router busy with a slow command), the newest piece's own echo
// answers everything before it; without it, what is unanswered may grow to
// PACE_LIMIT and no further, however long the session stays busy.
constexpr int PACE_STEP = 512;         // most bytes of one piece
constexpr int PACE_WINDOW = 1024;      // most bytes unanswered while answers come
constexpr int PACE_LIMIT = 1536;       // most bytes unanswered after a wait ran out
constexpr int PACE_PIECES = 16;        // pieces followed at a time
constexpr int PACE_FREE = 64;          // typed bytes that go out without waiting
constexpr int PACE_TAIL = 16;          // bytes at the end of a piece's echo that answer it
constexpr int PACE_SEEN_MAX = 1 << 30; // output counted per piece, at most

// Waits, in milliseconds.
constexpr int PACE_LEARN_MS = 100; // a session not known to echo has this long to answer
// An echoing session: how long the oldest piece waits for its answer while the
// session writes other things (a password prompt), and while it writes
// nothing at all (a router busy with a slow command, or one that has stopped).
constexpr int PACE_GIVEUP_MS = 1000;
constexpr int PACE_QUIET_MS = 5000;
constexpr int PACE_RELEARN_MS = 1000; // a pause this long before a piece starts a new burst
// Only escape sequences on their way and nothing after them: they count as
// taken after this long (a console takes a kilobyte a second even at 9600 baud).
constexpr int PACE_QUIET_PIECE_MS = 1000;

// What is known of how a session answers its input.
constexpr int PACE_UNKNOWN = 0; // nothing yet: the next pieces find out
constexpr int PACE_ECHOES = 1;  // it echoes: pieces wait for their echo
constexpr int PACE_SILENT = 2;  // its printable input went unanswered: keys go out unpaced

// One piece on its way: what answers it. The visible bytes of a piece are its
// printable bytes outside escape sequences (a terminal's answer to a question,
// an arrow key). A piece without any is answered by any output (Enter on its
// own gets a new prompt), unless it is only escape sequences: the session
// shows nothing for those, so only the echo of what follows them answers them,
// or a wait that runs out.
struct PIECE {
    char pat[PACE_TAIL];   // the visible end of the piece: the end of its echo
    int pat_len;           // 0: any output answers it
    int bytes;             // its size
    int need;              // output bytes its echo has at least: its visible bytes
    int seen;              // output bytes looked at for it (up to PACE_SEEN_MAX)
    char carry[PACE_TAIL]; // end of that output, for a match across reads
    int carry_len;
    bool quiet; // only escape sequences
};

struct PACE {
    int mode;
    int unanswered;           // bytes sent that nothing has shown taken yet
    int lost;                 // of these, bytes of pieces no longer followed
    PIECE piece[PACE_PIECES]; // followed in order, oldest first
    int pieces;
    // The newest piece with visible bytes, followed on its own in all output
    // since it went out: its echo answers everything before it once a wait
    // has run out.
    PIECE tail;
    bool tail_on;    // the tail is still unanswered
    bool tail_found; // and its echo has come
    long wait_ms;    // when the wait for the oldest answer began
    long sent_ms;    // when bytes last went out
    bool heard;      // the session wrote something meanwhile
    bool stretched;  // a wait ran out: up to PACE_LIMIT may be unanswered
};

void pace_reset(PACE *p);
// How many bytes at the front of the queue may go out now (0: wait).
int pace_allowance(const PACE *p, const char *queue, int len);
// Notes that n bytes went out at time now.
void pace_sent(PACE *p, long now, const char *bytes, int n);
// Looks for answers in n bytes of the session's output that arrived at time
// now; true when they answered a piece.
bool pace_heard(PACE *p, long now, const char *out, int n);
// When the wait for an answer ends, or -1 when nothing waits that the end
// of a wait could change.
long pace_deadline(const PACE *p);
// Milliseconds from now until pace_expire has something to do, or -1.
long pace_wait(const PACE *p, long now);
// What a wait that has run out changes: a session not known to echo is taken
// for a silent one (only if printable input went unanswered); an echoing one
// gives up following its older pieces, and may have a little more on its way.
void pace_expire(PACE *p, long now);
// True while pieces wait for their answer and the session is paced.
bool pace_waiting(const PACE *p);
