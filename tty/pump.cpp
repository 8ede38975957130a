// The pump: reads the sessions' terminals and routes each chunk read, sends
// keys into them, reaps them, and tells the loop's one wait what to look at
// for them.
#include "tty/pump.h"

#include "tty/hold.h"
#include "tty/io.h"
#include "tty/modes.h"
#include "tty/record.h"
#include "tty/screen.h"
#include "tty/session.h"
#include "tty/state.h"
#include "tty/view.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/epoll.h>
#include <unistd.h>

/*** Reading each session ***/

// How the pump reads one slot.
struct READER {
    bool may_read;     // current: output may be waiting on the master
    bool hidden_ready; // not the current one, and output is waiting
    bool in_epoll;     // waited on in the set of hidden sessions
    bool hung;         // the master reported end of file: nothing more will come
};

static READER reader[SLOT_COUNT];
// The slot the last drain read: a slot that became current since may have
// output waiting that no wait has reported for it as the current one.
static int last_drained = -1;
static bool bell_rung;
// Slots a kill ended: its own text said so already.
static bool killed[SLOT_COUNT];

// Where output read from any master lands first: one buffer for all, so that
// its pages are paid for once.
constexpr int READ_BUF_SIZE = 64 * 1024;
static char read_buf[READ_BUF_SIZE];
// A session that writes without pause must not keep the keyboard waiting:
// a drain shows at most this much, and the loop comes back for the rest.
constexpr int DRAIN_LIMIT = 256 * 1024;

// The slot whose master is mfd, or -1.
static int slot_of(int mfd)
{
    for (int i = 0; i < SLOT_COUNT; i++) {
        if (fd[i] == mfd)
            return i;
    }
    return -1;
}

// Output of slot i that is not shown: its hold keeps the newest, and follows
// the modes where what it keeps starts.
static void keep_output(int i, const char *buf, int n)
{
    MODES *m = slot_modes(i);
    HOLD *h = slot_hold(i);
    MODES before; // the modes where the hold starts, when it starts here
    const MODES *b = m;
    if (h->len == 0) {
        before = *m;
        b = &before;
    }
    modes_feed(m, buf, n);
    hold_append(h, b, buf, n);
}

// Every chunk read from a session goes this way: to its record, if it has
// one; the current session's to the screen, another's to its hold; its
// modes follow it either way, and pacing hears the echo of the keys sent to
// it. i is -1 for a master that is no slot's, which is shown.
static void route(int i, const char *buf, int n, bool shown)
{
    record_feed(i, buf, n);
    view_note_cancels(); // first: a sequence the terminal abandoned is over
    if (i >= 0 && name_wanted[i])
        take_title(i, buf, n);
    if (!shown) {
        note_output(i, buf, n);
        keep_output(i, buf, n);
        return;
    }
    MODES *m = slot_modes(i);
    if (m != nullptr)
        modes_feed(m, buf, n);
    view_output(i >= 0 ? i : curfd, buf, n);
    note_output(i, buf, n);
}

// A master to read, and the slot it is (-1 for a master that is no slot's).
struct MASTER {
    int fd;
    int slot;
};

// Shows what the current session has produced, as far as the screen takes
// it. ending: the session has ended, and what it wrote last may use the
// screen's room for twik's own texts too.
static int drain_master(MASTER m, bool ending = false)
{
    int i = m.slot;
    int mfd = m.fd;
    if (i >= 0 && i != last_drained)
        reader[i].may_read = true; // newly current: whatever waits is its
    last_drained = i;
    if (i >= 0 && view_replaying(i)) {
        if (!view_replay(ending))
            return 0; // its kept output goes first
        reader[i].may_read = true;
    }
    if (i >= 0 && !reader[i].may_read)
        return 0; // nothing arrived since the master last ran dry
    int tlen = 0;
    // Past the limit more may wait: the next turn goes on, after the keyboard's.
    while (!got_stop && tlen < DRAIN_LIMIT) {
        int room = screen_room(ending);
        if (room <= 0)
            return tlen; // the screen's wake-up brings the loop back
        size_t want =
            room < static_cast<int>(sizeof read_buf) ? static_cast<size_t>(room) : sizeof read_buf;
        ssize_t len = read(mfd, read_buf, want);
        if (len > 0) {
            route(i, read_buf, static_cast<int>(len), true);
            tlen += static_cast<int>(len);
            continue;
        }
        if (len < 0 && errno == EINTR)
            continue;
        if (i >= 0) {
            reader[i].may_read = false;
            // EIO (Linux) or 0: every slave descriptor is closed; waiting on it would spin.
            if (len == 0 || errno != EAGAIN)
                reader[i].hung = true;
        }
        return tlen;
    }
    return tlen;
}

// The same, for the session whose master is mfd (or a master that is no slot's).
static int drain(int mfd)
{
    return drain_master({mfd, slot_of(mfd)});
}

