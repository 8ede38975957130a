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
};

// Serves until SIGTERM or SIGINT. Returns the process exit status: 0 after a
// signal, 1 when a port or the log file cannot be opened.
int run_lab(const LabOptions &options);

} // namespace lab
