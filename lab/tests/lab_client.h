// Helpers for tests that run the twik-lab program: start it on free ports,
// talk to it over TCP with deadlines, stop it.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace labtest
{

// Generous: the tests must pass on a slow, loaded machine (and under sanitizers).
constexpr int DEADLINE_MS = 30000;

struct LabProcess {
    pid_t pid = -1;
    int base_port = 0;
    int out_fd = -1;    // the program's stdout
    int err_fd = -1;    // the program's stderr
    std::string output; // what has been read of stdout so far
    std::string errors; // what has been read of stderr so far
};

// Runs twik-lab with args, waiting for its "listening" line. With base_port 0
// a free base port is picked, with a positive one that port is used (either is
// added to args as --base-port); with -1 args are passed as they are.
bool start_lab(LabProcess &lab, const std::vector<std::string> &args, int base_port = 0);

// Sends sig and returns the exit status (or -1 if it did not exit in time,
// 128+n if killed by signal n).
int stop_lab(LabProcess &lab, int sig);

// Waits for the program to exit on its own (collecting the rest of its stdout
// in lab.output and of its stderr in lab.errors); same results as stop_lab.
int wait_exit(LabProcess &lab);

// Reads everything a descriptor has until EOF or the deadline.
std::string read_all(int fd, int timeout_ms = DEADLINE_MS);

// Non-blocking TCP connection to the loopback address of family; -1 on failure.
int connect_loopback(int family, int port, int rcvbuf = 0);

// Reads into acc until it contains needle (searching from `from`); false on
// EOF or deadline.
bool read_until(int fd, std::string &acc, std::string_view needle, std::size_t from = 0,
                int timeout_ms = DEADLINE_MS);

// Reads until the peer closes; false on deadline.
bool read_until_eof(int fd, std::string &acc, int timeout_ms = DEADLINE_MS);

// Sends all of data while also reading whatever arrives into acc, so a peer
// that echoes cannot deadlock us. False on error or deadline.
bool send_reading(int fd, std::string_view data, std::string &acc, int timeout_ms = DEADLINE_MS);

// Sends all of data and reads nothing, as a client that does not read its
// output does. False on error or deadline.
bool send_only(int fd, std::string_view data, int timeout_ms = DEADLINE_MS);

long now_ms();

} // namespace labtest
