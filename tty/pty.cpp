// The pseudo-terminal spawner: a master over the multiplexer device, its
// slave, and a child that runs with the slave as its controlling terminal.
#include "tty/pty.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

const char *ptmx_path = "/dev/ptmx";

int ptym_open(char *pts_name)
{
    snprintf(pts_name, PTS_NAME_BUF, "%s", ptmx_path);
    // Close-on-exec: no session's program may inherit another session's master.
    int fdm = open(pts_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fdm < 0)
        return PTY_OPEN_FAILED;
    if (grantpt(fdm) < 0) {
        close(fdm);
        return PTY_GRANT_FAILED;
    }
    if (unlockpt(fdm) < 0) {
        close(fdm);
        return PTY_UNLOCK_FAILED;
    }
    char name[64];
    if (ptsname_r(fdm, name, sizeof name) != 0 || strlen(name) >= PTS_NAME_BUF) {
        close(fdm);
        return PTY_NAME_FAILED;
    }
    memcpy(pts_name, name, strlen(name) + 1); // fits: checked above
    return fdm;
}

int ptys_open(int fdm, const char *pts_name)
{
    int fds = open(pts_name, O_RDWR);
    if (fds < 0) {
        close(fdm);
        return PTY_SLAVE_FAILED;
    }
    return fds;
}

// Undoes in the child what the console set up for itself.
static void child_clear_signals(const sigset_t *mask)
{
    const int sigs[] = {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGWINCH, SIGPIPE, SIGQUIT};
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    for (int s : sigs)
        sigaction(s, &sa, nullptr);
    sigprocmask(SIG_SETMASK, mask, nullptr);
}

// The child's half of pty_fork: only async-signal-safe calls until exec.
static void child_take_slave(int fdm, const char *pts_name, const struct termios *slave_termios,
                             const struct winsize *slave_winsize)
{
    setsid(); // a session of its own, so that the slave becomes its controlling terminal
    int fds = ptys_open(fdm, pts_name);
    if (fds < 0)
        _exit(-1);
    close(fdm);
    ioctl(fds, TIOCSCTTY, 0);
    if (slave_termios != nullptr && tcsetattr(fds, TCSANOW, slave_termios) < 0) {
        close(fds);
        _exit(-1);
    }
    if (slave_winsize != nullptr && slave_winsize->ws_row > 0)
        ioctl(fds, TIOCSWINSZ, slave_winsize);
    dup2(fds, 0);
    dup2(fds, 1);
    dup2(fds, 2);
    if (fds > 2)
        close(fds);
    // Whatever else this process holds must not reach the session's program.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
}

// Waits until the child has run its program (the close-on-exec pipe closes)
// or ended, so that the slave is open before anyone reads the master.
static void wait_for_exec(int rd)
{
    char c;
    while (read(rd, &c, 1) < 0 && errno == EINTR) {
    }
    close(rd);
}

pid_t pty_fork(int *ptrfdm, char *slave_name, const struct termios *slave_termios,
               const struct winsize *slave_winsize)
{
    char pts_name[PTS_NAME_BUF];
    int fdm = ptym_open(pts_name);
    if (fdm < 0)
        return -1;
    if (slave_name != nullptr)
        snprintf(slave_name, PTS_NAME_BUF, "%s", pts_name);
    int sync[2];
    if (pipe2(sync, O_CLOEXEC) < 0) {
        close(fdm);
        return -1;
    }
    // No handler may run in the child before it has put its signals back.
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    pid_t p = fork();
    if (p == 0) {
        close(sync[0]);
        child_clear_signals(&old);
        child_take_slave(fdm, pts_name, slave_termios, slave_winsize);
        return 0;
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    close(sync[1]);
    if (p < 0) {
        close(sync[0]);
        close(fdm);
        return -1;
    }
    wait_for_exec(sync[0]);
    *ptrfdm = fdm;
    return p;
}