// A session that is not the current one is read all the same, so that it
// never waits on twik: its output goes to its hold, which keeps the newest.
// One wake-up reads it once (a pseudo-terminal gives a few KiB at a time), so
// that a session that floods never keeps the keyboard and the current
// session waiting for more than that: the loop comes back for the rest.
static void read_hidden(int i)
{
    ssize_t len;
    do {
        len = read(fd[i], read_buf, sizeof read_buf);
    } while (len < 0 && errno == EINTR);
    if (len <= 0) {
        if (len == 0 || errno != EAGAIN)
            reader[i].hung = true;
        return;
    }
    route(i, read_buf, static_cast<int>(len), false);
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
        if (fd[i] < 0 || !reader[i].hidden_ready)
            continue;
        reader[i].hidden_ready = false;
        if (i != curfd && !reader[i].hung)
            read_hidden(i);
    }
}

/*** Starting, sending, reaping ***/

int runCmd(const char *cmdstr)
{
    int j = start_session(cmdstr);
    if (j == START_SYSTEM_ERROR)
        screen_printf("Run command error. System error.\n");
    if (j < 0)
        return 0;
    reader[j] = {true, false, false, false};
    view_start(j); // the terminal is the new session's from here
    return 1;
}

int run_open(const char *host, int port, const char *name, bool shown)
{
    int j = start_open(host, port, name);
    if (j < 0)
        return j;
    reader[j] = {true, false, false, false};
    if (shown)
        view_start(j); // the terminal is the new session's from here
    return j;
}

static void send_to(int i, const char *buff, int size);

int sendkey(int mfd, const char *buff, int size)
{
    if (mfd < 0)
        return -1;
    int i = slot_of(mfd);
    if (size > 0 && i >= 0) {
        send_to(i, buff, size);
    } else if (size > 0) {
        write_all(mfd, buff, static_cast<size_t>(size));
    }
    return drain(mfd);
}

void rearm_refusal_bell()
{
    bell_rung = false;
}

/*** Where keys go ***/

// With "all", the sessions every key goes to (bit i: slot i); otherwise keys
// go to the current session alone.
static bool to_all;
static unsigned targets;
// The set "all" began with, less the sessions that ended: also those that
// stopped receiving, whose queues may still hold the paste.
static unsigned members;
// Sessions that stopped receiving since the last look: stuck past the rule.
static unsigned stopped;

void keys_to_all(unsigned slots)
{
    to_all = true;
    targets = slots;
    members = slots;
    stopped = 0;
}

void keys_to_current()
{
    to_all = false;
    targets = 0;
    members = 0;
}

bool keys_go_to_all()
{
    return to_all;
}

unsigned keys_stopped()
{
    unsigned s = stopped;
    stopped = 0;
    return s;
}

// Queues bytes for slot i; a key that does not fit is refused with a bell.
static void send_to(int i, const char *buff, int size)
{
    if (!session_send(i, buff, size) && !bell_rung) {
        screen_echo("\a", 1);
        bell_rung = true;
    }
}

void begin_key_batch()
{
    mark_earlier_keys();
}

void drop_earlier_paste()
{
    if (!to_all) {
        drop_earlier_keys(curfd);
        return;
    }
    for (int i = 0; i < SLOT_COUNT; i++) {
        if ((members >> i) & 1U)
            drop_earlier_keys(i);
    }
}

int show_current()
{
    if (curfd < 0 || curfd >= SLOT_COUNT || fd[curfd] < 0)
        return -1;
    return drain_master({fd[curfd], curfd});
}

int send_keys(const char *buff, int size)
{
    if (!to_all) {
        if (curfd >= 0 && curfd < SLOT_COUNT && fd[curfd] >= 0)
            send_to(curfd, buff, size);
        return show_current();
    }
    for (int i = 0; i < SLOT_COUNT; i++) {
        if ((targets >> i) & 1U)
            send_to(i, buff, size);
    }
    return show_current();
}

bool keys_may_proceed()
{
    if (!to_all)
        return send_room(curfd) >= TEXT_BUF || session_stuck(curfd);
    bool room = true;
    for (int i = 0; i < SLOT_COUNT; i++) {
        if (!((targets >> i) & 1U))
            continue;
        if (session_stuck(i)) {
            // It holds the others no longer: it stops receiving.
            targets &= ~(1U << i);
            stopped |= 1U << i;
            screen_echo("\a", 1);
        } else if (send_room(i) < TEXT_BUF) {
            room = false;
        }
    }
    return room;
}

static bool watch_hidden(int i, bool on);

// A session that is not shown and has ended: what it wrote last and was not
// read yet is read now, before its terminal is closed (its record gets every
// byte). Bounded: a process left on its terminal may go on writing.
static void read_rest(int i)
{
    if (fd[i] < 0 || reader[i].hung)
        return;
    for (int total = 0; total < DRAIN_LIMIT && !reader[i].hung;) {
        ssize_t len = read(fd[i], read_buf, sizeof read_buf);
        if (len < 0 && errno == EINTR)
            continue;
        if (len <= 0)
            return;
        route(i, read_buf, static_cast<int>(len), false);
        total += static_cast<int>(len);
    }
}

