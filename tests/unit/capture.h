// Captures what the code under test writes to descriptors 0 and 1 (the
// terminal) and to standard output, through a pipe.
#pragma once

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

class TerminalCapture
{
  public:
    TerminalCapture()
    {
        fflush(stdout);
        saved0_ = dup(0);
        saved1_ = dup(1);
        if (pipe2(pipe_, O_CLOEXEC) == 0) {
            fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
            fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
            dup2(pipe_[1], 0);
            dup2(pipe_[1], 1);
        }
    }
    ~TerminalCapture()
    {
        restore();
        close(pipe_[0]);
    }
    // Puts the real descriptors back and returns everything written meanwhile.
    std::string take()
    {
        restore();
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(pipe_[0], buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }

  private:
    void restore()
    {
        if (saved0_ < 0)
            return;
        fflush(stdout);
        dup2(saved0_, 0);
        dup2(saved1_, 1);
        close(saved0_);
        close(saved1_);
        close(pipe_[1]);
        saved0_ = saved1_ = -1;
    }
    int saved0_ = -1;
    int saved1_ = -1;
    int pipe_[2] = {-1, -1};
};
