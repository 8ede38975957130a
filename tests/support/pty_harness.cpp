/*
 * Runs programs under test on a pseudo-terminal, or on plain pipes and files, and reports what
 * they wrote, how they ended and what they left behind. PtyProcess::start forks onto the slave
 * side; afterwards expect, expect_next, send and wait_exit pull bytes through read_some into
 * append, which fills raw_ and text_, while cursor_ marks how far text_ has been matched.
 * Whichever of exited and kill_all reaps the program stores its wait status in status_. The pids
 * of running programs sit in one process-wide set, so that the cleanup of one harness spares the
 * others. Process facts are parsed from /proc.
 */
#include "pty_harness.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <pty.h>
#include <set>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pty_harness
{

namespace
{

// Pids of the programs that live PtyProcess objects of this test process run.
std::set<pid_t> &live_programs()
{
    // One set for the whole process, built on first use. It has no lock, so harnesses must be
    // started, polled and destroyed from one thread at a time.
    static std::set<pid_t> pids;
    return pids;
}

long remaining_ms(Clock::time_point deadline)
{
    // The cast cuts off fractions, so 0.9 ms left counts as 0. A passed deadline also gives 0,
    // because poll() takes a negative timeout as "wait forever".
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? left : 0;
}

void pause_ms(int ms)
{
    // poll() without descriptors just sleeps. A signal can end it early, which is harmless to
    // callers that loop on a deadline.
    poll(nullptr, 0, ms);
}

// A long text shortened for a failure message: its start and its end.
std::string excerpt(std::string_view bytes)
{
    // Up to 1000 bytes are shown whole. Of 1500 bytes the first 300 and the last 700 appear, with
    // "500 bytes left out" between them. Sizes are counted before escaping.
    constexpr size_t head = 300, tail = 700;
    if (bytes.size() <= head + tail)
        return "\"" + escape(bytes) + "\"";
    return "\"" + escape(bytes.substr(0, head)) + "\" ... (" +
           std::to_string(bytes.size() - head - tail) + " bytes left out) ... \"" +
           escape(bytes.substr(bytes.size() - tail)) + "\"";
}

// Where two texts part, with the bytes around that place from each.
std::string describe_difference(std::string_view expected, std::string_view got)
{
    // Length of the common prefix: "abcd" and "abXd" give 2. When one text is a prefix of the
    // other, this is the length of the shorter one.
    size_t same = 0;
    while (same < got.size() && same < expected.size() && got[same] == expected[same])
        same++;
    // Start 40 bytes before the difference for context: a difference at byte 100 shows bytes 60 to
    // 139. As from is at most same, it lies within both texts and substr cannot throw.
    size_t from = same > 40 ? same - 40 : 0;
    std::ostringstream out;
    out << "first difference at byte " << same << " (expected " << expected.size() << " bytes, got "
        << got.size() << ").\nExpected: " << excerpt(expected) << "\nGot:      " << excerpt(got)
        << "\nAround byte " << same << ", expected: " << excerpt(expected.substr(from, 80))
        << "\n                  got: " << excerpt(got.substr(from, 80));
    return out.str();
}

// Null-terminated pointer array in the form execve wants for argv and envp. The pointers lead into
// store, so they hold while this object lives and store is unchanged; a copy of the object would
// still point into the original. Build it before fork, so that the child need not allocate memory.
struct CStrings {
    std::vector<std::string> store;
    std::vector<char *> ptrs;
    explicit CStrings(const std::vector<std::string> &v) : store(v)
    {
        for (auto &s : store)
            ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    char **get()
    {
        return ptrs.data();
    }
};

// Things a child does before exec: default signal handling, nothing blocked,
// and no descriptor above 2 survives the exec.
void prepare_child_for_exec()
{
    // The signal mask and ignored signals survive an exec, so without this reset the program would
    // inherit whatever the test process had set.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // SIGKILL and SIGSTOP refuse a new disposition; that error is ignored on purpose, as they have
    // the default one anyway.
    for (int sig = 1; sig < NSIG; sig++)
        signal(sig, SIG_DFL);
    // The descriptors are marked, not closed: the child still needs the slave and the error pipe
    // up to the exec. If close_range fails, the loop marks them one by one; fcntl on a number that
    // is not open merely fails.
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int d = 3; d < 65536; d++)
            fcntl(d, F_SETFD, FD_CLOEXEC);
    }
}

// One parsed /proc/PID/stat line. rest[0] is the field right after the parent pid, so field number
// n of the line, counted from 1, is rest[n - 5].
struct StatLine {
    pid_t pid = 0;
    char state = 0;
    pid_t ppid = 0;
    std::vector<std::string> rest; // fields after ppid
};

std::optional<StatLine> read_stat(pid_t pid)
{
    std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold spaces and parentheses, so the
    // last ')' is the one that ends it. In "7 (a) b) S 1" parsing goes on at " S 1". An unreadable
    // file gives an empty text and so nullopt.
    auto close = text.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream in(text.substr(close + 1));
    StatLine s;
    s.pid = pid;
    std::string state;
    if (!(in >> state >> s.ppid))
        return std::nullopt;
    s.state = state.empty() ? 0 : state[0];
    std::string field;
    while (in >> field)
        s.rest.push_back(field);
    return s;
}

// pid -> parent pid of every process in /proc.
std::map<pid_t, pid_t> process_table()
{
    // Not an atomic snapshot: processes may start or end during the scan. One that ends before its
    // stat file is read is left out.
    std::map<pid_t, pid_t> table;
    DIR *dir = opendir("/proc");
    if (dir == nullptr)
        return table;
    while (dirent *e = readdir(dir)) {
        char *end = nullptr;
        long p = strtol(e->d_name, &end, 10);
        // Keep names that are a number from start to end: "self" yields no digits, and "12ab"
        // would stop before its end.
        if (end == e->d_name || *end != 0)
            continue;
        if (auto s = read_stat(static_cast<pid_t>(p)))
            table[s->pid] = s->ppid;
    }
    closedir(dir);
    return table;
}

} // namespace

