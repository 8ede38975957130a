// The outer terminal (a pseudo-terminal whose master the driver reads and
// writes like a terminal emulator) and the checks of the stream it shows.
#include "bench/bench.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace bench
{

// ---------------------------------------------------------------- Stripper

static bool plain(unsigned char c)
{
    // Newline and printable ASCII only. Carriage returns, tabs and all bytes from 0x80 up are
    // dropped, so UTF-8 line drawing leaves nothing in the stripped text.
    return c == '\n' || (c >= 0x20 && c < 0x7f);
}

// Appends the stream's text to out, without its escape sequences. state_ outlives the call, so a
// sequence cut by the end of a read goes on in the next: ESC [ 3 in one chunk and "1mhi" in the
// next give just "hi".
void Stripper::feed(const char *p, size_t n, std::string &out)
{
    for (size_t i = 0; i < n; i++) {
        if (state_ == NORMAL) {
            // Plain text is the bulk of every stream: copy it a run at a time.
            size_t j = i;
            while (j < n && plain(static_cast<unsigned char>(p[j])))
                j++;
            out.append(p + i, j - i);
            if (j == n)
                break;
            // p[i] is now a byte that is not plain, handled by the switch; had the run reached the
            // end of the chunk, p[j] would lie past it.
            i = j;
        }
        unsigned char c = static_cast<unsigned char>(p[i]);
        switch (state_) {
        case NORMAL:
            if (c == 0x1b)
                state_ = ESC;
            else if (c == '\n' || (c >= 0x20 && c < 0x7f))
                out.push_back(static_cast<char>(c));
            break;
        case ESC:
            if (c == '[') {
                state_ = CSI;
            } else if (c == ']') {
                state_ = OSC;
            } else if (c == 'P' || c == 'X' || c == '^' || c == '_') {
                // These open the control strings (DCS, SOS, PM, APC), which run to ESC and a
                // backslash; their body must not pass as text.
                state_ = STR;
            } else if (c == '(' || c == ')' || c == '*' || c == '+' || c == '#' || c == '%') {
                // One more byte belongs to each of these, as in ESC ( B, which would otherwise
                // leave a stray B in the text.
                state_ = CHARSET;
            } else {
                if (c == 'D' || c == 'E' || c == 'M')
                    out.push_back('\n'); // index, next line, reverse index
                state_ = NORMAL;
            }
            break;
        case CSI:
            // Parameters and intermediate bytes lie below 0x40, so the first byte in this range
            // ends the sequence.
            if (c >= 0x40 && c <= 0x7e) {
                // Cursor moves to another line: the text after them is a new line.
                if (std::strchr("HfdABEF", static_cast<int>(c)) != nullptr)
                    out.push_back('\n');
                state_ = NORMAL;
            }
            break;
        case OSC:
            if (c == 0x07)
                state_ = NORMAL;
            else if (c == 0x1b)
                state_ = OSC_ESC;
            break;
        case OSC_ESC:
            state_ = c == '\\' ? NORMAL : OSC;
            break;
        case STR:
            if (c == 0x1b)
                state_ = STR_ESC;
            break;
        case STR_ESC:
            state_ = c == '\\' ? NORMAL : STR;
            break;
        case CHARSET:
            state_ = NORMAL;
            break;
        }
    }
}

// ---------------------------------------------------------------- LineCheck

LineCheck::LineCheck(uint32_t lines) : lines_(lines), seen_(lines, 0)
{
    cur_.reserve(256);
}

// Keeps the first error only, since one lost line can set off further messages.
void LineCheck::note_error(const std::string &what)
{
    if (first_error_.empty())
        first_error_ = what;
}

// Cuts stripped text into lines for finish_line; t is when the chunk was read. A line spread over
// chunks is gathered in cur_: "abc" and then "def" with a newline is checked as abcdef, with the
// second chunk's time.
void LineCheck::feed(const char *p, size_t n, uint64_t t)
{
    const char *end = p + n;
    while (p < end) {
        const char *nl =
            static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char *stop = nl != nullptr ? nl : end;
        size_t len = static_cast<size_t>(stop - p);
        if (cur_.empty() && nl != nullptr) {
            finish_line(p, len, t); // a whole line in this chunk: no copy
        } else {
            // Caps cur_ at 1024 bytes: with 1000 held, at most 24 more are taken. The inner min
            // keeps the unsigned subtraction from wrapping.
            cur_.append(p, std::min(len, 1024 - std::min<size_t>(cur_.size(), 1024)));
            if (nl != nullptr) {
                finish_line(cur_.data(), cur_.size(), t);
                cur_.clear();
            }
        }
        p = nl != nullptr ? nl + 1 : end;
    }
}

// Takes a line as the end marker, a numbered line or junk. Whatever follows the end marker is
// ignored, so a later prompt or redraw cannot change the result.
void LineCheck::finish_line(const char *s, size_t n, uint64_t t)
{
    if (end_seen_)
        return;
    if (n == std::strlen(END_MARKER) && std::memcmp(s, END_MARKER, n) == 0) {
        end_seen_ = true;
        end_time_ = t;
        if (next_ != lines_)
            note_error("end marker after line " + std::to_string(next_) + " of " +
                       std::to_string(lines_));
        return;
    }
    uint32_t seq;
    // The order of the tests matters: seq is set only if parse_line succeeds, and the range test
    // guards the index into seen_.
    if (!parse_line(s, n, &seq) || seq >= lines_) {
        // Before the first line the screen may hold a prompt or the probe's answer.
        if (started_ && n > 0) {
            junk_++;
            note_error("unexpected text after line " + std::to_string(next_) + ": \"" +
                       std::string(s, std::min<size_t>(n, 80)) + "\"");
        }
        return;
    }
    if (!started_ && seq != 0)
        note_error("first line seen is " + std::to_string(seq));
    started_ = true;
    // A line shown twice counts once, so lines minus intact is the number lost. The repeat still
    // breaks the order below.
    if (!seen_[seq]) {
        seen_[seq] = 1;
        intact_++;
    }
    if (seq != next_) {
        if (in_order_)
            note_error("line " + std::to_string(seq) + " where " + std::to_string(next_) +
                       " was due");
        in_order_ = false;
    }
    // Goes on from the line seen, not the one due: in 5, 9, 10 only the 9 is a jump.
    next_ = seq + 1;
}

// ---------------------------------------------------------------- Outer

Outer::~Outer()
{
    close_master();
}

// Must come before spawn, which gets the slave's name from master.
bool Outer::open(int cols, int rows)
{
    int m = -1, s = -1;
    winsize ws = {};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    // No settings given: the slave starts with the kernel's defaults, cooked
    // with echo, ICRNL and ONLCR, as a fresh terminal does.
    if (openpty(&m, &s, nullptr, nullptr, &ws) < 0)
        return false;
    close(s); // the child opens it again by name, as its controlling terminal
    // read_some reads until EAGAIN, and type() has to read while it cannot write; a blocking
    // descriptor would hang both.
    fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
    // A child that inherited the master would keep the terminal from hanging up when the driver
    // closes it.
    fcntl(m, F_SETFD, FD_CLOEXEC);
    master = m;
    buf_.resize(64 * 1024);
    cursor_ = Cursor(cols, rows);
    answers_.clear();
    return true;
}

// True means only that the fork worked. A program that cannot be started shows up as a child that
// exits with 127.
bool Outer::spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    char name[128];
    if (ptsname_r(master, name, sizeof name) != 0)
        return false;
    std::vector<char *> av = exec_list(argv), ev = exec_list(env);
    pid_t p = fork();
    if (p < 0)
        return false;
    if (p == 0) {
        // Only a session leader without a controlling terminal can take one, so setsid has to come
        // before TIOCSCTTY.
        setsid();
        int s = ::open(name, O_RDWR);
        if (s < 0)
            _exit(127);
        ioctl(s, TIOCSCTTY, 0);
        dup2(s, 0);
        dup2(s, 1);
        dup2(s, 2);
        if (s > 2)
            close(s);
        // The ignored SIGPIPE and the signal mask would pass through exec to the session; it gets
        // the defaults instead.
        signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execvpe(av[0], av.data(), ev.data());
        // _exit, not exit: the child holds copies of the driver's stdio buffers and must not flush
        // them.
        _exit(127);
    }
    child = p;
    return true;
}