// What slot i wrote and was not read yet goes to its record alone (the
// screen did not take it, or the program is ending).
static void record_rest(int i)
{
    if (fd[i] < 0 || !record_on[i])
        return;
    for (int total = 0; total < DRAIN_LIMIT;) {
        ssize_t len = read(fd[i], read_buf, sizeof read_buf);
        if (len < 0 && errno == EINTR)
            continue;
        if (len <= 0)
            return;
        record_feed(i, read_buf, static_cast<int>(len));
        total += static_cast<int>(len);
    }
}

void record_last_output()
{
    for (int i = 0; i < SLOT_COUNT; i++)
        record_rest(i);
}

// Frees slot i, which it is no longer waited on first.
static void release_slot(int i)
{
    if (fd[i] >= 0)
        watch_hidden(i, false);
    reader[i] = {};
    killed[i] = false;
    targets &= ~(1U << i); // a session that ends leaves the set
    members &= ~(1U << i);
    free_slot(i);
}

/*** Endings ***/

// Sessions that ended since the console last looked, each as the line that
// says so: "session 0 (r1 core) ended". Taken with the labels show listed,
// before the slot is freed; the console prints them.
static char endings[ENDINGS_BUF];
static int endings_len;
static bool current_ended;

void ending_said(int i)
{
    if (i >= 0 && i < SLOT_COUNT)
        killed[i] = true;
}

// Notes the end of slot i, unless a kill said it already.
static void note_ending(int i)
{
    if (killed[i])
        return;
    if (i == curfd)
        current_ended = true;
    int room = static_cast<int>(sizeof endings) - endings_len;
    const char *name = rcmd[i].name;
    int n = snprintf(endings + endings_len, static_cast<size_t>(room),
                     "session %d (%.*s%s%.*s) ended\n", i, KEY_FIELD - 1, rcmd[i].cmd,
                     name[0] != 0 ? " " : "", LABEL_BUF - 1, name);
    if (n > 0 && n < room)
        endings_len += n; // a line that does not fit is left out whole
}

int take_endings(char *out, int size)
{
    int n = endings_len < size ? endings_len : size;
    memcpy(out, endings, static_cast<size_t>(n));
    endings_len = 0;
    return n;
}

bool endings_pending()
{
    return endings_len > 0;
}

bool take_current_ended()
{
    bool e = current_ended;
    current_ended = false;
    return e;
}

void childdie()
{
    for (int i = 0; i < SLOT_COUNT; i++) {
        if (pid[i] <= 0) {
            release_slot(i);
            continue;
        }
        if (!child_ended(i))
            continue;
        if (i == curfd && fd[i] >= 0) {
            // What the session wrote before it ended is shown before the
            // slot goes, as far as the screen can still queue it.
            reader[i].may_read = true;
            while (drain_master({fd[i], i}, true) >= DRAIN_LIMIT && !got_stop) {
            }
            record_rest(i); // what the screen had no room for
        } else {
            read_rest(i);
        }
        if (i == curfd)
            view_leave();
        record_stop(i, nullptr, 0); // with the session's last words
        note_ending(i);
        release_slot(i);
        if (i == curfd) {
            bReady = 1;
            keys_to_current();
        }
    }
}

/*** Waiting on sessions ***/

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

// Puts slot i in the set the hidden sessions are waited on in, or takes it
// out; false when it cannot be waited on there.
static bool watch_hidden(int i, bool on)
{
    if (reader[i].in_epoll == on)
        return true;
    open_hidden_set();
    if (hidden_epoll < 0)
        return false;
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<unsigned>(i);
    if (epoll_ctl(hidden_epoll, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, fd[i], &ev) != 0 && on)
        return false;
    reader[i].in_epoll = on;
    return true;
}

// The next thing slot i waits for, in milliseconds from now, or -1.
static long slot_wait_ms(int i, long now)
{
    bool holds_keys = to_all ? ((targets >> i) & 1U) != 0 : i == curfd;
    long wait = send_wait_ms(i, now, holds_keys);
    // Kept output to show, and the screen has room for it.
    if (view_replaying(i) && screen_room() > 0)
        wait = 0;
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
        bool hidden = i != curfd && !reader[i].hung;
        bool watched = hidden && watch_hidden(i, true);
        if (!hidden)
            watch_hidden(i, false);
        any_watched = any_watched || watched;
        short events = 0;
        // The current session is read only while the screen has room for
        // its output, after what was kept of it.
        bool shown_waits = i == curfd && (screen_room() <= 0 || view_replaying(i));
        if (!reader[i].hung && !watched && !shown_waits)
            events |= POLLIN;
        if (send_wants_pollout(i))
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
        if (i < SLOT_COUNT && fd[i] >= 0 && reader[i].in_epoll)
            reader[i].hidden_ready = hidden_pending = true;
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
                reader[i].may_read = true;
            else
                reader[i].hidden_ready = hidden_pending = true;
        }
        if (pfds[k].events & POLLOUT)
            send_polled(&pfds[k], i);
    }
}
