// Process-tree bookkeeping: the system's processes below the driver, their
// CPU time and peak memory, running commands, ending and collecting processes.
#include "bench/bench.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <set>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench
{

// Finds the processes below this one through Linux's /proc, adds up their CPU time and peak
// memory, and runs, ends and collects them. descendants() takes a fresh snapshot of the parent
// links on each call, and processes_of() and end_descendants() build on it. A process may vanish
// between being listed and being read, so the measuring functions skip what they can't open.
// reap() collects any child and remembers its pid, while run_command() waits for its own child, so
// the two must not run at the same time.
static bool read_file(const std::string &path, std::string *out)
{
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        return false;
    char buf[4096];
    size_t n;
    out->clear();
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out->append(buf, n);
    std::fclose(f);
    return true;
}

static std::vector<pid_t> numeric_entries(const std::string &dir)
{
    std::vector<pid_t> v;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return v;
    while (dirent *e = readdir(d)) {
        char *end;
        long x = std::strtol(e->d_name, &end, 10);
        // Names like "self" or ".." leave end short of the terminating zero and are dropped.
        if (*end == 0 && x > 0)
            v.push_back(static_cast<pid_t>(x));
    }
    closedir(d);
    return v;
}

std::vector<pid_t> descendants()
{
    std::multimap<pid_t, pid_t> kids;
    std::string stat;
    for (pid_t p : numeric_entries("/proc")) {
        if (!read_file("/proc/" + std::to_string(p) + "/stat", &stat))
            continue;
        size_t rp = stat.rfind(')');
        // The command name may itself hold spaces and parentheses, so fields count from the last
        // ')': in "7 (a) b) S 12" the state is at rp + 2 and the parent 12 at rp + 4.
        if (rp == std::string::npos || rp + 4 >= stat.size())
            continue;
        // ") S PPID ..."
        pid_t ppid = static_cast<pid_t>(std::strtol(stat.c_str() + rp + 4, nullptr, 10));
        kids.emplace(ppid, p);
    }
    std::vector<pid_t> out;
    // The walk starts at this process but never lists it. A process whose parent has exited is
    // found only if its new parent is in this tree too.
    std::vector<pid_t> todo = {getpid()};
    while (!todo.empty()) {
        pid_t p = todo.back();
        todo.pop_back();
        auto range = kids.equal_range(p);
        for (auto it = range.first; it != range.second; ++it) {
            out.push_back(it->second);
            todo.push_back(it->second);
        }
    }
    return out;
}

std::vector<pid_t> processes_of(const std::string &exe)
{
    std::vector<pid_t> out;
    if (exe.empty())
        return out;
    for (pid_t p : descendants()) {
        char buf[4096];
        std::string link = "/proc/" + std::to_string(p) + "/exe";
        // readlink() adds no terminating zero, hence the byte kept free for it.
        ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
        if (n <= 0)
            continue;
        buf[n] = 0;
        if (exe == buf)
            out.push_back(p);
    }
    return out;
}

CpuTime cpu_time(const std::vector<pid_t> &pids)
{
    CpuTime c;
    std::string s;
    for (pid_t p : pids) {
        std::string base = "/proc/" + std::to_string(p) + "/task";
        // Only live threads are listed, so the sum can fall between two calls when a thread ends.
        for (pid_t t : numeric_entries(base)) {
            // schedstat: time on CPU (ns), time waiting (ns), timeslices run.
            if (!read_file(base + "/" + std::to_string(t) + "/schedstat", &s))
                continue;
            unsigned long long run = 0, wait = 0, slices = 0;
            if (std::sscanf(s.c_str(), "%llu %llu %llu", &run, &wait, &slices) == 3) {
                c.ns += run;
                c.slices += slices;
            }
        }
    }
    return c;
}

uint64_t peak_rss_kib(const std::vector<pid_t> &pids)
{
    uint64_t sum = 0;
    std::string s;
    for (pid_t p : pids) {
        if (!read_file("/proc/" + std::to_string(p) + "/status", &s))
            continue;
        // A zombie has no such line and adds nothing. The peaks summed may have occurred at
        // different times.
        size_t at = s.find("VmHWM:");
        if (at != std::string::npos)
            sum += std::strtoull(s.c_str() + at + 6, nullptr, 10);
    }
    return sum;
}

static std::set<pid_t> &reaped()
{
    static std::set<pid_t> r;
    return r;
}

bool reap(pid_t pid)
{
    for (;;) {
        int st;
        pid_t r = waitpid(-1, &st, WNOHANG);
        // Zero means children remain but none has ended; -1 usually means there are none.
        if (r <= 0)
            break;
        reaped().insert(r);
    }
    // Pids stay in the set, so this also holds for a child collected by an earlier call.
    return pid > 0 && reaped().count(pid) > 0;
}

static int pidfd_open_(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// The pointers lead into words, which must outlive the list and stay unchanged.
std::vector<char *> exec_list(const std::vector<std::string> &words)
{
    std::vector<char *> list;
    for (const auto &w : words)
        list.push_back(const_cast<char *>(w.c_str()));
    list.push_back(nullptr);
    return list;
}

// Returns the exit status, or -1 if the fork failed, a signal ended the command or time ran out.
// 127 can also mean that exec failed.
int run_command(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                const std::string &log, double seconds)
{
    std::vector<char *> av = exec_list(argv), ev = exec_list(env);
    pid_t p = fork();
    if (p < 0)
        return -1;
    if (p == 0) {
        setsid();
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (in >= 0)
            dup2(in, 0);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        execvpe(av[0], av.data(), ev.data());
        // _exit() leaves the stdio buffers copied from the parent unflushed, so nothing is printed
        // twice.
        _exit(127);
    }
    int pfd = pidfd_open_(p);
    uint64_t deadline = now_ns() + static_cast<uint64_t>(seconds * 1e9);
    int status = -1;
    for (;;) {
        int st;
        pid_t r = waitpid(p, &st, WNOHANG);
        if (r == p) {
            status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            break;
        }
        if (now_ns() >= deadline) {
            kill(p, SIGKILL);
            waitpid(p, &st, 0);
            break;
        }
        if (pfd >= 0) {
            // A pidfd turns readable when the process exits, which ends the wait early; without
            // one the loop checks every 2 ms.
            pollfd x = {pfd, POLLIN, 0};
            poll(&x, 1, remaining_ms(deadline));
        } else {
            timespec ts = {0, 2000000};
            nanosleep(&ts, nullptr);
        }
    }
    if (pfd >= 0)
        close(pfd);
    return status;
}

void end_descendants(double seconds)
{
    uint64_t deadline = now_ns() + static_cast<uint64_t>(seconds * 1e9);
    // Stays fixed while deadline moves on: with seconds = 3, SIGKILL goes out at about 3, 5 and 7
    // s, and the loop gives up at 8 s.
    const uint64_t give_up = deadline + 5000000000ull; // a process stuck in the kernel
    for (pid_t p : descendants())
        kill(p, SIGTERM);
    for (;;) {
        // Collecting first keeps our own dead children out of the next snapshot.
        reap();
        std::vector<pid_t> left;
        for (pid_t p : descendants()) {
            std::string s;
            // A zombie that is not ours to collect yet is as good as gone.
            if (read_file("/proc/" + std::to_string(p) + "/stat", &s)) {
                size_t rp = s.rfind(')');
                if (rp != std::string::npos && rp + 2 < s.size() && s[rp + 2] == 'Z')
                    continue;
            }
            left.push_back(p);
        }
        if (left.empty() || now_ns() >= give_up)
            break;
        if (now_ns() >= deadline) {
            for (pid_t p : left)
                kill(p, SIGKILL);
            deadline = now_ns() + 2000000000ull;
        }
        timespec ts = {0, 5000000};
        nanosleep(&ts, nullptr);
    }
    reap();
}

} // namespace bench