// Starts a token bucket for a slow link, empty at first; zero or less means no limit.
void Outer::set_rate(double bytes_per_s)
{
    rate_ = bytes_per_s > 0 ? bytes_per_s : 0;
    tokens_ = 0;
    filled_at_ = now_ns();
}

// The bucket holds a fiftieth of a second of the rate, but at least 1 KiB: 2000 bytes at 100000
// bytes/s, 1024 at 9600.
double Outer::burst() const
{
    return std::max(1024.0, rate_ / 50);
}

// The cap at burst() keeps an idle link from saving up allowance for a later flood.
void Outer::refill()
{
    const uint64_t t = now_ns();
    tokens_ = std::min(burst(), tokens_ + rate_ * static_cast<double>(t - filled_at_) / 1e9);
    filled_at_ = t;
}

int Outer::ms_to_read()
{
    if (rate_ <= 0)
        return 0;
    refill();
    // A quarter of the bucket at a time, so that a slow link is not read a byte at a time.
    const double need = burst() / 4 - tokens_;
    if (need <= 0)
        return 0;
    // At 64000 bytes/s the bucket is 1280 bytes and a quarter of it 320, so an empty bucket waits
    // 5 ms. Rounded up, so that the credit is there when the wait ends.
    return std::max(1, static_cast<int>(std::ceil(need / rate_ * 1000)));
}

