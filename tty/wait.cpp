// Waiting on sessions: what the console's one wait looks at for them (the
// current session's master, the set of hidden ones, a write that is due) and
// how long it may sleep; and the reading of hidden sessions into their holds.
#include "tty/pump.h"
#include "tty/screen.h"
#include "tty/state.h"

#include <cerrno>
#include <sys/epoll.h>
#include <unistd.h>

// The sessions that are not the current one are waited on as one epoll set,
// so that a wait costs the same with one session as with ten (poll() sets up
// a wait on each of its descriptors every time). Without epoll they are
// polled one by one like the current one.
static int hidden_epoll = -1;
static bool hidden_epoll_tried;

void open_hidden_set()
{
    if (!hidden_epoll_tried) {
        hidden_epoll_tried = true;
        hidden_epoll = epoll_create1(EPOLL_CLOEXEC);
    }
}

bool watch_hidden(int i, bool on)
{
    if (pump[i].in_epoll == on)
        return true;
    open_hidden_set();
    if (hidden_epoll < 0)
        return false;
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<unsigned>(i);
    if (epoll_ctl(hidden_epoll, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, fd[i], &ev) != 0 && on)
        return false;
    pump[i].in_epoll = on;
    return true;
}

// A session that is not the current one is read all the same, so that it
// never waits on twik: its output goes to its hold, which keeps the newest.
// One wake-up reads it once (a pseudo-terminal gives a few KiB at a time), so
// that a session that floods never keeps the keyboard and the current
// session waiting for more than that: the loop comes back for the rest.
static void read_hidden(int i)
{
    PUMP *u = &pump[i];
    ssize_t len;
    do {
        len = read(fd[i], read_buf, sizeof read_buf);
    } while (len < 0 && errno == EINTR);
    if (len <= 0) {
        if (len == 0 || errno != EAGAIN)
            u->hung = true;
        return;
    }
    int n = static_cast<int>(len);
    note_output(i, read_buf, n);
    MODES before; // the modes where the hold starts, when it starts here
    const MODES *b = &u->modes;
    if (u->hold.len == 0) {
        before = u->modes;
        b = &before;
    }
    modes_feed(&u->modes, read_buf, n);
    hold_append(&u->hold, b, read_buf, n);
}

// Some hidden session had output when the console last waited.
static bool hidden_pending;

void read_hidden_sessions()
{
    // Nothing to look at on the turns of keys already read (a paste): those
    // come without a wait.
    if (!hidden_pending)
        return;
    hidden_pending = false;
    for (int i = 0; i < SLOT_COUNT; i++) {
        if (fd[i] < 0 || !pump[i].hidden_ready)
            continue;
        pump[i].hidden_ready = false;
        if (i != curfd && !pump[i].hung)
            read_hidden(i);
    }
}

// The next thing slot i waits for, in milliseconds from now, or -1.
static long slot_wait_ms(int i, long now)
{
    long wait = -1;
    auto sooner = [&wait](long w) {
        if (w < 0)
            w = 0;
        if (wait < 0 || w < wait)
            wait = w;
    };
    long due = pace_wait(&pump[i].pace, now);
    if (due >= 0)
        sooner(due);
    if (pump[i].queue_len > 0 && pump[i].blocked)
        sooner(pump[i].retry_ms);
    if (i == curfd && holds_keys(i) && !session_stuck(i))
        sooner(pump[i].progress_ms + STUCK_MS - now);
    // Kept output to show, and the screen has room for it.
    if (replaying(i) && screen_room() > 0)
        sooner(0);
    return wait;
}

int session_wait_ms()
{
    long now = now_ms();
    long wait = -1;
    for (int i = 0; i < SLOT_COUNT; i++) {
        if (fd[i] < 0)
            continue;
        long w = slot_wait_ms(i, now);
        if (w >= 0 && (wait < 0 || w < wait))
            wait = w;
    }
    return static_cast<int>(wait);
}

int session_pollfds(struct pollfd *pfds, int max)
{
    int n = 0;
    bool any_watched = false;
    for (int i = 0; i < SLOT_COUNT && n < max; i++) {
        if (fd[i] < 0)
            continue;
        bool hidden = i != curfd && !pump[i].hung;
        bool watched = hidden && watch_hidden(i, true);
        if (!hidden)
            watch_hidden(i, false);
        any_watched = any_watched || watched;
        short events = 0;
        // The current session is read only while the screen has room for
        // its output, after what was kept of it.
        bool shown_waits = i == curfd && (screen_room() <= 0 || replaying(i));
        if (!pump[i].hung && !watched && !shown_waits)
            events |= POLLIN;
        // Only when a write is due: a master that takes bytes is always
        // writable, and a paced queue must not wake the loop for it.
        if (pump[i].queue_len > 0 && pump[i].blocked &&
            pace_allowance(&pump[i].pace, pump[i].queue + pump[i].queue_head, pump[i].queue_len) >
                0)
            events |= POLLOUT;
        if (events != 0)
            pfds[n++] = {fd[i], events, 0};
    }
    if (any_watched && n < max)
        pfds[n++] = {hidden_epoll, POLLIN, 0};
    return n;
}

// Notes which hidden sessions in the epoll set have output.
static void hidden_polled()
{
    struct epoll_event ev[SLOT_COUNT];
    int n = epoll_wait(hidden_epoll, ev, SLOT_COUNT, 0);
    for (int k = 0; k < n; k++) {
        unsigned i = ev[k].data.u32;
        if (i < SLOT_COUNT && fd[i] >= 0 && pump[i].in_epoll)
            pump[i].hidden_ready = hidden_pending = true;
    }
}

void session_polled(const struct pollfd *pfds, int n)
{
    for (int k = 0; k < n; k++) {
        if (pfds[k].fd == hidden_epoll && hidden_epoll >= 0) {
            if (pfds[k].revents & POLLIN)
                hidden_polled();
            continue;
        }
        int i = slot_of(pfds[k].fd);
        if (i < 0 || pfds[k].revents == 0)
            continue;
        if ((pfds[k].events & POLLIN) && (pfds[k].revents & (POLLIN | POLLHUP | POLLERR))) {
            if (i == curfd)
                pump[i].may_read = true;
            else
                pump[i].hidden_ready = hidden_pending = true;
        }
        if (pfds[k].events & POLLOUT) {
            flush_slot(i);
            if ((pfds[k].revents & (POLLHUP | POLLERR)) && !(pfds[k].revents & POLLOUT))
                pump[i].queue_len = 0; // nobody reads this terminal any more
        }
    }
}