std::string escape(std::string_view bytes)
{
    std::string out;
    // Unsigned, so that bytes from 0x80 up stay positive; as a negative char, 0xff would be
    // printed as ffffffff.
    for (unsigned char c : bytes) {
        switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        default:
            if (c >= 0x20 && c < 0x7f) {
                out += static_cast<char>(c);
            } else {
                // Room for the four characters of an escape such as \x1b and the terminating null.
                char buf[8];
                snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            }
        }
    }
    return out;
}

bool wait_until(const std::function<bool()> &cond, milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // The condition is tested before the clock, so it runs at least once even with a zero
        // timeout, and once more after the pause in which the deadline passed.
        if (cond())
            return true;
        if (Clock::now() >= deadline)
            return false;
        pause_ms(5);
    }
}

std::vector<std::string> make_env(const std::string &first_path_dir, const std::string &home)
{
    std::vector<std::string> env = {
        "PATH=" + first_path_dir + ":/usr/local/bin:/usr/bin:/bin",
        "HOME=" + home,
        "TERM=xterm",
        "LC_ALL=C",
    };
    // The program gets exactly this list as its environment, so a sanitized build would lose its
    // options if they were not copied over.
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char *v = getenv(name))
            env.push_back(std::string(name) + "=" + v);
    }
    return env;
}

::testing::AssertionResult same_termios(const termios &expected, const termios &actual)
{
    std::ostringstream diff;
    // Adds a line to diff just for values that differ; an empty diff at the end therefore means
    // equal settings.
    auto field = [&](const char *name, unsigned long want, unsigned long got) {
        if (want != got)
            diff << "\n  " << name << ": expected 0x" << std::hex << want << ", got 0x" << got
                 << std::dec;
    };
    field("c_iflag", expected.c_iflag, actual.c_iflag);
    field("c_oflag", expected.c_oflag, actual.c_oflag);
    field("c_cflag", expected.c_cflag, actual.c_cflag);
    field("c_lflag", expected.c_lflag, actual.c_lflag);
    field("c_line", expected.c_line, actual.c_line);
    for (int i = 0; i < NCCS; i++) {
        std::string name = "c_cc[" + std::to_string(i) + "]";
        field(name.c_str(), expected.c_cc[i], actual.c_cc[i]);
    }
    field("input speed", cfgetispeed(&expected), cfgetispeed(&actual));
    field("output speed", cfgetospeed(&expected), cfgetospeed(&actual));
    if (diff.str().empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "terminal settings differ:" << diff.str();
}

std::string describe_status(int status)
{
    // For example, status 256 reads "exited with status 1", and 134 (signal 6 plus the core flag
    // 128) reads "killed by signal 6 (Aborted), core dumped".
    std::ostringstream out;
    if (WIFEXITED(status)) {
        out << "exited with status " << WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        out << "killed by signal " << WTERMSIG(status) << " (" << strsignal(WTERMSIG(status))
            << ")";
        if (WCOREDUMP(status))
            out << ", core dumped";
    } else {
        out << "wait status 0x" << std::hex << status;
    }
    return out.str();
}

::testing::AssertionResult exited_with(std::optional<int> status, int code)
{
    if (!status)
        return ::testing::AssertionFailure() << "the program was still running at the deadline";
    // WEXITSTATUS has a meaning just for a normal exit, so WIFEXITED must be tested first.
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == code)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "expected exit with status " << code << ", but it " << describe_status(*status);
}

