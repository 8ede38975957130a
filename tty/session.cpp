// Sessions: starts them on a pseudo-terminal, pumps keys in and output out,
// and frees the slot of a session that has ended.
#include "tty/session.h"

#include "tty/hold.h"
#include "tty/modes.h"
#include "tty/pace.h"
#include "tty/pty.h"
#include "tty/screen.h"
#include "tty/state.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

/*** Per-slot bookkeeping of the pump ***/

// What the pump keeps for one slot. The queue and the hold are large: their
// pages cost memory only once bytes are written into them, so nothing clears
// them as a whole; their lengths say what they hold.
struct PUMP {
    char queue[SEND_QUEUE_SIZE]; // bytes the session's terminal has not taken yet
    int queue_head;              // where they start: the queue moves up only to make room
    int queue_len;
    bool may_read;     // output may be waiting on the master
    bool hidden_ready; // not the current one, and output is waiting
    bool in_epoll;     // waited on in the set of hidden sessions
    bool hung;         // the master reported end of file: nothing more will come
    PACE pace;
    bool blocked;         // the last write found the terminal full
    int retry_ms;         // when to try such a write again
    long progress_ms;     // when the queue last moved (or began to wait)
    char held[HOLD_SIZE]; // the hold's storage
    HOLD hold;            // output read while the slot was not the current one
    MODES modes;          // the terminal modes the session's output has set
};

static PUMP pump[SLOT_COUNT];
static bool batching;
static bool bell_rung;

static int slot_of(int mfd)
{
    for (int i = 0; i < SLOT_COUNT; i++) {
        if (fd[i] == mfd)
            return i;
    }
    return -1;
}

// Empties slot i's pump record for a new session: every field but the
// contents of the queue and the hold.
static void reset_pump(int i)
{
    PUMP *u = &pump[i];
    u->queue_head = 0;
    u->queue_len = 0;
    u->may_read = true;
    u->hidden_ready = false;
    u->in_epoll = false;
    u->hung = false;
    pace_reset(&u->pace);
    u->blocked = false;
    u->retry_ms = SEND_RETRY_MS;
    u->progress_ms = 0;
    hold_init(&u->hold, u->held, HOLD_SIZE);
    modes_reset(&u->modes);
}

long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

MODES *slot_modes(int slot)
{
    return slot >= 0 && slot < SLOT_COUNT && fd[slot] >= 0 ? &pump[slot].modes : nullptr;
}

HOLD *slot_hold(int slot)
{
    return slot >= 0 && slot < SLOT_COUNT && fd[slot] >= 0 ? &pump[slot].hold : nullptr;
}

void slot_resume(int slot)
{
    if (slot >= 0 && slot < SLOT_COUNT)
        pump[slot].may_read = true;
}

/*** Session launcher ***/

bool parse_start_line(const char *cmdstr, const char **word, char *name)
{
    name[0] = 0;
    if (strchr(cmdstr, ' ') == nullptr) {
        *word = cmdstr;
        return cmdstr[0] != 0;
    }
    const char *w = getkv(cmdstr);
    if (w == nullptr)
        return false;
    const char *label = getkv(nullptr);
    if (label != nullptr)
        snprintf(name, LABEL_BUF, "%s", label); // cut to 127 characters
    *word = w;
    return true;
}

int match_entry(const char *word)
{
    size_t wlen = strlen(word);
    if (wlen == 0)
        return -1;
    for (int i = 0; i < cmd_p && i < CMD_CAPACITY; i++) {
        size_t n = strnlen(cmd[i].key, KEY_FIELD);
        if (wlen < n)
            n = wlen;
        if (strncmp(word, cmd[i].key, n) == 0 && cmd[i].type == 1)
            return i;
    }
    return -1;
}

int first_free_slot()
{
    for (int j = 0; j < SLOT_COUNT; j++) {
        if (slot_is_free(j))
            return j;
    }
    return -1;
}

