// Sessions: starts them on a pseudo-terminal, queues keys into them at the
// pace their echo shows they take them, and frees the slot of a session
// that has ended. Nothing here reads a session's output or writes to the
// user's terminal.
#include "tty/session.h"

#include "tty/hold.h"
#include "tty/io.h"
#include "tty/modes.h"
#include "tty/open.h"
#include "tty/pace.h"
#include "tty/pty.h"
#include "tty/state.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

/*** Each slot's record ***/

// What is kept for one slot. The queue and the hold are large: their pages
// cost memory only once bytes are written into them, so nothing clears them
// as a whole; their lengths say what they hold.
struct SLOT {
    char queue[SEND_QUEUE_SIZE]; // bytes the session's terminal has not taken yet
    int queue_head;              // where they start: the queue moves up only to make room
    int queue_len;
    int earlier; // of these, bytes from before the current batch of keys (at the front)
    PACE pace;
    bool blocked;         // the last write found the terminal full
    int retry_ms;         // when to try such a write again
    long progress_ms;     // when the queue last moved (or began to wait)
    char held[HOLD_SIZE]; // the hold's storage
    HOLD hold;            // output read while the slot was not the current one
    MODES modes;          // the terminal modes the session's output has set
    TITLE title;          // a window title on its way, while name_wanted
};

static SLOT slot[SLOT_COUNT];
static bool batching;
bool name_wanted[SLOT_COUNT];

// Empties slot i's record for a new session: every field but the contents
// of the queue and the hold.
static void reset_slot(int i)
{
    SLOT *u = &slot[i];
    u->queue_head = 0;
    u->queue_len = 0;
    u->earlier = 0;
    pace_reset(&u->pace);
    u->blocked = false;
    u->retry_ms = SEND_RETRY_MS;
    u->progress_ms = 0;
    hold_init(&u->hold, u->held, HOLD_SIZE);
    cmd_last_line[i][0] = 0; // the last line shown again is the session's own
    modes_reset(&u->modes);
    title_reset(&u->title);
}

MODES *slot_modes(int i)
{
    return i >= 0 && i < SLOT_COUNT && fd[i] >= 0 ? &slot[i].modes : nullptr;
}