::testing::AssertionResult killed_by(std::optional<int> status, int sig)
{
    if (!status)
        return ::testing::AssertionFailure() << "the program was still running at the deadline";
    if (WIFSIGNALED(*status) && WTERMSIG(*status) == sig)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "expected death by signal " << sig << " (" << strsignal(sig) << "), but it "
           << describe_status(*status);
}

// --- PtyProcess ---

PtyProcess::~PtyProcess()
{
    // Kill before closing: with the master closed first, the program would get a hangup and could
    // still react to it.
    kill_all();
    if (master_ >= 0)
        close(master_);
    if (slave_ >= 0)
        close(slave_);
}

void PtyProcess::kill_all()
{
    std::vector<pid_t> below;
    if (pid_ > 0 && !status_) {
        // List the descendants while the program lives. Once it is dead, its children belong to
        // another parent and can no longer be found from pid_.
        below = descendants_of(pid_);
        kill(pid_, SIGKILL);
        for (pid_t d : below)
            kill(d, SIGKILL);
        int st = 0;
        // The blocking wait is short because SIGKILL cannot be caught. It also frees the pid.
        if (waitpid(pid_, &st, 0) == pid_)
            status_ = st;
    }
    // Erasing a pid that exited() has already removed does nothing.
    if (pid_ > 0)
        live_programs().erase(pid_);
    // This process is a subreaper: whatever the program left behind is now
    // ours. Kill and reap it, but leave the programs of other live harnesses.
    wait_until(
        [&] {
            // Every pass looks at the children afresh. A child just killed is often not yet
            // reapable when WNOHANG asks, and left then calls for another pass, for at most two
            // seconds. Any child of the test process that is not a registered program is killed
            // here, including one that a test forked itself.
            bool left = false;
            for (pid_t c : children_of(getpid())) {
                if (live_programs().count(c) != 0)
                    continue;
                for (pid_t d : descendants_of(c))
                    kill(d, SIGKILL);
                kill(c, SIGKILL);
                if (waitpid(c, nullptr, WNOHANG) != c)
                    left = true;
            }
            return !left;
        },
        milliseconds(2000));
}

