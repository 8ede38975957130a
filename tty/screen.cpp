// The screen: the one writer to the user's terminal. Everything that reaches
// it goes, in order, through one queue that is written only as fast as the
// terminal takes it. It knows bytes and their kind, nothing of sessions.
#include "tty/screen.h"

#include "tty/io.h"
#include "tty/state.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

/*** The queue ***/

// A run of queued bytes of one kind: raw bytes (session output, the bytes
// that change modes, CAN) go out without the terminal's output processing and
// are never dropped; twik's own texts go out with it, and when they outgrow
// their room the oldest runs of them give way whole. A notice run stands
// where texts were dropped, and becomes the line that says so when it comes
// to be written.
struct RUN {
    int len;
    bool raw;
    bool notice;
};
// Kinds alternate only when twik writes between two pieces of session output.
constexpr int RUNS_MAX = 1024;
// Session output leaves room for this many runs of twik's own.
constexpr int RUNS_OWN = 16;
// Texts written one after another share a run up to this size: a run given
// up takes no more than this many bytes of them.
constexpr int OWN_RUN_MAX = 512;
// Room for the notice of dropped texts, kept free in the queue.
constexpr int NOTICE_MAX = 128;
// The bytes that change modes may take the whole queue: own texts give way
// to them, and this room is theirs alone.
constexpr int MODE_RESERVE = 64 * 1024;
constexpr int QUEUE_CAP = SCREEN_QUEUE_SIZE + SCREEN_OWN_RESERVE + MODE_RESERVE;
// While ending, session output may fill this much of the queue.
constexpr int ENDING_CAP = SCREEN_QUEUE_SIZE + SCREEN_OWN_RESERVE - SCREEN_OWN_RESERVE / 4;
constexpr int RETRY_MIN_MS = 20;
constexpr int RETRY_MAX_MS = 1000;

static char queue[QUEUE_CAP]; // a ring; its pages cost memory only once used
static int queue_head, queue_len;
static int own_len; // bytes of twik's own texts in the queue
static RUN runs[RUNS_MAX];
static int run_head, run_count;
static bool head_started;    // some of the first run has been written
static bool notice_queued;   // a notice run waits for its text
static long dropped_bytes;   // bytes of texts given up for the notice waiting
static bool texts_were_lost; // a notice has been written: the prompt's line is due again

static int screen_fd = -1;     // the terminal, opened again, non-blocking; -1: write blocking
static bool texts_on_terminal; // standard output is the terminal
static bool blocked;           // the terminal refused the last write
static int retry_ms = RETRY_MIN_MS;
static bool in_sequence;      // the last session bytes left the terminal inside a sequence
static unsigned long cancels; // CANs written so far
static bool ending;           // nothing may wait past end_ms
static long end_ms;

static bool same_terminal(int a, int b)
{
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && S_ISCHR(sa.st_mode) &&
           sa.st_rdev == sb.st_rdev;
}

