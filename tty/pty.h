// The pseudo-terminal spawner: opens a master and its slave over the
// multiplexer device and starts a child with the slave as its terminal.
#pragma once

#include <sys/ioctl.h>
#include <sys/types.h>
#include <termios.h>

// Result codes of the pseudo-terminal functions.
constexpr int PTY_OPEN_FAILED = -1;
constexpr int PTY_GRANT_FAILED = -2;
constexpr int PTY_UNLOCK_FAILED = -3;
constexpr int PTY_NAME_FAILED = -4;
constexpr int PTY_SLAVE_FAILED = -5;
constexpr int PTS_NAME_BUF = 20;

// The multiplexer device; a variable only so that a test can make it missing.
extern const char *ptmx_path;

// Opens a new master; the slave's name goes to pts_name (PTS_NAME_BUF bytes).
int ptym_open(char *pts_name);
// Opens the slave of fdm; on failure closes fdm.
int ptys_open(int fdm, const char *pts_name);
// Makes a pseudo-terminal and a child on it. Parent: the child's pid (master in
// *ptrfdm) or -1. Child: 0, with the slave on descriptors 0, 1 and 2. The
// parent returns only once the child has run its program or ended.
pid_t pty_fork(int *ptrfdm, char *slave_name, const struct termios *slave_termios,
               const struct winsize *slave_winsize);