::testing::AssertionResult PtyProcess::start(const std::vector<std::string> &argv,
                                             unsigned short rows, unsigned short cols,
                                             const std::vector<std::string> &env,
                                             const termios *settings)
{
    // pid_ stays set after the program has ended or could not be executed, so an object runs one
    // program at most.
    if (pid_ > 0)
        return ::testing::AssertionFailure() << "start called twice";
    if (argv.empty())
        return ::testing::AssertionFailure() << "empty argv";

    // Orphans of the program (its children after it ended) come to this
    // process, so a test can see whether the program left any behind.
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    winsize ws{};
    ws.ws_row = rows;
    ws.ws_col = cols;
    int m = -1, s = -1;
    if (openpty(&m, &s, nullptr, settings, &ws) != 0)
        return ::testing::AssertionFailure() << "openpty: " << strerror(errno);
    master_ = m;
    slave_ = s;
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    // read_some reads until EAGAIN, so a blocking master would hang it. The flag belongs to the
    // master's open file description and does not show up in the slave's flags.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    char name[64] = {};
    if (ttyname_r(slave_, name, sizeof name) == 0)
        slave_name_ = name;
    // Settings and flags are recorded before the fork, when the program cannot have touched them
    // yet.
    if (tcgetattr(slave_, &termios_before_) != 0)
        return ::testing::AssertionFailure() << "tcgetattr: " << strerror(errno);
    flags_before_ = fcntl(slave_, F_GETFL);
    // Decided once, from the settings at the start. If the program changes its output flags later,
    // append goes on as before; raw_ keeps the bytes as they came.
    decode_onlcr_ = (termios_before_.c_oflag & OPOST) && (termios_before_.c_oflag & ONLCR);

    CStrings args(argv), envp(env);
    int errpipe[2];
    // Reports a failed exec. A successful exec closes the write end, and the parent reads 0 bytes;
    // otherwise the child writes its errno into the pipe.
    if (pipe2(errpipe, O_CLOEXEC) != 0)
        return ::testing::AssertionFailure() << "pipe2: " << strerror(errno);

    pid_t child = fork();
    if (child < 0) {
        int e = errno;
        close(errpipe[0]);
        close(errpipe[1]);
        return ::testing::AssertionFailure() << "fork: " << strerror(e);
    }
    if (child == 0) {
        prepare_child_for_exec();
        // The order matters: just a session leader without a controlling terminal can acquire one,
        // so setsid comes before TIOCSCTTY.
        setsid();
        ioctl(slave_, TIOCSCTTY, 0);
        // dup2 clears close-on-exec on the copies, so 0, 1 and 2 survive the exec. They share one
        // open file description with slave_, which is why flags_now sees a flag such as O_NONBLOCK
        // that the program sets.
        dup2(slave_, 0);
        dup2(slave_, 1);
        dup2(slave_, 2);
        execve(args.get()[0], args.get(), envp.get());
        int e = errno;
        (void)!write(errpipe[1], &e, sizeof e);
        // _exit, not exit: the child must not flush stdio buffers or run exit handlers copied from
        // the test process.
        _exit(127);
    }
    // While the parent held its own write end, the read below would not see end of file after a
    // successful exec.
    close(errpipe[1]);
    int exec_errno = 0;
    ssize_t n;
    do {
        n = read(errpipe[0], &exec_errno, sizeof exec_errno);
    } while (n < 0 && errno == EINTR);
    close(errpipe[0]);
    pid_ = child;
    live_programs().insert(pid_);
    // A whole int arrived, so the exec failed. The child is on its way out with status 127, and
    // wait_exit reaps it.
    if (n == static_cast<ssize_t>(sizeof exec_errno)) {
        wait_exit();
        return ::testing::AssertionFailure()
               << "cannot run " << argv[0] << ": " << strerror(exec_errno);
    }
    return ::testing::AssertionSuccess();
}

void PtyProcess::append(const char *data, size_t n)
{
    // raw_ gets the bytes unchanged. For text_, "a\r\nb" becomes "a\nb", and "\r\r\n", which the
    // terminal makes of a written "\r\n", becomes "\r\n": the second \r releases the first one,
    // and the \n swallows the second. held_cr_ outlives the call, so a pair split over two reads
    // is still joined.
    raw_.append(data, n);
    for (size_t i = 0; i < n; i++) {
        char c = data[i];
        if (!decode_onlcr_) {
            text_ += c;
            continue;
        }
        if (held_cr_) {
            held_cr_ = false;
            if (c == '\n') {
                text_ += '\n';
                continue;
            }
            text_ += '\r';
        }
        if (c == '\r')
            held_cr_ = true;
        else
            text_ += c;
    }
}

bool PtyProcess::read_some(milliseconds timeout)
{
    // After hangup there is nothing to read. Sleeping for the timeout keeps a caller that loops
    // until a deadline from spinning.
    if (master_ < 0) {
        pause_ms(static_cast<int>(timeout.count()));
        return false;
    }
    pollfd p{master_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(timeout.count()));
    // A timeout or an interrupted poll is not the end of output, hence true; callers check their
    // own deadline.
    if (r <= 0)
        return true;
    char buf[65536];
    for (;;) {
        // Drain everything at hand, not just one buffer; EAGAIN is the normal way out of this
        // loop.
        ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) {
            append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return true;
        // End of output or an error (EIO: no slave side open any more).
        if (p.revents & (POLLHUP | POLLERR))
            pause_ms(static_cast<int>(std::min<long>(timeout.count(), 20)));
        return false;
    }
}

void PtyProcess::collect_now()
{
    read_some(milliseconds(0));
}

void PtyProcess::collect_for(milliseconds window)
{
    auto deadline = Clock::now() + window;
    while (Clock::now() < deadline) {
        if (!read_some(milliseconds(remaining_ms(deadline))))
            break;
    }
}

