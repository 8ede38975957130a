// Sessions: starts them on a pseudo-terminal, pumps keys in and output out,
// and frees the slot of a session that has ended.
#include "tty/session.h"

#include "tty/pty.h"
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

static char send_queue[SLOT_COUNT][SEND_QUEUE_SIZE];
static int send_len[SLOT_COUNT];
static bool may_read[SLOT_COUNT]; // output may be waiting on the master
static bool hung[SLOT_COUNT];     // the master reported end of file: nothing more will come
static bool batching;
PACE pace[SLOT_COUNT];
static bool blocked[SLOT_COUNT];     // the last write found the terminal full
static int retry_ms[SLOT_COUNT];     // when to try such a write again
static long progress_ms[SLOT_COUNT]; // when the queue last moved (or began to wait)
static char held[SLOT_COUNT][HOLD_SIZE];
static int held_len[SLOT_COUNT];
static bool bell_rung;

static int slot_of(int mfd)
{
    for (int i = 0; i < SLOT_COUNT; i++) {
        if (fd[i] == mfd)
            return i;
    }
    return -1;
}

static void reset_slot_pump(int i)
{
    send_len[i] = 0;
    may_read[i] = true;
    hung[i] = false;
    pace_reset(&pace[i]);
    blocked[i] = false;
    retry_ms[i] = SEND_RETRY_MS;
    held_len[i] = 0;
}

long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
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
        terminal_output(false);
        printf("Run command error. System error.\n");
        fflush(stdout);
        return 0;
    }
    if (p == 0)
        exec_command(buff);
    // The reaper runs only from the main loop, so filling the slot is one step to it.
    fcntl(mfd, F_SETFL, O_NONBLOCK);
    fd[j] = mfd;
    pid[j] = p;
    reset_slot_pump(j);
    snprintf(rcmd[j].cmd, sizeof rcmd[j].cmd, "%s", cmd[e].key);
    snprintf(rcmd[j].name, sizeof rcmd[j].name, "%s", name);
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

