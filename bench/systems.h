// The systems under test: how each is started on the outer terminal with a
// session running a given program, how more sessions are added, and how it is
// told to quit.
#pragma once

#include "bench/bench.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bench
{

// What every launch shares: the session program, a scratch directory, the
// environment handed to the systems.
struct Context {
    std::string helper;           // this program, which also plays the session programs
    std::string base;             // scratch directory of the whole run
    std::string standin_dir;      // holds the telnet stand-in for twik
    std::vector<std::string> env; // environment of every system
    int launches = 0;
};

// One instance of a system on its own outer terminal.
struct Launch {
    Launch() = default;
    Launch(const Launch &) = delete;
    Launch &operator=(const Launch &) = delete;
    ~Launch();
    Outer out;
    std::string dir; // where its session programs announce themselves
    int watch = -1;  // inotify descriptor on dir: wakes waits for files
    int id = 0;
    // What the system's control commands need to find this instance (a
    // socket or session name) and their environment.
    std::string handle;
    std::vector<std::string> env;
    // Session programs that have announced themselves so far.
    size_t ready() const;
    bool wait_ready(size_t n, double seconds);
    bool file_exists(const std::string &name) const;
    // Terminals whose master nobody reads (the no-reader baseline's hidden sessions).
    std::vector<std::unique_ptr<Outer>> unread;
};

class System
{
  public:
    System(std::string name, std::string exe) : name(std::move(name)), exe(std::move(exe)) {}
    virtual ~System() = default;
    const std::string name;
    // The executable whose processes make up the system ("" when none do).
    const std::string exe;
    // Starts the system with one session running prog; true once it runs.
    virtual bool start(Context &ctx, Launch &l, const std::vector<std::string> &prog) = 0;
    // Adds the k-th session (k = 2..10), also running prog, in the background.
    virtual bool add_session(Context &ctx, Launch &l, const std::vector<std::string> &prog,
                             int k) = 0;
    // Puts the keyboard and screen on the first session again.
    virtual bool focus_first(Context &ctx, Launch &l) = 0;
    // Starts the system with n sessions running hidden that are never shown
    // and one running shown that has the keyboard and the screen. By default
    // the shown one starts first, the others are added in the background.
    virtual bool start_hidden(Context &ctx, Launch &l, const std::vector<std::string> &shown,
                              const std::vector<std::string> &hidden, int n);
    // Starts one session per program (progs[k] in the k-th); after each has
    // started, with the keyboard and screen on it, calls ready(k), which may
    // type into it. False when the system cannot, or when ready(k) is false.
    virtual bool start_each(Context &ctx, Launch &l,
                            const std::vector<std::vector<std::string>> &progs,
                            const std::function<bool(int)> &ready);
    // From now on (on) or no longer (!on), what is typed goes to every
    // session of the launch at once. False when the system cannot.
    virtual bool keys_to_all(Context &ctx, Launch &l, bool on);
    // Whether the system has a way to do so at all.
    virtual bool types_to_all() const
    {
        return false;
    }
    // Starts a record of every byte the shown session (of a launch of one
    // session) writes, in file; with file "", only the same steps without the
    // record (a system whose record is set at its prompt goes there and
    // back). False when the system cannot.
    virtual bool record_shown(Context &ctx, Launch &l, const std::string &file);
    // Asks the system to end; true when it will end by itself (the caller then
    // ends whatever is left).
    virtual bool quit(Context &ctx, Launch &l) = 0;
    // False for the bare terminal, which has a single session only.
    virtual bool multi() const
    {
        return true;
    }
    std::string last_error;
};

// Known names: twik, twik-before (a second twik build, twik_before_path),
// tmux, screen, dtach, direct, and "no reader" (the bare terminal whose
// hidden sessions are terminals nobody reads). nullptr for others.
std::unique_ptr<System> make_system(const std::string &name, const std::string &twik_path,
                                    const std::string &twik_before_path = "");

} // namespace bench