::testing::AssertionResult PtyProcess::send(std::string_view bytes, milliseconds timeout)
{
    if (master_ < 0)
        return ::testing::AssertionFailure() << "send after hangup";
    auto deadline = Clock::now() + timeout;
    size_t done = 0;
    while (done < bytes.size()) {
        // Wait for both directions. If output were left unread, the program could block in its own
        // write, stop reading its input, and so stall this write too.
        pollfd p{master_, POLLIN | POLLOUT, 0};
        int r = poll(&p, 1, static_cast<int>(remaining_ms(deadline)));
        if (r < 0 && errno != EINTR)
            return ::testing::AssertionFailure() << "poll: " << strerror(errno);
        if (r > 0 && (p.revents & POLLIN))
            collect_now();
        if (r > 0 && (p.revents & POLLOUT)) {
            ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
            // The terminal may take part of the data: after 4000 of 10000 bytes, the next write
            // starts at offset 4000.
            if (n > 0)
                done += static_cast<size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                return ::testing::AssertionFailure() << "write to master: " << strerror(errno);
        }
        // Checked after the attempt, so even a zero timeout gets one try.
        if (done < bytes.size() && Clock::now() >= deadline)
            return ::testing::AssertionFailure()
                   << "the terminal took only " << done << " of " << bytes.size()
                   << " bytes within " << timeout.count() << " ms";
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult PtyProcess::expect(std::string_view text, milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // Search before reading, so text that has already arrived matches without a wait. Each
        // round searches from the cursor again, because a match may straddle two reads. A failure
        // leaves the cursor where it was.
        auto pos = text_.find(text, cursor_);
        if (pos != std::string::npos) {
            cursor_ = pos + text.size();
            return ::testing::AssertionSuccess();
        }
        if (Clock::now() >= deadline)
            break;
        // End of output alone does not stop the wait; with the master still open it goes on to the
        // deadline.
        if (!read_some(milliseconds(remaining_ms(deadline))) && master_ < 0)
            break;
    }
    auto failure = ::testing::AssertionFailure();
    failure << "did not see \"" << escape(text) << "\" within " << timeout.count()
            << " ms.\nOutput after the cursor: "
            << excerpt(std::string_view(text_).substr(cursor_));
    if (exited())
        failure << "\nThe program " << describe_status(*status_) << ".";
    return failure;
}

::testing::AssertionResult PtyProcess::expect_next(std::string_view text, milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    while (text_.size() - cursor_ < text.size() && Clock::now() < deadline) {
        // A difference that is already visible need not wait for the rest.
        size_t have = text_.size() - cursor_;
        // have is smaller than text.size() here, so this compares what has arrived with the same
        // length of text. Wanting "abc" and having "ax" fails at once.
        if (text_.compare(cursor_, have, text.substr(0, have)) != 0)
            break;
        if (!read_some(milliseconds(remaining_ms(deadline))) && master_ < 0)
            break;
    }
    std::string_view got = std::string_view(text_).substr(cursor_);
    if (got.substr(0, text.size()) == text) {
        cursor_ += text.size();
        return ::testing::AssertionSuccess();
    }
    auto failure = ::testing::AssertionFailure();
    // Show at most 2000 bytes of what arrived, or as many as text has if that is more, so that a
    // flood of output does not swamp the message.
    failure << "the output after the cursor is not what was expected: "
            << describe_difference(text, got.substr(0, std::max(text.size(), size_t{2000})));
    if (got.size() < text.size())
        failure << "\n(only " << got.size() << " of " << text.size() << " bytes arrived within "
                << timeout.count() << " ms)";
    if (exited())
        failure << "\nThe program " << describe_status(*status_) << ".";
    return failure;
}

bool PtyProcess::exited()
{
    if (status_)
        return true;
    if (pid_ <= 0)
        return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = st;
        // Once reaped, the number may be given to a new process, so it must leave the set;
        // otherwise kill_all could spare a stranger.
        live_programs().erase(pid_);
        // What the program wrote just before its end may still wait in the terminal. Collecting it
        // here lets output() include it once this returns true.
        collect_now();
        return true;
    }
    return false;
}

