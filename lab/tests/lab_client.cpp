/*
 * Starts the program under test with its stdout and stderr on pipes, and talks to it over loopback
 * TCP without waiting past a deadline. Each timed call turns its timeout into one absolute
 * deadline, polls for the time left, and appends what it reads to a string the caller keeps, so
 * later searches can look back over it. A LabProcess carries the pid and both pipe ends from start
 * to stop; a pid of -1 means there is nothing to signal or reap.
 */
#include "lab_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace labtest
{

// Monotonic time, so a change of the system clock cannot stretch or cut a deadline.
long now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

namespace
{

// Clamped at 0 because poll takes a negative timeout as "wait forever"; with 0 it still reports
// what is ready now.
int remaining(long deadline)
{
    const long left = deadline - now_ms();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for events on fd until the deadline; false on timeout.
bool wait_for(int fd, short events, long deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        // The time left is worked out again after each EINTR, so signals cannot prolong the wait.
        // A hangup or error also gives n > 0, and the caller's next read or send finds out which.
        const int n = poll(&p, 1, remaining(deadline));
        if (n > 0)
            return true;
        if (n == 0 || errno != EINTR)
            return false;
    }
}

pid_t spawn(const std::vector<std::string> &args, int out_fd, int err_fd)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The pipe ends are close-on-exec but their dup2 copies are not, so the child keeps just
    // descriptors 1 and 2 of them.
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Starts the program once; true when it reported that it is listening.
bool try_start(LabProcess &lab, const std::vector<std::string> &args)
{
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return false;
    lab.pid = spawn(args, out[1], err[1]);
    // The parent must drop its write ends, or the read ends would never reach EOF after the child
    // exits.
    close(out[1]);
    close(err[1]);
    lab.out_fd = out[0];
    lab.err_fd = err[0];
    if (lab.pid < 0)
        return false;
    // False also when the program exits first, since that ends its stdout. The pid stays set, so
    // the caller still has to reap it.
    return read_until(lab.out_fd, lab.output, "listening");
}

} // namespace

// A timeout returns -1 with the pid and pipes left in place, which is how stop_lab knows that it
// must still kill the program.
int wait_exit(LabProcess &lab)
{
    if (lab.pid < 0)
        return -1;
    // The program's stdout reaches EOF when it exits; only then reap it.
    if (!read_until_eof(lab.out_fd, lab.output))
        return -1;
    int status = 0;
    if (waitpid(lab.pid, &status, 0) != lab.pid)
        return -1;
    read_until_eof(lab.err_fd, lab.errors);
    lab.pid = -1;
    close(lab.out_fd);
    close(lab.err_fd);
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // A program killed by SIGKILL (9) gives 137.
    return 128 + WTERMSIG(status);
}

int stop_lab(LabProcess &lab, int sig)
{
    if (lab.pid < 0)
        return -1;
    kill(lab.pid, sig);
    const int status = wait_exit(lab);
    if (status == -1 && lab.pid > 0) {
        kill(lab.pid, SIGKILL);
        waitpid(lab.pid, nullptr, 0);
        lab.pid = -1;
        close(lab.out_fd);
        close(lab.err_fd);
    }
    return status;
}

bool start_lab(LabProcess &lab, const std::vector<std::string> &args, int base_port)
{
    std::vector<std::string> argv = {TWIK_LAB_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    if (base_port < 0)
        return try_start(lab, argv);
    if (base_port > 0) {
        argv.push_back("--base-port=" + std::to_string(base_port));
        lab.base_port = base_port;
        return try_start(lab, argv);
    }
    // Ten ports per base in 23000..28999, spread by pid so that test processes
    // running side by side rarely meet; a clash makes the program exit 1.
    argv.push_back("");
    for (int attempt = 0; attempt < 20; ++attempt) {
        // With pid 1234 the first try is 23000 + 34 * 10 = 23340 and the second 23000 + 131 * 10 =
        // 24310. 97 and 600 share no factor, so the 20 tries all differ.
        lab.base_port = 23000 + static_cast<int>((getpid() + attempt * 97) % 600) * 10;
        argv.back() = "--base-port=" + std::to_string(lab.base_port);
        if (try_start(lab, argv))
            return true;
        stop_lab(lab, SIGKILL);
    }
    return false;
}

int connect_loopback(int family, int port, int rcvbuf)
{
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Set before connect, because the TCP window scale is settled during the handshake.
    if (rcvbuf > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    int rc;
    if (family == AF_INET6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        a.sin6_addr = in6addr_loopback;
        rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    // Non-blocking only from here on, so the connect above has already finished or failed.
    if (rc != 0 || fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

namespace
{

// One read into acc: 1 data, 0 EOF, -1 nothing yet, -2 error.
int read_some(int fd, std::string &acc)
{
    char buf[65536];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
        acc.append(buf, static_cast<std::size_t>(n));
        return 1;
    }
    if (n == 0)
        return 0;
    return errno == EAGAIN || errno == EINTR ? -1 : -2;
}

} // namespace

// Text already in acc counts, so a match may need no read; pass the old size as from to skip it.
// Searching acc rather than the new chunk finds a needle split between reads.
bool read_until(int fd, std::string &acc, std::string_view needle, std::size_t from, int timeout_ms)
{
    const long deadline = now_ms() + timeout_ms;
    while (acc.find(needle, from) == std::string::npos) {
        if (!wait_for(fd, POLLIN, deadline) || read_some(fd, acc) == 0)
            return false;
    }
    return true;
}

bool read_until_eof(int fd, std::string &acc, int timeout_ms)
{
    const long deadline = now_ms() + timeout_ms;
    for (;;) {
        if (!wait_for(fd, POLLIN, deadline))
            return false;
        const int r = read_some(fd, acc);
        if (r == 0)
            return true;
        // A reset counts as closed: TCP peers send one when they close with input still unread.
        if (r == -2)
            return errno == ECONNRESET;
    }
}

std::string read_all(int fd, int timeout_ms)
{
    std::string acc;
    read_until_eof(fd, acc, timeout_ms);
    return acc;
}

bool send_reading(int fd, std::string_view data, std::string &acc, int timeout_ms)
{
    const long deadline = now_ms() + timeout_ms;
    std::size_t sent = 0;
    while (sent < data.size()) {
        pollfd p{fd, POLLIN | POLLOUT, 0};
        if (poll(&p, 1, remaining(deadline)) <= 0)
            return false;
        // EOF is no failure here, as a peer that has ended its output may still take input.
        if ((p.revents & POLLIN) && read_some(fd, acc) < -1)
            return false;
        if (p.revents & POLLOUT) {
            const char *from = data.data() + sent;
            // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
            // would kill the test.
            ssize_t n = send(fd, from, data.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == ENOTSOCK) // a pseudo-terminal
                n = write(fd, from, data.size() - sent);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            sent += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        if (p.revents & (POLLERR | POLLHUP))
            return false;
    }
    return true;
}

bool send_only(int fd, std::string_view data, int timeout_ms)
{
    const long deadline = now_ms() + timeout_ms;
    std::size_t sent = 0;
    while (sent < data.size()) {
        // Once a peer that has stopped reading lets the socket buffers fill, this wait runs into
        // the deadline, so false can mean that the peer pushed back.
        if (!wait_for(fd, POLLOUT, deadline))
            return false;
        const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        sent += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    return true;
}

} // namespace labtest