// In the child: turns the command text into an argument list and runs it.
[[noreturn]] static void exec_command(char *buff)
{
    char *arg[TEXT_BUF];
    int n = 0;
    for (char *w = getkv(buff); w != nullptr && n < TEXT_BUF - 1; w = getkv(nullptr)) {
        char *nl = strchr(w, '\n');
        if (nl != nullptr)
            *nl = 0;
        arg[n++] = w;
    }
    if (n == 0)
        arg[n++] = buff;
    arg[n] = nullptr;
    execvp(arg[0], arg);
    int err = errno;
    syslog(LOG_ERR, "%s: error code is %d\n", arg[0], err);
    syslog(LOG_ERR, "arg: %s\n", arg[1] != nullptr ? arg[1] : "(null)");
    _exit(-1);
}

int runCmd(const char *cmdstr)
{
    const char *pcmd = nullptr;
    char name[LABEL_BUF];
    if (!parse_start_line(cmdstr, &pcmd, name))
        return 0;
    int e = match_entry(pcmd);
    if (e < 0)
        return 0;
    char buff[TEXT_BUF];
    memcpy(buff, cmd[e].cmd, sizeof buff);
    buff[TEXT_BUF - 1] = 0;
    int j = first_free_slot();
    if (j < 0)
        return 0;
    struct winsize slave_winsize = {};
    ioctl(0, TIOCGWINSZ, &slave_winsize);
    char slave_name[PTS_NAME_BUF];
    int mfd = -1;
    pid_t p = pty_fork(&mfd, slave_name, &stored_settings, &slave_winsize);
    if (p < 0) {
        screen_printf("Run command error. System error.\n");
        return 0;
    }
    if (p == 0)
        exec_command(buff);
    // The reaper runs only from the main loop, so filling the slot is one step to it.
    fcntl(mfd, F_SETFL, O_NONBLOCK);
    fd[j] = mfd;
    pid[j] = p;
    reset_pump(j);
    snprintf(rcmd[j].cmd, sizeof rcmd[j].cmd, "%s", cmd[e].key);
    snprintf(rcmd[j].name, sizeof rcmd[j].name, "%s", name);
    leave_screen(); // the terminal is the new session's from here
    curfd = j;
    return 1;
}

/*** Output pump ***/