std::optional<int> PtyProcess::wait_exit(milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (exited())
            return status_;
        if (Clock::now() >= deadline)
            return std::nullopt;
        // Slices of at most 20 ms: the harness keeps the slave open, so the end of the program
        // does not wake poll, and exited() has to be asked again. Reading also keeps the program
        // from blocking on a full terminal.
        read_some(milliseconds(std::min<long>(remaining_ms(deadline), 20)));
    }
}

void PtyProcess::hangup()
{
    if (master_ >= 0) {
        // Output not yet read is lost when the master closes.
        collect_now();
        close(master_);
        // The value -1 makes send fail and read_some merely pause, and stops the destructor from
        // closing the descriptor twice.
        master_ = -1;
    }
}

termios PtyProcess::termios_now() const
{
    // Zeroed first, so a failing tcgetattr yields an all-zero struct and not random bytes.
    // terminal_restored calls tcgetattr itself in order to report the error.
    termios t{};
    tcgetattr(slave_, &t);
    return t;
}

int PtyProcess::flags_now() const
{
    return fcntl(slave_, F_GETFL);
}

::testing::AssertionResult PtyProcess::terminal_restored() const
{
    termios now{};
    if (tcgetattr(slave_, &now) != 0)
        return ::testing::AssertionFailure() << "tcgetattr on the slave: " << strerror(errno);
    auto same = same_termios(termios_before_, now);
    if (!same)
        return same;
    int flags = flags_now();
    if (flags != flags_before_)
        return ::testing::AssertionFailure()
               << "file status flags of the terminal differ: before 0x" << std::hex << flags_before_
               << ", now 0x" << flags << " (O_NONBLOCK is 0x" << O_NONBLOCK << ")";
    return ::testing::AssertionSuccess();
}

// --- processes ---

std::vector<pid_t> children_of(pid_t pid)
{
    // The table is a map ordered by pid, so the result is sorted without further work.
    std::vector<pid_t> out;
    for (auto [p, parent] : process_table())
        if (parent == pid)
            out.push_back(p);
    return out;
}

std::vector<pid_t> descendants_of(pid_t pid)
{
    // The whole walk uses one snapshot. With parents 11->10 and 12->11, descendants_of(10) finds
    // 11, then 12 through 11; pid itself is not part of the result.
    auto table = process_table();
    std::vector<pid_t> out;
    std::vector<pid_t> todo{pid};
    while (!todo.empty()) {
        pid_t cur = todo.back();
        todo.pop_back();
        for (auto [p, parent] : table) {
            if (parent == cur) {
                out.push_back(p);
                todo.push_back(p);
            }
        }
    }
    // The walk yields pids in tree order, so they need sorting.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<pid_t> zombie_children_of(pid_t pid)
{
    std::vector<pid_t> out;
    for (pid_t c : children_of(pid))
        if (process_state(c) == 'Z')
            out.push_back(c);
    return out;
}

char process_state(pid_t pid)
{
    auto s = read_stat(pid);
    return s ? s->state : 0;
}

int open_fd_count(pid_t pid)
{
    DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr)
        return -1;
    int count = 0;
    // Skips "." and "..". For the calling process itself, the count includes the descriptor that
    // opendir holds.
    while (dirent *e = readdir(dir))
        if (e->d_name[0] != '.')
            count++;
    closedir(dir);
    return count;
}

std::optional<ProcessCost> process_cost(pid_t pid)
{
    auto s = read_stat(pid);
    // After the parent pid: pgrp, session, tty_nr, tpgid, flags, minflt,
    // cminflt, majflt, cmajflt, utime, stime.
    if (!s || s->rest.size() < 11)
        return std::nullopt;
    ProcessCost cost;
    // With pgrp at index 0, utime is rest[9] and stime is rest[10]; their sum is user plus system
    // time.
    cost.cpu_ticks = std::stol(s->rest[9]) + std::stol(s->rest[10]);
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        // rfind with position 0 means "starts with", so the nonvoluntary line does not match the
        // first name. Lines with 12 and 3 add up to 15; if the status file cannot be read, the
        // count stays 0.
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
            line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            cost.context_switches += std::stol(line.substr(line.find(':') + 1));
    }
    return cost;
}

// --- files ---

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::ostringstream out;
    // Streams to end of file and does not ask for the size first, since files in /proc report a
    // size of 0.
    out << in.rdbuf();
    return out.str();
}

