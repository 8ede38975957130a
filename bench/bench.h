// twik-bench: drives a console multiplexer from the outside, the way a user's
// terminal would, and measures idle cost, echo latency, output throughput,
// paste speed and memory. This header is shared by the session programs (the
// programs that run inside the multiplexer's sessions) and the driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace bench
{

// ---- Data the session programs produce and the driver checks ----

// Generated output: numbered lines of a fixed length ("00001234:" + payload +
// "\r\n"), followed by an end marker line.
constexpr int LINE_LEN = 64;
constexpr int SEQ_DIGITS = 8;
constexpr int PAYLOAD_LEN = LINE_LEN - SEQ_DIGITS - 1 - 2;
extern const char END_MARKER[]; // the line after the last numbered one
// What a session that sets terminal modes writes first (echo and gen with
// --modes): application cursor keys, application keypad, bracketed paste and
// mouse reporting.
extern const char MODES_ON[];
extern const char PONG_MARKER[]; // a session program's answer to PROBE_KEY

// Keys the session programs react to.
constexpr char PROBE_KEY = 'p'; // answer with PONG_MARKER (generator, counter)
constexpr char START_KEY = 'g'; // start the output (generator)

// Letters and digits: every character the generated data may contain.
char alnum(uint64_t i);
// Writes line seq (LINE_LEN bytes, "\r\n" included) to out.
void make_line(uint32_t seq, char *out);
// Checks a received line without its line end; its number goes to *seq.
bool parse_line(const char *s, size_t n, uint32_t *seq);
// Paste data: numbered lines of printable characters ("00001234" + payload),
// each ended by a CR, PASTE_LINE bytes with the CR.
constexpr int PASTE_LINE = 64;
// Byte pos of the paste data.
char paste_byte(uint64_t pos);
// Checks a received paste line without its CR; its number goes to *seq.
bool parse_paste_line(const char *s, size_t n, uint32_t *seq);

// A router configuration of ROUTER_LINES lines (interfaces, OSPF, static
// routes), about 41 bytes a line; the same every time. Lines have no line end.
constexpr int ROUTER_LINES = 400;
std::vector<std::string> router_config();
// A configuration of the same kind with n lines (the paste typed into ten
// routers at once), the same every time: 48 interfaces, OSPF over them,
// static routes for the rest.
std::vector<std::string> router_config_lines(size_t n);
// The SSH set-up a lab pastes into a new router (hostname, domain name, key
// generation on the third line, SSH version and logins), then interfaces,
// OSPF and static routes: KEYGEN_LINES lines, the same every time.
constexpr int KEYGEN_LINES = 300;
std::vector<std::string> router_ssh_config();

// CLOCK_MONOTONIC in nanoseconds; the same clock in every process.
uint64_t now_ns();
// Milliseconds from now to deadline (a now_ns() time), rounded up, at most 1000.
int remaining_ms(uint64_t deadline);

// What a flooder published when its time was up (flood.<pid> in its --dir).
struct FloodResult {
    uint64_t bytes = 0;      // written
    uint64_t elapsed_ns = 0; // from its start to its end
    uint64_t longest_ns = 0; // the longest one write() took
    uint64_t blocked_ns = 0; // the writes that took over a millisecond, added up
    uint64_t writes = 0;
};
// Reads a flood.<pid> file; false when it is missing or malformed.
bool read_flood_result(const std::string &path, FloodResult *r);

// A logging session's lines: an 8-digit number, a space, letters and digits,
// "\r\n"; LOG_LINE bytes in all.
constexpr int LOG_LINE = 90;
// Writes log line seq (LOG_LINE bytes, "\r\n" included) to out.
void make_log_line(uint32_t seq, char *out);

// What a logger published when its time was up (log.<pid> in its --dir).
struct LogResult {
    uint64_t lines = 0;      // written whole
    uint64_t due = 0;        // due within its time at its rate
    uint64_t longest_ns = 0; // the longest one write() took
    uint64_t elapsed_ns = 0; // from its start to its end
};
// Reads a log.<pid> file; false when it is missing or malformed.
bool read_log_result(const std::string &path, LogResult *r);

// A byte a session program read from its terminal, and when (now_ns()); the
// streaming program notes every one in keys.<pid> in its --dir.
struct KeyArrival {
    unsigned char c = 0;
    uint64_t t = 0;
};
// The bytes noted in a keys.<pid> file so far, in order (a line still being
// written is left out); empty when it cannot be read.
std::vector<KeyArrival> read_key_arrivals(const std::string &path);

// Entry point of the session programs: "echo", "gen", "count", "flood",
// "stream", "log" and "telnet" (announces itself, then becomes the real telnet
// client to a port of 127.0.0.1).
// Returns -1 when argv[1] is none of them.
int program_main(int argc, char **argv);

// ---- The outer terminal: what the user's terminal sees ----

// Removes escape sequences, carriage returns and other control characters from
// a terminal stream; cursor moves to another line become line feeds, so that
// re-rendered screens still read as lines.
class Stripper
{
  public:
    void feed(const char *p, size_t n, std::string &out);

  private:
    enum State { NORMAL, ESC, CSI, OSC, OSC_ESC, STR, STR_ESC, CHARSET };
    State state_ = NORMAL;
};

// Follows where a terminal of cols x rows would have its cursor after a stream
// of output, and answers the stream's requests for the cursor position
// (ESC [ 6 n) as a terminal does: ESC [ row ; col R. Printable bytes move the
// cursor (wrapping at the margin, a UTF-8 character as one column), as do CR,
// LF, BS, TAB and the cursor-moving escape sequences; the last row scrolls.
class Cursor
{
  public:
    Cursor(int cols, int rows) : cols_(cols), rows_(rows) {}
    // Follows p; appends the answers to the requests in it to answers.
    void feed(const char *p, size_t n, std::string &answers);
    int row() const
    {
        return row_;
    }
    int col() const
    {
        return col_;
    }

  private:
    enum State { NORMAL, ESC, CSI, STR, STR_ESC, CHARSET };
    void print_run(size_t k);
    void move_to(long row, long col);
    void csi(char final, std::string &answers);
    int cols_, rows_;
    int row_ = 1, col_ = 1;
    int saved_row_ = 1, saved_col_ = 1;
    bool wrap_ = false; // the last column was written: the next character goes on the next row
    State state_ = NORMAL;
    std::string params_; // of the escape sequence being read
};

// Checks the generated lines as they arrive: which came intact, whether they
// came complete and in order with nothing between them, and the end marker.
class LineCheck
{
  public:
    explicit LineCheck(uint32_t lines);
    void feed(const char *p, size_t n, uint64_t t);
    bool end_seen() const
    {
        return end_seen_;
    }
    uint64_t end_time() const
    {
        return end_time_;
    }
    uint32_t intact() const
    {
        return intact_;
    }
    uint32_t lines() const
    {
        return lines_;
    }
    // Every line once, in order, nothing else between the first and the marker.
    bool exact() const
    {
        return end_seen_ && in_order_ && intact_ == lines_ && junk_ == 0;
    }
    const std::string &first_error() const
    {
        return first_error_;
    }

  private:
    void finish_line(const char *s, size_t n, uint64_t t);
    void note_error(const std::string &what);
    uint32_t lines_;
    std::vector<uint8_t> seen_;
    std::string cur_;
    uint32_t next_ = 0;
    uint32_t intact_ = 0;
    uint64_t junk_ = 0;
    bool started_ = false;
    bool in_order_ = true;
    bool end_seen_ = false;
    uint64_t end_time_ = 0;
    std::string first_error_;
};

// A pseudo-terminal of the given size whose slave runs the system under test.
class Outer
{
  public:
    Outer() = default;
    Outer(const Outer &) = delete;
    Outer &operator=(const Outer &) = delete;
    ~Outer();

    // Opens the pair; the slave gets the kernel's default (cooked) settings.
    // Like a terminal emulator, the master side answers the requests for the
    // cursor position that the output makes.
    bool open(int cols, int rows);
    // Starts argv on the slave as a session leader with it as controlling
    // terminal; env replaces the environment.
    bool spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env);

    // Waits for output (or activity on extra_fd) at most timeout_ms and reads
    // what is there. False once the slave side is gone.
    bool pump(int timeout_ms, int extra_fd = -1);
    // Pumps until pred() holds or seconds have passed.
    bool wait_for(const std::function<bool()> &pred, double seconds, int extra_fd = -1);
    // Pumps until nothing arrived for quiet_ms (or max_s passed).
    void wait_quiet(int quiet_ms, double max_s);
    // Pumps for exactly this long (the idle window).
    void pump_for(double seconds);
    // Types bytes, reading output meanwhile so that neither side can block.
    bool type(const char *p, size_t n, double seconds = 10);
    bool type(const std::string &s)
    {
        return type(s.data(), s.size());
    }
    // Types like type(), but gives up once no byte was taken for stall_seconds;
    // returns how many bytes were taken.
    size_t type_until_stall(const char *p, size_t n, double stall_seconds);

    // Closes the master (the slave side sees a hang-up).
    void close_master();

    int master = -1;
    pid_t child = -1;
    uint64_t raw_bytes = 0; // bytes read from the master so far
    // Reading: bytes per read, and a pause after each read (a slow terminal).
    size_t read_size = 64 * 1024;
    long pause_ns = 0;
    // A terminal on a slow link: reads take at most bytes_per_s on average
    // (a token bucket holding 20 ms of it, at least 1 KiB); 0: no limit.
    void set_rate(double bytes_per_s);
    // A terminal that takes no output at all: nothing is read while set.
    bool stopped = false;
    // Stripped text goes to sink when set, else it is appended to text.
    std::function<void(const char *, size_t, uint64_t)> sink;
    std::string text;
    // Times a prompt or marker was seen, for waits that count occurrences.
    size_t count(const std::string &needle) const;
    // Requests for the cursor position this terminal has answered.
    uint64_t position_answers = 0;

  private:
    bool read_some();
    // The rate limit: the bucket's size, topping it up, and the milliseconds
    // until the next read may go (0: now).
    double burst() const;
    void refill();
    int ms_to_read();
    double rate_ = 0;
    double tokens_ = 0;
    uint64_t filled_at_ = 0;
    // Writes what is left of the answers to the terminal's requests.
    void send_answers();
    // Writes keys once no answer waits before them; -1 with EAGAIN while one does.
    ssize_t write_after_answers(const char *p, size_t n);
    Stripper strip_;
    Cursor cursor_{80, 24};
    std::string answers_; // answers not yet written
    std::string chunk_;
    std::vector<char> buf_;
};

// ---- Processes ----

// Every descendant of this process (it is a child subreaper, so daemons that
// a system forks stay below it).
std::vector<pid_t> descendants();
// The descendants whose executable is exe.
std::vector<pid_t> processes_of(const std::string &exe);
struct CpuTime {
    uint64_t ns = 0;     // time on a CPU
    uint64_t slices = 0; // times scheduled in (about one per wake-up)
};
CpuTime cpu_time(const std::vector<pid_t> &pids);
// Sum of VmHWM over pids, in KiB.
uint64_t peak_rss_kib(const std::vector<pid_t> &pids);
// Collects every ended child; true when pid was among them (or ended before).
bool reap(pid_t pid = -1);
// The list execve takes: pointers into words, then a null one. The words must
// outlive it.
std::vector<char *> exec_list(const std::vector<std::string> &words);
// Runs argv with stdin from /dev/null and output to log; its exit status, or -1.
int run_command(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                const std::string &log, double seconds);
// Ends every remaining descendant (TERM, then KILL) and collects them.
void end_descendants(double seconds);

} // namespace bench
