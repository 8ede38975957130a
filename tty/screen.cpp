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

// A run of queued bytes of one kind: session output goes out without the
// terminal's output processing, twik's own bytes with it.
struct RUN {
    int len;
    bool raw;
};
// Kinds alternate only when twik writes between two pieces of session output.
constexpr int RUNS_MAX = 1024;
// Session output leaves room for this many runs of twik's own.
constexpr int RUNS_OWN = 16;
constexpr int QUEUE_CAP = SCREEN_QUEUE_SIZE + SCREEN_OWN_RESERVE;
constexpr int RETRY_MIN_MS = 20;
constexpr int RETRY_MAX_MS = 1000;

static char queue[QUEUE_CAP]; // a ring; its pages cost memory only once used
static int queue_head, queue_len;
static RUN runs[RUNS_MAX];
static int run_head, run_count;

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
        return QUEUE_CAP; // written as it comes
    if (run_count > RUNS_MAX - RUNS_OWN)
        return 0;
    int cap = end ? QUEUE_CAP - SCREEN_OWN_RESERVE / 4 : SCREEN_QUEUE_SIZE;
    int room = cap - queue_len;
    // While the terminal takes nothing, its queue waits for it to say it
    // takes more: reading on in small pieces meanwhile only costs the
    // processor (the session's output waits as well in its own terminal).
    if (blocked && queue_len > 0 && !end)
        return 0;
    return room > 0 ? room : 0;
}

// Appends to the queue; false when it is full (the bytes are not queued).
static bool enqueue(const char *buf, int n, bool raw)
{
    if (n <= 0)
        return true;
    if (queue_len + n > QUEUE_CAP)
        return false;
    RUN *last = run_count > 0 ? &runs[(run_head + run_count - 1) % RUNS_MAX] : nullptr;
    if (last != nullptr && last->raw == raw) {
        last->len += n;
    } else if (run_count < RUNS_MAX) {
        runs[(run_head + run_count) % RUNS_MAX] = {n, raw};
        run_count++;
    } else {
        return false;
    }
    int tail = (queue_head + queue_len) % QUEUE_CAP;
    int first = QUEUE_CAP - tail < n ? QUEUE_CAP - tail : n;
    memcpy(queue + tail, buf, static_cast<size_t>(first));
    memcpy(queue, buf + first, static_cast<size_t>(n - first));
    queue_len += n;
    return true;
}

static void drop_queue()
{
    if (queue_len > 0)
        in_sequence = true; // wherever the cut came, the next bytes cancel it
    queue_head = queue_len = 0;
    run_head = run_count = 0;
}

// Takes n written bytes off the front of the queue.
static void dequeue(int n)
{
    queue_head = (queue_head + n) % QUEUE_CAP;
    queue_len -= n;
    if (queue_len == 0)
        queue_head = 0;
    RUN *r = &runs[run_head];
    r->len -= n;
    if (r->len == 0) {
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
    while (queue_len > 0) {
        const RUN *r = &runs[run_head];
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
    if (queue_len == 0) {
        int w = write_some(buf, n, raw);
        if (w < 0)
            return;
        buf += w;
        n -= w;
    }
    enqueue(buf, n, raw); // twik's own past the reserve: lost, never waited for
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

int screen_pollfd(struct pollfd *pfd)
{
    if (screen_fd < 0 || queue_len == 0)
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
    return screen_fd >= 0 && queue_len > 0 && blocked ? retry_ms : -1;
}

// Writes the queue until it is empty or the moment has come.
static void settle_until(long until)
{
    while (queue_len > 0) {
        flush_queue();
        long left = until - now_ms();
        if (queue_len == 0 || left <= 0)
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
