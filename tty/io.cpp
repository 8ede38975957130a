// Two system helpers every room shares: the monotonic clock, and a write that
// takes all its bytes.
#include "tty/io.h"

#include "tty/state.h"

#include <cerrno>
#include <ctime>
#include <poll.h>
#include <unistd.h>

long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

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