::testing::AssertionResult wait_file_content(const std::string &path, std::string_view expected,
                                             milliseconds timeout)
{
    // Lives outside the lambda so that the comparison below uses the last content read. Extra
    // bytes beyond expected fail as well.
    std::string got;
    wait_until(
        [&] {
            got = read_file(path);
            return got.size() >= expected.size();
        },
        timeout);
    if (got == expected)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << path << " holds other bytes than expected: " << describe_difference(expected, got);
}

TempDir::TempDir()
{
    const char *base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/twik-test.XXXXXX";
    // mkdtemp replaces the X's in tmpl itself. On failure path_ stays empty, and the destructor
    // then removes nothing.
    if (mkdtemp(tmpl.data()) != nullptr)
        path_ = tmpl;
}

TempDir::~TempDir()
{
    if (!path_.empty()) {
        std::error_code ec;
        // The overload with an error code does not throw on a failed removal, which matters inside
        // a destructor.
        std::filesystem::remove_all(path_, ec);
    }
}

std::string TempDir::file(const std::string &name) const
{
    return path_ + "/" + name;
}

std::string TempDir::write(const std::string &name, std::string_view content, unsigned mode)
{
    std::string full = file(name);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path(), ec);
    {
        // The inner block closes the stream before the mode is set and the path returned: the
        // content is flushed by then, and Linux refuses to execute a file that is still open for
        // writing.
        std::ofstream out(full, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    // Sets the mode exactly, whatever the umask took away at creation, and also for a file that
    // existed before.
    chmod(full.c_str(), mode);
    return full;
}

std::string TempDir::write_script(const std::string &name, std::string_view body)
{
    return write(name, "#!/bin/sh\n" + std::string(body), 0755);
}

// --- programs without a terminal ---

PlainRun run_without_terminal(const std::vector<std::string> &argv,
                              const std::vector<std::string> &env, StdinKind stdin_kind,
                              const std::optional<std::string> &output_file, milliseconds timeout)
{
    // status stays empty on the early returns below, so a failed setup looks to the caller like a
    // program that did not end in time.
    PlainRun result;
    CStrings args(argv), envp(env);
    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    int in_fd = -1, out_fd = -1;
    if (stdin_kind == StdinKind::Pipe) {
        if (pipe2(in_pipe, O_CLOEXEC) != 0)
            return result;
        in_fd = in_pipe[0];
    } else {
        in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    if (output_file) {
        out_fd = open(output_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    } else {
        if (pipe2(out_pipe, O_CLOEXEC) != 0)
            return result;
        out_fd = out_pipe[1];
    }

    pid_t child = fork();
    if (child == 0) {
        prepare_child_for_exec();
        setsid(); // no controlling terminal at all
        rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        dup2(in_fd, 0);
        dup2(out_fd, 1);
        dup2(out_fd, 2);
        execve(args.get()[0], args.get(), envp.get());
        // There is no error pipe here: a failed exec shows up as exit status 127.
        _exit(127);
    }
    // The write end of the input pipe closes at once: the program sees end of input.
    for (int d : {in_pipe[1], in_fd, out_fd})
        if (d >= 0)
            close(d);
    if (child < 0) {
        if (out_pipe[0] >= 0)
            close(out_pipe[0]);
        return result;
    }

    auto deadline = Clock::now() + timeout;
    // The parent has closed its write end, so read returns 0 once the last writer is gone. A
    // background process that keeps the pipe open holds this loop until the deadline.
    if (out_pipe[0] >= 0) {
        char buf[4096];
        for (;;) {
            pollfd p{out_pipe[0], POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(remaining_ms(deadline))) <= 0)
                break;
            ssize_t n = read(out_pipe[0], buf, sizeof buf);
            if (n <= 0)
                break;
            result.output.append(buf, static_cast<size_t>(n));
        }
        close(out_pipe[0]);
    }
    int st = 0;
    // Uses what is left of the same deadline; even with 0 ms left, waitpid is tried once.
    if (wait_until([&] { return waitpid(child, &st, WNOHANG) == child; },
                   milliseconds(remaining_ms(deadline)))) {
        result.status = st;
    } else {
        // Past the deadline: kill and reap, but leave status empty so that the caller can tell
        // this from a normal end.
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    // Read after the child has been reaped, so what it wrote to the file itself is complete, also
    // when it was killed.
    if (output_file)
        result.output = read_file(*output_file);
    return result;
}

} // namespace pty_harness