void screen_open()
{
    if (screen_fd >= 0)
        return;
    texts_on_terminal = same_terminal(0, 1);
    const char *name = ttyname(0);
    const char *names[] = {name != nullptr ? name : "/dev/tty", "/dev/tty"};
    for (const char *n : names) {
        int f = open(n, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (f < 0)
            continue;
        if (same_terminal(f, 0)) {
            screen_fd = f;
            return;
        }
        close(f);
    }
}

bool screen_is_queued()
{
    return screen_fd >= 0;
}

int screen_room(bool end)
{
    if (screen_fd < 0)
        return ENDING_CAP; // written as it comes
    if (run_count > RUNS_MAX - RUNS_OWN)
        return 0;
    int cap = end ? ENDING_CAP : SCREEN_QUEUE_SIZE;
    int room = cap - queue_len;
    // While the terminal takes nothing, its queue waits for it to say it
    // takes more: reading on in small pieces meanwhile only costs the
    // processor (the session's output waits as well in its own terminal).
    if (blocked && queue_len > 0 && !end)
        return 0;
    return room > 0 ? room : 0;
}

static RUN *run_at(int k)
{
    return &runs[(run_head + k) % RUNS_MAX];
}

// Whether the k-th run is texts that may still be given up whole.
static bool droppable(int k)
{
    const RUN *r = run_at(k);
    return !r->raw && !r->notice && !(k == 0 && head_started);
}

// Removes the k-th run from the list of runs.
static void remove_run(int k)
{
    for (int j = k; j + 1 < run_count; j++)
        *run_at(j) = *run_at(j + 1);
    run_count--;
}

// Gives up the oldest run of texts not yet begun: the bytes queued before it
// move up over it. The first given up since the last notice was written
// becomes the notice's place. False when there is none.
static bool drop_oldest_texts()
{
    int k = 0, off = 0;
    while (k < run_count && !droppable(k))
        off += run_at(k++)->len;
    if (k == run_count)
        return false;
    int n = run_at(k)->len;
    for (int i = off - 1; i >= 0; i--)
        queue[(queue_head + n + i) % QUEUE_CAP] = queue[(queue_head + i) % QUEUE_CAP];
    queue_head = (queue_head + n) % QUEUE_CAP;
    queue_len -= n;
    own_len -= n;
    dropped_bytes += n;
    if (notice_queued) {
        remove_run(k);
    } else {
        *run_at(k) = {0, false, true};
        notice_queued = true;
    }
    return true;
}

// Whether n more bytes of the kind go into the last run.
static bool joins_last(int n, bool raw)
{
    const RUN *last = run_count > 0 ? run_at(run_count - 1) : nullptr;
    return last != nullptr && last->raw == raw && !last->notice &&
           (raw || (last->len + n <= OWN_RUN_MAX && droppable(run_count - 1)));
}

// Whether n more bytes of the kind fit, in bytes and in runs.
static bool fits(int n, bool raw)
{
    if (queue_len + n > QUEUE_CAP - NOTICE_MAX)
        return false;
    if (!raw && own_len + n > SCREEN_OWN_RESERVE - NOTICE_MAX)
        return false;
    return joins_last(n, raw) || run_count < RUNS_MAX;
}

// Appends to the queue, twik's oldest texts giving way when they must;
// false when the bytes do not fit even so (they are not queued). started:
// the terminal has taken the bytes before them of the same write.
static bool enqueue(const char *buf, int n, bool raw, bool started = false)
{
    if (n <= 0)
        return true;
    while (!fits(n, raw) && drop_oldest_texts()) {
    }
    if (!fits(n, raw)) {
        if (!raw)
            dropped_bytes += n; // more than all the texts' room: given up itself
        return false;
    }
    if (joins_last(n, raw)) {
        run_at(run_count - 1)->len += n;
    } else {
        *run_at(run_count) = {n, raw, false};
        run_count++;
    }
    if (started && run_count == 1)
        head_started = true;
    int tail = (queue_head + queue_len) % QUEUE_CAP;
    int first = QUEUE_CAP - tail < n ? QUEUE_CAP - tail : n;
    memcpy(queue + tail, buf, static_cast<size_t>(first));
    memcpy(queue, buf + first, static_cast<size_t>(n - first));
    queue_len += n;
    if (!raw)
        own_len += n;
    return true;
}

// The notice run has come to the front: its line goes into the queue just
// before what is queued (there is room: NOTICE_MAX is kept free).
static void write_notice_text(RUN *r)
{
    char text[NOTICE_MAX];
    int n = snprintf(text, sizeof text, SCREEN_DROPPED_TEXT, dropped_bytes);
    n = n < static_cast<int>(sizeof text) ? n : static_cast<int>(sizeof text) - 1;
    queue_head = (queue_head + QUEUE_CAP - n) % QUEUE_CAP;
    for (int i = 0; i < n; i++)
        queue[(queue_head + i) % QUEUE_CAP] = text[i];
    queue_len += n;
    own_len += n;
    r->len = n;
    dropped_bytes = 0;
    notice_queued = false;
}

static void drop_queue()
{
    if (queue_len > 0)
        in_sequence = true; // wherever the cut came, the next bytes cancel it
    queue_head = queue_len = own_len = 0;
    run_head = run_count = 0;
    head_started = notice_queued = false;
    dropped_bytes = 0;
}

// Takes n written bytes off the front of the queue.
static void dequeue(int n)
{
    queue_head = (queue_head + n) % QUEUE_CAP;
    queue_len -= n;
    if (queue_len == 0)
        queue_head = 0;
    RUN *r = &runs[run_head];
    if (!r->raw)
        own_len -= n;
    r->len -= n;
    head_started = r->len > 0;
    if (r->len == 0) {
        texts_were_lost = texts_were_lost || r->notice;
        run_head = (run_head + 1) % RUNS_MAX;
        run_count--;
    }
}

// One write of what the terminal takes now: the bytes written, 0 when it
// takes nothing now, -1 when it is gone.
static int write_some(const char *buf, int n, bool raw)
{
    terminal_output(raw);
    for (;;) {
        ssize_t w = write(screen_fd, buf, static_cast<size_t>(n));
        if (w >= 0) {
            blocked = w < n;
            if (!blocked)
                retry_ms = RETRY_MIN_MS;
            return static_cast<int>(w);
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN) {
            if (blocked && retry_ms < RETRY_MAX_MS)
                retry_ms *= 2; // it takes nothing: look less often
            blocked = true;
            return 0;
        }
        return -1;
    }
}

// Writes what the terminal takes now, whether or not it refused the last
// write.
static void flush_queue()
{
    while (run_count > 0) {
        RUN *r = &runs[run_head];
        if (r->notice && r->len == 0)
            write_notice_text(r);
        int piece = QUEUE_CAP - queue_head < queue_len ? QUEUE_CAP - queue_head : queue_len;
        if (piece > r->len)
            piece = r->len;
        int w = write_some(queue + queue_head, piece, r->raw);
        if (w < 0) {
            drop_queue(); // the terminal has gone: the keyboard tells the loop
            return;
        }
        if (w == 0)
            return;
        dequeue(w);
    }
}

void screen_flush()
{
    // A terminal that refused the last write says when it takes more (or
    // the retry timer comes): asking it again before costs a system call.
    if (!blocked)
        flush_queue();
}

void screen_retry()
{
    flush_queue();
}

// Bytes for the terminal, in order after what is queued; the first of them
// are written at once when nothing is queued.
static void put(const char *buf, int n, bool raw)
{
    if (n <= 0)
        return;
    int w = 0;
    if (run_count == 0) {
        w = write_some(buf, n, raw);
        if (w < 0)
            return;
    }
    // twik's own texts past their room: the oldest give way, and none is
    // ever waited for.
    enqueue(buf + w, n - w, raw, w > 0);
}

// Writes all n bytes now; while ending, only until the end.
static void write_blocking(int fd, const char *buf, int n)
{
    if (!ending) {
        write_all(fd, buf, static_cast<size_t>(n));
        return;
    }
    while (n > 0) {
        struct pollfd pfd = {fd, POLLOUT, 0};
        long left = end_ms - now_ms();
        if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) != 1 || !(pfd.revents & POLLOUT))
            return;
        ssize_t w = write(fd, buf, static_cast<size_t>(n));
        if (w > 0) {
            buf += w;
            n -= static_cast<int>(w);
        } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
            return;
        }
    }
}