HOLD *slot_hold(int i)
{
    return i >= 0 && i < SLOT_COUNT && fd[i] >= 0 ? &slot[i].hold : nullptr;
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

// In the child: runs the program arg[0] with arg as its argument list.
[[noreturn]] static void run_program(char **arg)
{
    execvp(arg[0], arg);
    int err = errno;
    syslog(LOG_ERR, "%s: error code is %d\n", arg[0], err);
    syslog(LOG_ERR, "arg: %s\n", arg[1] != nullptr ? arg[1] : "(null)");
    _exit(-1);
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
    run_program(arg);
}

// A new pseudo-terminal, with the user's settings and window size, and a
// child on it: pty_fork's answer.
static pid_t fork_session(int *mfd)
{
    struct winsize slave_winsize = {};
    ioctl(0, TIOCGWINSZ, &slave_winsize);
    char slave_name[PTS_NAME_BUF];
    return pty_fork(mfd, slave_name, &stored_settings, &slave_winsize);
}

// A new session's pseudo-terminal master and its child.
struct CHILD {
    int mfd;
    pid_t pid;
};

// Fills slot j in the parent; the caller writes its labels next. The reaper
// runs only from the main loop, so filling the slot is one step to it.
static void fill_slot(int j, CHILD c)
{
    fcntl(c.mfd, F_SETFL, O_NONBLOCK);
    fd[j] = c.mfd;
    pid[j] = c.pid;
    reset_slot(j);
    name_wanted[j] = false;
}

int start_session(const char *cmdstr)
{
    const char *pcmd = nullptr;
    char name[LABEL_BUF];
    if (!parse_start_line(cmdstr, &pcmd, name))
        return START_DECLINED;
    int e = match_entry(pcmd);
    if (e < 0)
        return START_DECLINED;
    char buff[TEXT_BUF];
    memcpy(buff, cmd[e].cmd, sizeof buff);
    buff[TEXT_BUF - 1] = 0;
    int j = first_free_slot();
    if (j < 0)
        return START_DECLINED;
    int mfd = -1;
    pid_t p = fork_session(&mfd);
    if (p < 0)
        return START_SYSTEM_ERROR;
    if (p == 0)
        exec_command(buff);
    fill_slot(j, {mfd, p});
    snprintf(rcmd[j].cmd, sizeof rcmd[j].cmd, "%s", cmd[e].key);
    snprintf(rcmd[j].name, sizeof rcmd[j].name, "%s", name);
    return j;
}

int start_open(const char *host, int port, const char *name)
{
    int j = first_free_slot();
    if (j < 0)
        return START_DECLINED;
    char program[] = "telnet";
    char host_arg[HOST_MAX + 1];
    char port_arg[8];
    snprintf(host_arg, sizeof host_arg, "%s", host);
    snprintf(port_arg, sizeof port_arg, "%d", port);
    int mfd = -1;
    pid_t p = fork_session(&mfd);
    if (p < 0)
        return START_SYSTEM_ERROR;
    if (p == 0) {
        char *arg[] = {program, host_arg, port_arg, nullptr};
        run_program(arg);
    }
    fill_slot(j, {mfd, p});
    open_column(rcmd[j].cmd, host, port);
    snprintf(rcmd[j].name, sizeof rcmd[j].name, "%s", name);
    name_wanted[j] = name[0] == 0;
    return j;
}

void cancel_title(int i)
{
    if (i >= 0 && i < SLOT_COUNT && name_wanted[i])
        title_reset(&slot[i].title);
}

void take_title(int i, const char *buf, int n)
{
    char name[LABEL_BUF];
    if (i < 0 || i >= SLOT_COUNT || !name_wanted[i] || !title_feed(&slot[i].title, buf, n, name))
        return;
    snprintf(rcmd[i].name, sizeof rcmd[i].name, "%s", name);
    name_wanted[i] = false;
}

/*** Keys into a session ***/

// Writes as much of slot i's queue as pacing allows and its master takes now.
static void flush_slot(int i)
{
    SLOT *u = &slot[i];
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
    u->earlier = u->earlier > done ? u->earlier - done : 0; // the front went first
    u->queue_len -= done;
    u->queue_head = u->queue_len == 0 ? 0 : u->queue_head + done;
}

// Appends to slot i's queue. Never waits: the console reads no keys while the
// queue has too little room, unless the session is stuck; then bytes that do
// not fit are refused.
static bool queue_bytes(int i, const char *buff, int size)
{
    SLOT *u = &slot[i];
    if (size > SEND_QUEUE_SIZE - u->queue_len)
        return false;
    if (u->queue_len == 0)
        u->progress_ms = now_ms(); // the wait for the terminal starts now
    if (u->queue_head + u->queue_len + size > SEND_QUEUE_SIZE) {
        memmove(u->queue, u->queue + u->queue_head, static_cast<size_t>(u->queue_len));
        u->queue_head = 0;
    }
    memcpy(u->queue + u->queue_head + u->queue_len, buff, static_cast<size_t>(size));
    u->queue_len += size;
    return true;
}

bool session_send(int i, const char *buff, int size)
{
    if (i < 0 || i >= SLOT_COUNT || fd[i] < 0)
        return true; // nobody to send to: nothing is refused
    if (!queue_bytes(i, buff, size))
        return false;
    if (!batching)
        flush_slot(i);
    return true;
}

void set_send_batching(bool on)
{
    batching = on;
}

int send_room(int i)
{
    if (i < 0 || i >= SLOT_COUNT)
        return 0;
    // A free slot's queue is empty; its record is not read, so that it costs
    // no memory before the slot is first used.
    if (fd[i] < 0)
        return SEND_QUEUE_SIZE;
    return SEND_QUEUE_SIZE - slot[i].queue_len;
}

void mark_earlier_keys()
{
    for (int i = 0; i < SLOT_COUNT; i++) {
        if (fd[i] >= 0) // a free slot's record stays unwritten
            slot[i].earlier = slot[i].queue_len;
    }
}

int drop_earlier_keys(int i)
{
    if (i < 0 || i >= SLOT_COUNT || fd[i] < 0)
        return 0;
    SLOT *u = &slot[i];
    int n = u->earlier < u->queue_len ? u->earlier : u->queue_len;
    // Pacing knows only bytes written: those still wait for their echo, and
    // the keys left behind go out as it comes.
    u->earlier = 0;
    u->queue_len -= n;
    u->queue_head = u->queue_len == 0 ? 0 : u->queue_head + n;
    return n;
}

void flush_queues()
{
    long now = now_ms();
    for (int i = 0; i < SLOT_COUNT; i++) {
        if (fd[i] < 0)
            continue; // free: its queue counts as empty (see send_room)
        pace_expire(&slot[i].pace, now);
        if (slot[i].queue_len > 0)
            flush_slot(i);
    }
}

// Output of slot i answers the keys paced into it. Nothing to do, and no
// clock to read, while no piece waits (as while a session floods the screen).
void note_output(int i, const char *buf, int n)
{
    if (i < 0 || slot[i].pace.pieces == 0)
        return;
    long now = now_ms();
    if (pace_heard(&slot[i].pace, now, buf, n))
        slot[i].progress_ms = now;
}

// A queue that holds the keyboard: its terminal refuses bytes, or it is
// too full for another batch of keys.
static bool holds_keys(int i)
{
    return slot[i].queue_len > 0 && (slot[i].blocked || send_room(i) < TEXT_BUF);
}

bool session_stuck(int i)
{
    // Whatever the reason (the program stopped reading, or the router stopped
    // echoing a paste), a queue that has not moved for that long lets the
    // keys go on. A paste that only waits for the router's echo while there
    // is room is slow, not stuck: keys typed after it wait their turn.
    if (i < 0 || i >= SLOT_COUNT || fd[i] < 0 || !holds_keys(i))
        return false;
    return now_ms() - slot[i].progress_ms >= STUCK_MS;
}

long send_wait_ms(int i, long now, bool keys_wait)
{
    long wait = -1;
    auto sooner = [&wait](long w) {
        if (w < 0)
            w = 0;
        if (wait < 0 || w < wait)
            wait = w;
    };
    long due = pace_wait(&slot[i].pace, now);
    if (due >= 0)
        sooner(due);
    if (slot[i].queue_len > 0 && slot[i].blocked)
        sooner(slot[i].retry_ms);
    if (keys_wait && holds_keys(i) && !session_stuck(i))
        sooner(slot[i].progress_ms + STUCK_MS - now);
    return wait;
}

bool send_wants_pollout(int i)
{
    // Only when a write is due: a master that takes bytes is always
    // writable, and a paced queue must not wake the loop for it.
    const SLOT *u = &slot[i];
    return u->queue_len > 0 && u->blocked &&
           pace_allowance(&u->pace, u->queue + u->queue_head, u->queue_len) > 0;
}

void send_polled(const struct pollfd *p, int i)
{
    flush_slot(i);
    if ((p->revents & (POLLHUP | POLLERR)) && !(p->revents & POLLOUT))
        slot[i].queue_len = 0; // nobody reads this terminal any more
}

/*** Reaper ***/

bool child_ended(int i)
{
    int status;
    pid_t r = waitpid(pid[i], &status, WNOHANG);
    return r == pid[i] || (r < 0 && errno == ECHILD);
}

void free_slot(int i)
{
    // A slot that holds nothing is left alone, so that the record of a slot
    // never used stays unwritten and costs no memory.
    if (fd[i] < 0 && pid[i] <= 0 && rcmd[i].cmd[0] == 0 && rcmd[i].name[0] == 0)
        return;
    if (fd[i] >= 0)
        close(fd[i]);
    fd[i] = -1;
    if (pid[i] > 0)
        pid[i] = 0;
    rcmd[i].cmd[0] = 0;
    rcmd[i].name[0] = 0;
    name_wanted[i] = false;
    reset_slot(i);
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
