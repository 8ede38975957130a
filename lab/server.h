// The console ports: one listening socket per router and address, and the
// poll(2) loop that serves every connection.
#pragma once

#include <string>

namespace lab
{

struct LabOptions {
    int base_port = 2000;
    int count = 10;
    // Every data byte received is appended here; "%r" in the name is replaced
    // by the router name, giving one file per router. Empty: no log.
    std::string log_path;
    // Lossless: a full input buffer stops reading (TCP pushes back) and the
    // router types what arrives at once. Otherwise the console reads eagerly,
    // drops what finds the buffer full, and takes bytes at console_rate
    // bytes a second (0: no limit) with line_time_ms after each line it runs.
    bool lossless = false;
    int console_rate = 3000;
    int line_time_ms = 5;
    // How long "crypto key generate rsa" keeps a router from taking input.
    int keygen_seconds = 20;
    bool enable_password = false; // "enable" asks for a password
    bool ask_cursor = false;      // prompts ask the terminal where its cursor is
    // Console log lines each router writes to each connection: log_rate a
    // second (0: none), or with log_flood as fast as the connection takes
    // them. Like all console output they wait for the client to read.
    int log_rate = 0;
    bool log_flood = false;
};

// Serves until SIGTERM or SIGINT. Returns the process exit status: 0 after a
// signal, 1 when a port or the log file cannot be opened. Each connection's
// totals go to stderr when it closes (or at the signal), one line each:
// "R<n>: bytes received N, bytes dropped D, lines received M, most bytes
// waiting W, most output bytes waiting U, output waited T ms, longest output
// wait L ms, log lines K" (W: the most bytes that waited at once in the
// console's input buffer for the router to take them; U: the most that waited
// unread in its output, in the lab and in the socket's send queue; T and L:
// how long the console's writer waited for the client to take its output, in
// all and at most at once; K: the log lines written).
int run_lab(const LabOptions &options);

} // namespace lab
