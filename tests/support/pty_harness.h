// Test support: run a real program on a fresh pseudo-terminal, type into it,
// wait for what it writes, and look at the terminal and the process tree
// afterwards.
//
// Everything that waits does so with poll() and a deadline, never with a
// fixed sleep, so the tests hold on a slow, loaded machine.
#pragma once

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <termios.h>
#include <vector>

namespace pty_harness
{

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Long enough for a sanitized build on a busy machine.
inline constexpr milliseconds kTimeout{10000};

// Bytes as a C string literal body: \n, \r, \t, \\, \" and \xNN for the rest
// of the non-printable bytes. Used in every failure message.
std::string escape(std::string_view bytes);

// Calls cond until it answers true or timeout has passed; short pauses in
// between. True when cond answered true.
bool wait_until(const std::function<bool()> &cond, milliseconds timeout = kTimeout);

// An environment for a program under test: PATH with first_path_dir in front
// of the system directories, HOME, TERM=xterm, LC_ALL=C, and the sanitizer
// option variables of this process, if set.
std::vector<std::string> make_env(const std::string &first_path_dir, const std::string &home);

// Field-by-field comparison of two terminal settings; the failure message
// names every field that differs.
::testing::AssertionResult same_termios(const termios &expected, const termios &actual);

// Describes a wait status ("exited with status 1", "killed by signal 6 (Aborted)").
std::string describe_status(int status);

// Succeeds when status is a normal exit with the given code.
::testing::AssertionResult exited_with(std::optional<int> status, int code);

// Succeeds when status is a death by the given signal.
::testing::AssertionResult killed_by(std::optional<int> status, int sig);

// A program on its own pseudo-terminal. The program is a session leader with
// the slave as its controlling terminal and on descriptors 0, 1 and 2; it
// inherits no other descriptor. The harness keeps the master, to talk to the
// program, and its own copy of the slave descriptor, so that the terminal
// outlives the program: its settings (tcgetattr) and the file status flags of
// the open file description the program used as descriptor 0 (fcntl F_GETFL)
// can be read at any time and compared with those before the start.
//
// Output is collected into a buffer with a cursor: each successful expect
// moves the cursor past what it matched. While the terminal's output flags
// translate line feed into carriage return + line feed (OPOST|ONLCR, the
// default), the buffer holds the text as the program wrote it: each
// carriage return that the terminal put in front of a line feed is removed
// again. A carriage return that is the very last byte received is held back
// until the next byte shows whether it belongs to a line feed.
//
// The destructor kills the program and everything below it and reaps them.
class PtyProcess
{
  public:
    PtyProcess() = default;
    PtyProcess(const PtyProcess &) = delete;
    PtyProcess &operator=(const PtyProcess &) = delete;
    ~PtyProcess();

    // Starts argv[0] (a path; no PATH search) with exactly env as its
    // environment, on a new terminal of rows x cols. With settings, the
    // terminal starts with them instead of the system's defaults.
    ::testing::AssertionResult start(const std::vector<std::string> &argv, unsigned short rows,
                                     unsigned short cols, const std::vector<std::string> &env,
                                     const termios *settings = nullptr);

    pid_t pid() const
    {
        return pid_;
    }

    // Writes all bytes to the master, reading the program's output meanwhile
    // so that neither side can block the other.
    ::testing::AssertionResult send(std::string_view bytes, milliseconds timeout = kTimeout);

    // Waits until text appears anywhere after the cursor; the cursor then
    // moves past it.
    ::testing::AssertionResult expect(std::string_view text, milliseconds timeout = kTimeout);

    // Waits until as many bytes as text has have arrived after the cursor
    // and demands that they are exactly text; the cursor then moves past it.
    // Shows that nothing else was written in between.
    ::testing::AssertionResult expect_next(std::string_view text, milliseconds timeout = kTimeout);

    // Reads whatever output arrives within the given time (the wait ends
    // early only on end of output); used for measurements over a window.
    void collect_for(milliseconds window);

    // Reads what is available now without waiting.
    void collect_now();