static bool output_passes_through;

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
static void flush_slot(int i, bool paced)
{
    int done = 0;
    long now = now_ms();
    while (done < send_len[i]) {
        int n = send_len[i] - done;
        if (paced)
            n = pace_allowance(&pace[i], send_queue[i] + done, n);
        if (n == 0)
            break;
        ssize_t w = write(fd[i], send_queue[i] + done, static_cast<size_t>(n));
        if (w > 0) {
            pace_sent(&pace[i], now, send_queue[i] + done, static_cast<int>(w));
            done += static_cast<int>(w);
            blocked[i] = false;
            retry_ms[i] = SEND_RETRY_MS;
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else if (w < 0 && errno == EAGAIN) {
            if (blocked[i] && done == 0 && retry_ms[i] < SEND_RETRY_MAX_MS)
                retry_ms[i] *= 2; // it takes nothing: look less often
            blocked[i] = true;
            break;
        } else {
            done = send_len[i]; // the session is gone: nobody will read these
            blocked[i] = false;
        }
    }
    if (done > 0)
        progress_ms[i] = now;
    memmove(send_queue[i], send_queue[i] + done, static_cast<size_t>(send_len[i] - done));
    send_len[i] -= done;
}

// Appends to slot i's queue. Never waits: the console reads no keys while the
// queue has too little room, unless the session is stuck; then a key that
// does not fit is refused, and the user hears it.
static void queue_bytes(int i, const char *buff, int size)
{
    if (size > SEND_QUEUE_SIZE - send_len[i]) {
        if (!bell_rung) {
            terminal_output(false);
            write_all(0, "\a", 1);
            bell_rung = true;
        }
        return;
    }
    if (send_len[i] == 0)
        progress_ms[i] = now_ms(); // the wait for the terminal starts now
    memcpy(send_queue[i] + send_len[i], buff, static_cast<size_t>(size));
    send_len[i] += size;
}

void rearm_refusal_bell()
{
    bell_rung = false;
}

bool session_stuck(int i)
{
    // Only a terminal that refuses bytes: a paste that waits for the router's
    // echo is slow, not stuck, and keys typed after it wait their turn.
    if (i < 0 || i >= SLOT_COUNT || send_len[i] == 0 || fd[i] < 0 || !blocked[i])
        return false;
    return now_ms() - progress_ms[i] >= STUCK_MS;
}

static char drain_buf[64 * 1024];
// A session that writes without pause must not keep the keyboard waiting:
// a drain shows at most this much, and the loop comes back for the rest.
constexpr int DRAIN_LIMIT = 256 * 1024;

// Session output on the screen, as the session's terminal made it; the last
// line of the chunk is kept for the slot.
static void show_output(int slot, const char *buf, int n)
{
    terminal_output(true);
    write_all(0, buf, static_cast<size_t>(n));
    // Reads of one chunk at a time would have ended with this chunk.
    int last = ((n - 1) / TEXT_BUF) * TEXT_BUF;
    store_last_line(cmd_last_line[slot], buf + last, n - last);
}

// Output of slot i answers the keys paced into it. Nothing to do, and no
// clock to read, while no piece waits (as while a session floods the screen).
static void note_output(int i, const char *buf, int n)
{
    if (i < 0 || pace[i].pieces == 0)
        return;
    long now = now_ms();
    if (pace_heard(&pace[i], now, buf, n))
        progress_ms[i] = now;
}

// Shows what the current session has produced; the last chunk's last line is kept.
static int drain(int mfd)
{
    int i = slot_of(mfd);
    if (i >= 0 && !may_read[i])
        return 0; // nothing arrived since the master last ran dry
    int tlen = 0;
    // Past the limit more may wait: the next turn goes on, after the keyboard's.
    while (!got_stop && tlen < DRAIN_LIMIT) {
        ssize_t len = read(mfd, drain_buf, sizeof drain_buf);
        if (len > 0) {
            int n = static_cast<int>(len);
            show_output(curfd, drain_buf, n);
            note_output(i, drain_buf, n);
            tlen += n;
            continue;
        }
        if (len < 0 && errno == EINTR)
            continue;
        if (i >= 0) {
            may_read[i] = false;
            // EIO (Linux) or 0: every slave descriptor is closed; waiting on it would spin.
            if (len == 0 || errno != EAGAIN)
                hung[i] = true;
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
            flush_slot(i, true);
    } else if (size > 0) {
        write_all(mfd, buff, static_cast<size_t>(size));
    }
    return drain(mfd);
}

/*** Reaper ***/

static void free_slot(int i)
{
    if (fd[i] >= 0)
        close(fd[i]);
    fd[i] = -1;
    pid[i] = 0;
    rcmd[i].cmd[0] = 0;
    rcmd[i].name[0] = 0;
    reset_slot_pump(i);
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
                // What the session wrote before it ended is shown before the slot goes.
                may_read[i] = true;
                while (drain(fd[i]) >= DRAIN_LIMIT && !got_stop) {
                }
            }
            free_slot(i);
            if (i == curfd)
                bReady = 1;
        } else {
            if (fd[i] >= 0)
                close(fd[i]);
            fd[i] = -1;
            rcmd[i].cmd[0] = 0;
            rcmd[i].name[0] = 0;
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
    return SEND_QUEUE_SIZE - send_len[slot];
}

// Keys paced into a session that is not shown are answered by its output:
// it is read into the slot's hold while there is room.
static bool reads_into_hold(int i)
{
    if (i == curfd || fd[i] < 0 || hung[i] || held_len[i] >= HOLD_SIZE)
        return false;
    return pace_waiting(&pace[i]);
}

static void read_into_hold(int i)
{
    while (held_len[i] < HOLD_SIZE) {
        ssize_t len =
            read(fd[i], held[i] + held_len[i], static_cast<size_t>(HOLD_SIZE - held_len[i]));
        if (len > 0) {
            int n = static_cast<int>(len);
            note_output(i, held[i] + held_len[i], n);
            held_len[i] += n;
            continue;
        }
        if (len < 0 && errno == EINTR)
            continue;
        if (len == 0 || errno != EAGAIN)
            hung[i] = true;
        return;
    }
}

void show_held(int slot)
{
    if (slot < 0 || slot >= SLOT_COUNT || held_len[slot] == 0)
        return;
    show_output(slot, held[slot], held_len[slot]);
    held_len[slot] = 0;
}

// A session's pacing waits only while its answer can be seen: not while its
// output is held and the hold is full.
static bool pace_can_expire(int i)
{
    return i == curfd || held_len[i] < HOLD_SIZE;
}

static void flush_all(bool paced)
{
    long now = now_ms();
    for (int i = 0; i < SLOT_COUNT; i++) {
        if (fd[i] < 0) {
            send_len[i] = 0;
            continue;
        }
        if (paced && pace_can_expire(i))
            pace_expire(&pace[i], now);
        if (send_len[i] > 0)
            flush_slot(i, paced);
    }
}

void flush_queues()
{
    flush_all(true);
}

void flush_queues_unpaced()
{
    flush_all(false);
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
    long deadline = pace_deadline(&pace[i]);
    if (deadline >= 0 && pace_can_expire(i))
        sooner(deadline - now);
    if (send_len[i] > 0 && blocked[i])
        sooner(retry_ms[i]);
    if (i == curfd && send_len[i] > 0 && blocked[i] && !session_stuck(i))
        sooner(progress_ms[i] + STUCK_MS - now);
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
    for (int i = 0; i < SLOT_COUNT && n < max; i++) {
        if (fd[i] < 0)
            continue;
        short events = 0;
        if ((i == curfd && !hung[i]) || reads_into_hold(i))
            events |= POLLIN;
        // Only when a write is due: a master that takes bytes is always
        // writable, and a paced queue must not wake the loop for it.
        if (send_len[i] > 0 && blocked[i] &&
            pace_allowance(&pace[i], send_queue[i], send_len[i]) > 0)
            events |= POLLOUT;
        if (events != 0)
            pfds[n++] = {fd[i], events, 0};
    }
    return n;
}

void session_polled(const struct pollfd *pfds, int n)
{
    for (int k = 0; k < n; k++) {
        int i = slot_of(pfds[k].fd);
        if (i < 0 || pfds[k].revents == 0)
            continue;
        if ((pfds[k].events & POLLIN) && (pfds[k].revents & (POLLIN | POLLHUP | POLLERR))) {
            if (i == curfd)
                may_read[i] = true;
            else
                read_into_hold(i);
        }
        if (pfds[k].events & POLLOUT) {
            flush_slot(i, true);
            if ((pfds[k].revents & (POLLHUP | POLLERR)) && !(pfds[k].revents & POLLOUT))
                send_len[i] = 0; // nobody reads this terminal any more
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