// Reads until the master is empty, the link's allowance is used up or a pause is due. False means
// the other side is gone; true may also mean that nothing was read. Each chunk goes through the
// cursor tracker, which may produce answers, then through the stripper to sink or, without one, to
// text.
bool Outer::read_some()
{
    if (stopped)
        return true;
    for (;;) {
        size_t want = std::min(read_size, buf_.size());
        if (rate_ > 0) {
            refill();
            want = std::min(want, static_cast<size_t>(tokens_));
            if (want == 0)
                return true; // the rest waits for the link
        }
        ssize_t n = read(master, buf_.data(), want);
        if (n > 0) {
            // Taken right after the read, so the driver's own parsing is not counted as the
            // system's delay.
            uint64_t t = now_ns();
            raw_bytes += static_cast<uint64_t>(n);
            if (rate_ > 0)
                tokens_ -= static_cast<double>(n);
            const size_t asked = answers_.size();
            cursor_.feed(buf_.data(), static_cast<size_t>(n), answers_);
            if (answers_.size() > asked) {
                // A cursor position report ends in R, as in ESC [ 5 ; 10 R. Only the part just
                // added is counted, since older answers may still be waiting.
                position_answers += static_cast<uint64_t>(
                    std::count(answers_.begin() + static_cast<long>(asked), answers_.end(), 'R'));
                send_answers();
            }
            chunk_.clear();
            strip_.feed(buf_.data(), static_cast<size_t>(n), chunk_);
            if (sink)
                sink(chunk_.data(), chunk_.size(), t);
            else
                text += chunk_;
            if (pause_ns > 0) {
                // The seconds are fixed at 0, so pause_ns must stay below 1000000000 or nanosleep
                // refuses it.
                timespec ts = {0, pause_ns};
                nanosleep(&ts, nullptr);
                return true; // a slow terminal: one read, then a pause
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return true;
        return false; // EIO: no slave descriptor is left open
    }
}

void Outer::send_answers()
{
    while (!answers_.empty() && master >= 0) {
        ssize_t w = write(master, answers_.data(), answers_.size());
        if (w > 0) {
            answers_.erase(0, static_cast<size_t>(w));
        } else if (w < 0 && errno == EAGAIN) {
            return; // full: the rest goes before the next keys
        } else if (!(w < 0 && errno == EINTR)) {
            answers_.clear(); // nobody is left to read them
            return;
        }
    }
}

// Like write(), but keys wait until pending answers are out, because a key inside a half-sent
// report would garble both. Callers see EAGAIN and treat it as a full terminal.
ssize_t Outer::write_after_answers(const char *p, size_t n)
{
    send_answers();
    if (answers_.empty())
        return write(master, p, n);
    errno = EAGAIN; // the answers came first: they go first
    return -1;
}

// One step: sends waiting answers, waits up to timeout_ms and reads what came. False means closed
// or hung up; a time-out or an interrupted poll gives true. A negative timeout_ms sets no limit.
bool Outer::pump(int timeout_ms, int extra_fd)
{
    if (master < 0)
        return false;
    send_answers();
    // A stopped or rate-limited terminal waits without reading: only a
    // hang-up wakes it before its time.
    short events = POLLIN;
    if (stopped) {
        events = 0;
    } else if (int wait = ms_to_read(); wait > 0) {
        events = 0;
        // A negative time-out must not enter the min, where it would win over the link's wait.
        timeout_ms = timeout_ms < 0 ? wait : std::min(timeout_ms, wait);
    }
    pollfd pfds[2] = {{master, events, 0}, {extra_fd, POLLIN, 0}};
    int r = poll(pfds, extra_fd >= 0 ? 2 : 1, timeout_ms);
    if (r <= 0)
        return true;
    if (events == 0 && (pfds[0].revents & (POLLHUP | POLLERR))) {
        timespec ts = {0, 1000000};
        nanosleep(&ts, nullptr);
        return false;
    }
    if (events != 0 && (pfds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        if (!read_some()) {
            // Nothing will come any more; do not let callers spin on it.
            if (pfds[0].revents & POLLHUP) {
                timespec ts = {0, 1000000};
                nanosleep(&ts, nullptr);
            }
            return false;
        }
    }
    if (extra_fd >= 0 && (pfds[1].revents & POLLIN)) {
        char ev[4096];
        // Only the wake-up matters, so the events are dropped. extra_fd must be non-blocking, or
        // the last read would hang.
        while (read(extra_fd, ev, sizeof ev) > 0) {
        }
    }
    return true;
}

// Rounded up, so 0 means that the deadline has passed, and capped at a second, so callers must
// loop.
int remaining_ms(uint64_t deadline)
{
    uint64_t t = now_ns();
    if (t >= deadline)
        return 0;
    return static_cast<int>(std::min<uint64_t>((deadline - t + 999999) / 1000000, 1000));
}

// pred is tested again after a hang-up and at the deadline, as the last bytes may have fulfilled
// it. A hang-up does not end the wait, since a file or a process's end may still come.
bool Outer::wait_for(const std::function<bool()> &pred, double seconds, int extra_fd)
{
    uint64_t deadline = now_ns() + static_cast<uint64_t>(seconds * 1e9);
    for (;;) {
        if (pred())
            return true;
        int ms = remaining_ms(deadline);
        if (ms == 0)
            return pred();
        // Wake at least every 50 ms: some conditions (a file, a process) have no descriptor here.
        if (!pump(std::min(ms, 50), extra_fd)) {
            if (pred())
                return true;
            timespec ts = {0, 5000000};
            nanosleep(&ts, nullptr);
        }
    }
}

void Outer::wait_quiet(int quiet_ms, double max_s)
{
    uint64_t deadline = now_ns() + static_cast<uint64_t>(max_s * 1e9);
    while (master >= 0 && now_ns() < deadline) {
        pollfd pfd = {master, POLLIN, 0};
        int r = poll(&pfd, 1, quiet_ms);
        if (r == 0)
            return;
        if (r > 0 && !read_some())
            return;
    }
}

void Outer::pump_for(double seconds)
{
    uint64_t deadline = now_ns() + static_cast<uint64_t>(seconds * 1e9);
    for (;;) {
        uint64_t t = now_ns();
        if (t >= deadline)
            return;
        int ms = static_cast<int>((deadline - t) / 1000000);
        if (!pump(ms)) {
            timespec ts = {0, 10000000};
            nanosleep(&ts, nullptr);
        }
    }
}

// False on an error, a hang-up or the deadline, when part may already be typed. It reads while it
// waits: a session whose echo nobody reads can stop taking keys, and both sides would wait for
// ever.
bool Outer::type(const char *p, size_t n, double seconds)
{
    uint64_t deadline = now_ns() + static_cast<uint64_t>(seconds * 1e9);
    while (n > 0) {
        ssize_t w = write_after_answers(p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno != EAGAIN)
            return false;
        if (now_ns() >= deadline)
            return false;
        pollfd pfd = {master, POLLIN | POLLOUT, 0};
        if (poll(&pfd, 1, remaining_ms(deadline)) > 0 && (pfd.revents & POLLIN) && !read_some())
            return false;
    }
    return true;
}

// The limit is on standstill, not on the whole time: every accepted piece restarts the clock.
// Returns how many bytes were taken.
size_t Outer::type_until_stall(const char *p, size_t n, double stall_seconds)
{
    const uint64_t stall = static_cast<uint64_t>(stall_seconds * 1e9);
    uint64_t progress = now_ns();
    size_t done = 0;
    while (done < n) {
        ssize_t w = write_after_answers(p + done, std::min<size_t>(n - done, 64 * 1024));
        if (w > 0) {
            done += static_cast<size_t>(w);
            progress = now_ns();
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno != EAGAIN)
            break;
        if (now_ns() - progress >= stall)
            break;
        pollfd pfd = {master, POLLIN | POLLOUT, 0};
        if (poll(&pfd, 1, 100) > 0 && (pfd.revents & POLLIN) && !read_some())
            break;
    }
    return done;
}

// Matches do not overlap, so "aaa" holds one "aa". An empty needle would never advance.
size_t Outer::count(const std::string &needle) const
{
    size_t k = 0;
    for (size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        k++;
    return k;
}

// May be called twice: -1 keeps the destructor from closing a number that could by then belong to
// another file.
void Outer::close_master()
{
    if (master >= 0)
        close(master);
    master = -1;
}

} // namespace bench