// twik's own bytes for the terminal: after a session's cut sequence, CAN
// first, so that the terminal shows them instead of ending the sequence.
// CAN, when the bytes last written were a session's and ended inside a
// sequence: the terminal abandons it.
static void cancel_sequence(int fd)
{
    if (!in_sequence)
        return;
    in_sequence = false;
    cancels++;
    if (screen_fd < 0) {
        write_blocking(fd, &SCREEN_CAN, 1); // output processing leaves it alone
    } else {
        put(&SCREEN_CAN, 1, true);
    }
}

// twik's own bytes for the terminal: after a session's cut sequence, CAN
// first, so that the terminal shows them instead of ending the sequence.
static void own(int fd, const char *buf, int n, bool raw)
{
    if (n <= 0)
        return;
    cancel_sequence(fd);
    if (screen_fd < 0) {
        terminal_output(raw);
        write_blocking(fd, buf, n);
        return;
    }
    put(buf, n, raw);
}

void screen_cancel()
{
    cancel_sequence(0);
}

static bool output_passes_through;

void screen_plain(const char *buf, int n)
{
    if (n <= 0)
        return;
    cancel_sequence(0);
    if (screen_fd < 0) {
        write_blocking(0, buf, n);
        return;
    }
    // With the bytes queued last, or as the terminal is set now.
    bool raw =
        run_count > 0 ? runs[(run_head + run_count - 1) % RUNS_MAX].raw : output_passes_through;
    put(buf, n, raw);
}