    // All output so far (translated as described above), and the part after
    // the cursor.
    const std::string &output() const
    {
        return text_;
    }
    std::string unread() const
    {
        return text_.substr(cursor_);
    }
    // Output bytes exactly as the master delivered them.
    const std::string &raw_output() const
    {
        return raw_;
    }
    // Moves the cursor behind everything that has arrived.
    void skip_unread()
    {
        cursor_ = text_.size();
    }

    // Waits for the program to end, reading its output meanwhile. The raw
    // wait status, or nothing when it is still running at the deadline. May
    // be called again after it has answered: it answers the same status.
    std::optional<int> wait_exit(milliseconds timeout = kTimeout);

    // True when the program has ended (reaps it if so).
    bool exited();

    // Closes the master: the kernel hangs up the terminal. After this the
    // terminal's settings can no longer be read.
    void hangup();

    // The terminal as the program found it when it started.
    const termios &termios_before() const
    {
        return termios_before_;
    }
    int flags_before() const
    {
        return flags_before_;
    }

    // The terminal now, read through the harness's own slave descriptor.
    termios termios_now() const;
    int flags_now() const;

    // Settings and file status flags now are exactly those before the start.
    ::testing::AssertionResult terminal_restored() const;

    // Name of the slave device, such as /dev/pts/3.
    const std::string &slave_name() const
    {
        return slave_name_;
    }

  private:
    // Waits up to timeout for output; false when the master gave end of
    // output or an error.
    bool read_some(milliseconds timeout);
    void append(const char *data, size_t n);
    void kill_all();

    int master_ = -1;
    int slave_ = -1;
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string slave_name_;
    termios termios_before_{};
    int flags_before_ = 0;
    bool decode_onlcr_ = true;
    bool held_cr_ = false;
    std::string raw_;
    std::string text_;
    size_t cursor_ = 0;
};

// --- processes, seen through /proc ---

// Direct children of pid (zombies included), sorted.
std::vector<pid_t> children_of(pid_t pid);

// All processes below pid, at any depth, sorted.
std::vector<pid_t> descendants_of(pid_t pid);

// Children of pid that have ended but have not been reaped.
std::vector<pid_t> zombie_children_of(pid_t pid);

// The state letter of /proc/PID/stat ('R', 'S', 'Z', ...), or 0 when there is
// no such process (a zombie still counts as a process).
char process_state(pid_t pid);

// Number of open descriptors of pid (entries of /proc/PID/fd), or -1.
int open_fd_count(pid_t pid);

// CPU time in clock ticks and context switches (voluntary + involuntary) of
// the process so far.
struct ProcessCost {
    long cpu_ticks = 0;
    long context_switches = 0;
};
std::optional<ProcessCost> process_cost(pid_t pid);

// --- files ---

// Whole content of a file; empty when it cannot be read.
std::string read_file(const std::string &path);

// Waits until the file holds at least as many bytes as expected and then
// demands exactly expected. Give expected a marker at its end that is sent
// last, so that anything unexpected before it shows up as a difference.
::testing::AssertionResult wait_file_content(const std::string &path, std::string_view expected,
                                             milliseconds timeout = kTimeout);

// A fresh directory under $TMPDIR (or /tmp), removed with its content.
class TempDir
{
  public:
    TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir();

    const std::string &path() const
    {
        return path_;
    }
    // path()/name
    std::string file(const std::string &name) const;
    // Writes a file (creating subdirectories) with the given mode; its path.
    std::string write(const std::string &name, std::string_view content, unsigned mode = 0644);
    // Writes an executable /bin/sh script: "#!/bin/sh\n" followed by body.
    std::string write_script(const std::string &name, std::string_view body);

  private:
    std::string path_;
};

// --- programs without a terminal ---

enum class StdinKind { Pipe, DevNull };

struct PlainRun {
    std::string output;        // what arrived on standard output and error
    std::optional<int> status; // nothing when still running at the deadline (then killed)
};

// Runs argv[0] with standard input from a pipe that is closed at once (or
// from /dev/null), standard error joined to standard output, and standard
// output to a pipe or, when output_file is given, to that file (whose content
// is then returned). Core dumps are disabled for the child.
PlainRun run_without_terminal(const std::vector<std::string> &argv,
                              const std::vector<std::string> &env, StdinKind stdin_kind,
                              const std::optional<std::string> &output_file,
                              milliseconds timeout = kTimeout);

} // namespace pty_harness