int write_all(int fd, const void *buf, size_t n)
{
    const char *p = static_cast<const char *>(buf);
    while (n > 0) {
        if (got_stop)
            return -1; // ending: the rest is not worth waiting for
        ssize_t w = write(fd, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else if (w < 0 && errno == EAGAIN) {
            struct pollfd pfd = {fd, POLLOUT, 0};
            poll(&pfd, 1, -1);
        } else {
            return -1;
        }
    }
    return 0;
}

int last_line_start(const char *chunk, int len)
{
    for (int i = len - 1; i >= 1; i--) {
        char next = i + 1 < len ? chunk[i + 1] : '\0';
        if (chunk[i] == '\n' && next != 0)
            return i;
    }
    return 0;
}

void store_last_line(char *dst, const char *chunk, int len)
{
    int n = 0;
    for (int i = last_line_start(chunk, len); i < len && chunk[i] != 0; i++)
        dst[n++] = chunk[i];
    dst[n] = 0;
}

// Writes as much of slot i's queue as pacing allows and its master takes now.
static void flush_slot(int i)
{
    PUMP *u = &pump[i];
    const char *q = u->queue + u->queue_head;
    int done = 0;
    long now = now_ms();
    while (done < u->queue_len) {
        int n = pace_allowance(&u->pace, q + done, u->queue_len - done);
        if (n == 0)
            break;
        ssize_t w = write(fd[i], q + done, static_cast<size_t>(n));
        if (w > 0) {
            pace_sent(&u->pace, now, q + done, static_cast<int>(w));
            done += static_cast<int>(w);
            u->blocked = false;
            u->retry_ms = SEND_RETRY_MS;
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else if (w < 0 && errno == EAGAIN) {
            if (u->blocked && done == 0 && u->retry_ms < SEND_RETRY_MAX_MS)
                u->retry_ms *= 2; // it takes nothing: look less often
            u->blocked = true;
            break;
        } else {
            done = u->queue_len; // the session is gone: nobody will read these
            u->blocked = false;
        }
    }
    if (done > 0)
        u->progress_ms = now;
    u->queue_len -= done;
    u->queue_head = u->queue_len == 0 ? 0 : u->queue_head + done;
}

// Appends to slot i's queue. Never waits: the console reads no keys while the
// queue has too little room, unless the session is stuck; then a key that
// does not fit is refused, and the user hears it.
static void queue_bytes(int i, const char *buff, int size)
{
    PUMP *u = &pump[i];
    if (size > SEND_QUEUE_SIZE - u->queue_len) {
        if (!bell_rung) {
            screen_echo("\a", 1);
            bell_rung = true;
        }
        return;
    }
    if (u->queue_len == 0)
        u->progress_ms = now_ms(); // the wait for the terminal starts now
    if (u->queue_head + u->queue_len + size > SEND_QUEUE_SIZE) {
        memmove(u->queue, u->queue + u->queue_head, static_cast<size_t>(u->queue_len));
        u->queue_head = 0;
    }
    memcpy(u->queue + u->queue_head + u->queue_len, buff, static_cast<size_t>(size));
    u->queue_len += size;
}

void rearm_refusal_bell()
{
    bell_rung = false;
}

// A queue that holds the keyboard: its terminal refuses bytes, or it is
// too full for another batch of keys.
static bool holds_keys(int i)
{
    return pump[i].queue_len > 0 && (pump[i].blocked || send_room(i) < TEXT_BUF);
}

bool session_stuck(int i)
{
    // Whatever the reason (the program stopped reading, or the router stopped
    // echoing a paste), a queue that has not moved for that long lets the
    // keys go on. A paste that only waits for the router's echo while there
    // is room is slow, not stuck: keys typed after it wait their turn.
    if (i < 0 || i >= SLOT_COUNT || fd[i] < 0 || !holds_keys(i))
        return false;
    return now_ms() - pump[i].progress_ms >= STUCK_MS;
}

static char drain_buf[64 * 1024];
// A session that writes without pause must not keep the keyboard waiting:
// a drain shows at most this much, and the loop comes back for the rest.
constexpr int DRAIN_LIMIT = 256 * 1024;

void show_output(int slot, const char *buf, int n, bool in_sequence)
{
    screen_session(buf, n, in_sequence);
    // Reads of one chunk at a time would have ended with this chunk.
    int last = ((n - 1) / TEXT_BUF) * TEXT_BUF;
    store_last_line(cmd_last_line[slot], buf + last, n - last);
}

// Output of slot i answers the keys paced into it. Nothing to do, and no
// clock to read, while no piece waits (as while a session floods the screen).
static void note_output(int i, const char *buf, int n)
{
    if (i < 0 || pump[i].pace.pieces == 0)
        return;
    long now = now_ms();
    if (pace_heard(&pump[i].pace, now, buf, n))
        pump[i].progress_ms = now;
}

// Shows what the current session has produced, as far as the screen takes
// it; the last chunk's last line is kept. ending: the session has ended, and
// what it wrote last may use the screen's room for twik's own texts too.
static int drain(int mfd, bool ending = false)
{
    int i = slot_of(mfd);
    if (i >= 0 && !replay_held(i))
        return 0; // its kept output goes first
    if (i >= 0 && !pump[i].may_read)
        return 0; // nothing arrived since the master last ran dry
    int tlen = 0;
    // Past the limit more may wait: the next turn goes on, after the keyboard's.
    while (!got_stop && tlen < DRAIN_LIMIT) {
        int room = screen_room(ending);
        if (room <= 0)
            return tlen; // the screen's wake-up brings the loop back
        size_t want = room < static_cast<int>(sizeof drain_buf) ? static_cast<size_t>(room)
                                                                : sizeof drain_buf;
        ssize_t len = read(mfd, drain_buf, want);
        if (len > 0) {
            int n = static_cast<int>(len);
            bool cut = false;
            if (i >= 0) {
                modes_feed(&pump[i].modes, drain_buf, n);
                cut = !esc_ground(&pump[i].modes.scan);
            }
            show_output(curfd, drain_buf, n, cut);
            if (i >= 0)
                screen_shown(&pump[i].modes);
            note_output(i, drain_buf, n);
            tlen += n;
            continue;
        }
        if (len < 0 && errno == EINTR)
            continue;
        if (i >= 0) {
            pump[i].may_read = false;
            // EIO (Linux) or 0: every slave descriptor is closed; waiting on it would spin.
            if (len == 0 || errno != EAGAIN)
                pump[i].hung = true;
        }
        return tlen;
    }
    return tlen;
}

int sendkey(int mfd, const char *buff, int size)
{
    if (mfd < 0)
        return -1;
    int i = slot_of(mfd);
    if (size > 0 && i >= 0) {
        queue_bytes(i, buff, size);
        if (!batching)
            flush_slot(i);
    } else if (size > 0) {
        write_all(mfd, buff, static_cast<size_t>(size));
    }
    return drain(mfd);
}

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

// Puts slot i in the set, or takes it out; false when it cannot be waited on
// there.
static bool watch_hidden(int i, bool on)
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

/*** Reaper ***/

// Frees slot i: closes its master, empties its labels and its pump record.
// A child it had has been collected: its pid is no longer the slot's.
static void free_slot(int i)
{
    // A slot that holds nothing is left alone, so that the record of a slot
    // never used stays unwritten and costs no memory.
    if (fd[i] < 0 && pid[i] <= 0 && rcmd[i].cmd[0] == 0 && rcmd[i].name[0] == 0)
        return;
    if (fd[i] >= 0) {
        watch_hidden(i, false);
        close(fd[i]);
    }
    fd[i] = -1;
    if (pid[i] > 0)
        pid[i] = 0;
    rcmd[i].cmd[0] = 0;
    rcmd[i].name[0] = 0;
    reset_pump(i);
}

static bool child_ended(pid_t p)
{
    int status;
    pid_t r = waitpid(p, &status, WNOHANG);
    return r == p || (r < 0 && errno == ECHILD);
}

void childdie()
{
    for (int i = 0; i < SLOT_COUNT; i++) {
        if (pid[i] > 0) {
            if (!child_ended(pid[i]))
                continue;
            if (i == curfd && fd[i] >= 0) {
                // What the session wrote before it ended is shown before the
                // slot goes, as far as the screen can still queue it.
                pump[i].may_read = true;
                while (drain(fd[i], true) >= DRAIN_LIMIT && !got_stop) {
                }
            }
            if (i == curfd)
                leave_screen();
            free_slot(i);
            if (i == curfd)
                bReady = 1;
        } else {
            free_slot(i);
        }
    }
}

/*** Waiting on sessions ***/

void set_send_batching(bool on)
{
    batching = on;
}

int send_room(int slot)
{
    if (slot < 0 || slot >= SLOT_COUNT)
        return 0;
    // A free slot's queue is empty; its record is not read, so that it costs
    // no memory before the slot is first used.
    if (fd[slot] < 0)
        return SEND_QUEUE_SIZE;
    return SEND_QUEUE_SIZE - pump[slot].queue_len;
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
        len = read(fd[i], drain_buf, sizeof drain_buf);
    } while (len < 0 && errno == EINTR);
    if (len <= 0) {
        if (len == 0 || errno != EAGAIN)
            u->hung = true;
        return;
    }
    int n = static_cast<int>(len);
    note_output(i, drain_buf, n);
    MODES before; // the modes where the hold starts, when it starts here
    const MODES *b = &u->modes;
    if (u->hold.len == 0) {
        before = u->modes;
        b = &before;
    }
    modes_feed(&u->modes, drain_buf, n);
    hold_append(&u->hold, b, drain_buf, n);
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

void flush_queues()
{
    long now = now_ms();
    for (int i = 0; i < SLOT_COUNT; i++) {
        if (fd[i] < 0)
            continue; // free: its queue counts as empty (see send_room)
        pace_expire(&pump[i].pace, now);
        if (pump[i].queue_len > 0)
            flush_slot(i);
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

void resize_sessions(const struct winsize *ws)
{
    for (int i = 0; i < SLOT_COUNT; i++) {
        if (fd[i] >= 0)
            ioctl(fd[i], TIOCSWINSZ, ws);
    }
}

void kill_session_group(pid_t p)
{
    // The child leads a session and process group of its own; whatever it
    // started there goes with it. Its pid (so its group) is ours until reaped.
    kill(-p, SIGKILL);
    kill(p, SIGKILL);
}

void kill_all_sessions()
{
    for (int i = 0; i < SLOT_COUNT; i++) {
        if (pid[i] > 0)
            kill_session_group(pid[i]);
        if (fd[i] >= 0)
            close(fd[i]);
    }
    // Collected, so that no child outlives the console and no zombie is left.
    for (int i = 0; i < SLOT_COUNT; i++) {
        if (pid[i] > 0) {
            while (waitpid(pid[i], nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
}
