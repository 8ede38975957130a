// Sessions: starts them on a pseudo-terminal, pumps keys in and output out,
// and frees the slot of a session that has ended.
#include "tty/session.h"

#include "tty/hold.h"
#include "tty/modes.h"
#include "tty/pace.h"
#include "tty/pty.h"
#include "tty/pump.h"
#include "tty/screen.h"
#include "tty/state.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

/*** Per-slot bookkeeping of the pump ***/

PUMP pump[SLOT_COUNT];
static bool batching;
static bool bell_rung;

int slot_of(int mfd)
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
    u->replaying = false;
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
    if (slot >= 0 && slot < SLOT_COUNT) {
        pump[slot].may_read = true;
        pump[slot].replaying = false;
    }
}

void slot_replay(int slot)
{
    if (slot >= 0 && slot < SLOT_COUNT)
        pump[slot].replaying = true;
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
void flush_slot(int i)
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
bool holds_keys(int i)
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

char read_buf[READ_BUF_SIZE];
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
void note_output(int i, const char *buf, int n)
{
    if (i < 0 || pump[i].pace.pieces == 0)
        return;
    long now = now_ms();
    if (pace_heard(&pump[i].pace, now, buf, n))
        pump[i].progress_ms = now;
}

// n bytes read from the current session (slot i, or -1 for a master that
// is no slot's) go to the screen, and the modes and pacing learn from them.
static void show_read(int i, int n)
{
    bool cut = false;
    if (i >= 0) {
        modes_feed(&pump[i].modes, read_buf, n);
        cut = !esc_ground(&pump[i].modes.scan);
    }
    show_output(curfd, read_buf, n, cut);
    if (i >= 0)
        screen_shown(&pump[i].modes);
    note_output(i, read_buf, n);
}

// Shows what the current session has produced, as far as the screen takes
// it; the last chunk's last line is kept. ending: the session has ended, and
// what it wrote last may use the screen's room for twik's own texts too.
static int drain(int mfd, bool ending = false)
{
    int i = slot_of(mfd);
    if (i >= 0 && pump[i].replaying && !replay_held(i, ending))
        return 0; // its kept output goes first
    if (i >= 0 && !pump[i].may_read)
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
            show_read(i, static_cast<int>(len));
            tlen += static_cast<int>(len);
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