void screen_session(const char *buf, int n, bool cut_short)
{
    if (n <= 0)
        return;
    in_sequence = cut_short;
    if (screen_fd < 0) {
        terminal_output(true);
        write_blocking(0, buf, n);
        return;
    }
    put(buf, n, true);
}

void screen_cut(bool cut_short)
{
    in_sequence = cut_short;
}

unsigned long screen_cancels()
{
    return cancels;
}

void screen_text(const char *buf, int n)
{
    if (screen_fd >= 0 && !texts_on_terminal) {
        // Standard output is not the terminal: the texts go there, as they come.
        fwrite(buf, 1, static_cast<size_t>(n), stdout);
        fflush(stdout);
        return;
    }
    own(1, buf, n, false);
}

// printf's own way of taking arguments: the texts are formats with a few
// values, checked by the compiler through the format attribute.
void screen_printf(const char *fmt, ...) // NOLINT(cert-dcl50-cpp)
{
    char text[4 * TEXT_BUF];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n > static_cast<int>(sizeof text) - 1)
        n = static_cast<int>(sizeof text) - 1;
    if (n > 0)
        screen_text(text, n);
}

void screen_echo(const char *buf, int n)
{
    own(0, buf, n, false);
}

void screen_erase()
{
    if (screen_fd >= 0 && !texts_on_terminal) {
        write_all(1, "\b \b", 3);
        return;
    }
    own(1, "\b \b", 3, false);
}

void screen_mode_bytes(const char *buf, int n)
{
    own(0, buf, n, true);
}

bool screen_take_own_dropped()
{
    bool lost = texts_were_lost;
    texts_were_lost = false;
    return lost;
}

int screen_pollfd(struct pollfd *pfd)
{
    if (screen_fd < 0 || run_count == 0)
        return 0;
    *pfd = {screen_fd, POLLOUT, 0};
    return 1;
}

void screen_polled(const struct pollfd *pfd)
{
    if (pfd->revents & (POLLERR | POLLNVAL)) {
        drop_queue();
        return;
    }
    if (pfd->revents & POLLOUT) {
        blocked = false;
        flush_queue();
    }
}

int screen_wait_ms()
{
    // The terminal's wake-up is what the loop waits for; the timer is only a
    // safeguard, looked at less and less often while the terminal takes nothing.
    return screen_fd >= 0 && run_count > 0 && blocked ? retry_ms : -1;
}

// Writes the queue until it is empty or the moment has come.
static void settle_until(long until)
{
    while (run_count > 0) {
        flush_queue();
        long left = until - now_ms();
        if (run_count == 0 || left <= 0)
            return;
        struct pollfd pfd = {screen_fd, POLLOUT, 0};
        if (poll(&pfd, 1, static_cast<int>(left)) < 0 && errno != EINTR)
            return;
    }
}

void screen_ending(long until_ms)
{
    ending = true;
    end_ms = until_ms;
    if (screen_fd < 0)
        return;
    settle_until(now_ms() + (until_ms - now_ms()) / 2);
    drop_queue();
}

void screen_settle()
{
    if (screen_fd < 0)
        return;
    settle_until(end_ms);
    drop_queue();
}

void terminal_output(bool session_output)
{
    if (session_output == output_passes_through || !(stored_settings.c_oflag & OPOST))
        return;
    struct termios t;
    if (tcgetattr(0, &t) != 0)
        return;
    if (session_output)
        t.c_oflag &= ~OPOST;
    else
        t.c_oflag |= OPOST;
    if (tcsetattr(0, TCSANOW, &t) == 0)
        output_passes_through = session_output;
}
