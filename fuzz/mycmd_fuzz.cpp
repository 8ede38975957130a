// The built-in commands, run on a session table in many states. Whatever the
// line, mycmd answers 0 or 1, leaves the line as it was, changes no table, keeps
// curfd in 0..9 and bReady in {0, 1}, and does what the line asks for:
//  - a beginning of "?", "help", "show" or "Zorane" (the empty line included)
//    is answered and changes nothing;
//  - a line with a space whose first word begins "kill" is answered; when its
//    second word names a slot (0..9, leading zeros allowed) whose pid is set,
//    that process and no other gets the signal;
//  - a line whose first word is "all" is answered; it may switch to a
//    session that receives (the keys' destination is put back after each run);
//  - a line of digits naming a slot that holds a session switches to it; any
//    other line of digits, and every other line, is not a built-in command.
// A line whose first word is "log" is left out: a record opens the file the
// line names, and the record room's own tests cover those lines.
// So is a line whose first word is "open" in a form that starts sessions
// (telnet to the host it names); one it refuses is answered and changes nothing.
//
// No real process can be hit. A slot's pid is 0, the pid of a child this fuzzer
// made (it only waits for signals and is made again once killed), or a number
// above the kernel's largest pid (positive or negative: no process, no group).
// And every kill() of the console comes through this file's kill(), which sends
// only to the child or to that unused number and fails the run for any other
// target (0 or -1 would reach the fuzzer's process group or every process).
//
// Input: curfd, bReady, then one byte per slot:
//   bit 0     fd: -1, or a descriptor of /dev/null
//   bits 1-2  pid: 0, the child, the child, a number no process has
//   bit 3     the stale pid is negative
//   bit 4     labels (rcmd) from the next two fields
//   bit 5     cmd_last_line from the next field
// then zero-separated fields: the command line first (cut to 1023 characters),
// then the slots' texts in slot order.
#include "fuzz_check.h"
#include "tty/console.h"
#include "tty/open.h"
#include "tty/pump.h"
#include "tty/state.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

int null_fd = -1;
pid_t sleeper = -1;
// Above PID_MAX_LIMIT (4194304): no process and no process group has this number.
constexpr pid_t STALE_PID = 0x7ffffff0;

// The console's kill() calls during one mycmd.
int kills = 0;
int group_kills = 0;
pid_t killed_pid = 0;
int killed_with = 0;

void start_sleeper()
{
    pid_t parent = getpid();
    pid_t p = fork();
    if (p == 0) {
        // Ends with the fuzzer, however the fuzzer ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(0);
        for (;;)
            pause();
    }
    FUZZ_CHECK(p > 0);
    sleeper = p;
}

// True when the sleeper has been sent any signal: it has ended, or a signal is
// pending for it. A SIGKILL is pending from the moment kill() returns.
bool sleeper_signalled()
{
    int status = 0;
    if (waitpid(sleeper, &status, WNOHANG) == sleeper) {
        sleeper = -1;
        return true;
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(sleeper));
    FILE *f = fopen(path, "r");
    FUZZ_CHECK(f != nullptr);
    char line[256];
    bool hit = false;
    while (fgets(line, sizeof line, f) != nullptr) {
        unsigned long long mask = 0;
        char state = 0;
        if (sscanf(line, "State: %c", &state) == 1 && (state == 'Z' || state == 'X'))
            hit = true;
        if ((sscanf(line, "SigPnd: %llx", &mask) == 1 ||
             sscanf(line, "ShdPnd: %llx", &mask) == 1) &&
            mask != 0)
            hit = true;
    }
    fclose(f);
    return hit;
}

// Collects the killed sleeper (its SIGKILL is known to be pending) and makes a
// new one.
void replace_sleeper()
{
    if (sleeper > 0) {
        while (waitpid(sleeper, nullptr, 0) < 0)
            FUZZ_CHECK(errno == EINTR);
    }
    start_sleeper();
}

// Everything mycmd must leave alone.
struct Tables {
    int fd[SLOT_COUNT];
    pid_t pid[SLOT_COUNT];
    RCMD rcmd[SLOT_COUNT];
    char last_line[SLOT_COUNT][TEXT_BUF + 1];
    SCMD cmd[CMD_CAPACITY];
    int cmd_p;
    SCKEY ckey;
    char swkey[2];
    char lf_key[3];
    char prompt[TEXT_BUF];
    char iKey[TEXT_BUF];
    int iKey_p;
    char chr;
};

Tables tables_now()
{
    Tables t;
    memset(&t, 0, sizeof t);
    memcpy(t.fd, fd, sizeof fd);
    memcpy(t.pid, pid, sizeof pid);
    memcpy(t.rcmd, rcmd, sizeof rcmd);
    memcpy(t.last_line, cmd_last_line, sizeof cmd_last_line);
    memcpy(t.cmd, cmd, sizeof cmd);
    t.cmd_p = cmd_p;
    t.ckey = ckey;
    memcpy(t.swkey, swkey, sizeof swkey);
    memcpy(t.lf_key, lf_key, sizeof lf_key);
    memcpy(t.prompt, prompt, sizeof prompt);
    memcpy(t.iKey, iKey, sizeof iKey);
    t.iKey_p = iKey_p;
    t.chr = chr;
    return t;
}

bool begins(std::string_view keyword, std::string_view line)
{
    return keyword.substr(0, line.size()) == line;
}

// The slot a word of digits names, or -1 (not digits, or 10 and above).
int slot_named(const std::string &word)
{
    if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    std::string::size_type nonzero = word.find_first_not_of('0');
    if (nonzero == std::string::npos)
        return 0;
    return word.size() - nonzero == 1 ? word[nonzero] - '0' : -1;
}

} // namespace

// A small quarantine keeps the fuzzer's memory small, and with it the cost of
// each fork of a new sleeper.
extern "C" const char *__asan_default_options()
{
    return "quarantine_size_mb=16";
}

// Takes the place of the C library's kill() for the console's code linked here.
// A session is ended with its process group (-pid), then itself (pid). The
// sleeper leads no group, so the group kill reaches nobody.
extern "C" int kill(pid_t target, int sig) noexcept
{
    pid_t p = target < 0 ? -target : target;
    FUZZ_CHECK(p == sleeper || p == STALE_PID);
    FUZZ_CHECK(sig == SIGKILL);
    if (target < 0) {
        group_kills++;
    } else {
        kills++;
        killed_pid = target;
        killed_with = sig;
    }
    return static_cast<int>(syscall(SYS_kill, target, sig));
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    FUZZ_CHECK(null_fd > 2);
    // What the commands print is of no interest here.
    FUZZ_CHECK(dup2(null_fd, STDOUT_FILENO) == STDOUT_FILENO);
    start_sleeper();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    constexpr size_t HEADER = 2 + SLOT_COUNT;
    uint8_t head[HEADER] = {};
    memcpy(head, data, size < HEADER ? size : HEADER);
    Fields fields(reinterpret_cast<const char *>(data) + (size < HEADER ? size : HEADER),
                  size < HEADER ? 0 : size - HEADER);

    reset_state();
    curfd = head[0] % SLOT_COUNT;
    bReady = head[1] & 1;
    std::string line = fields.next();
    if (line.size() >= TEXT_BUF)
        line.resize(TEXT_BUF - 1);
    for (int i = 0; i < SLOT_COUNT; i++) {
        uint8_t b = head[2 + i];
        fd[i] = (b & 1) != 0 ? null_fd : -1;
        switch ((b >> 1) & 3) {
        case 0:
            pid[i] = 0;
            break;
        case 1:
        case 2:
            pid[i] = sleeper;
            break;
        default:
            pid[i] = (b & 8) != 0 ? -STALE_PID : STALE_PID;
            break;
        }
        if ((b & 16) != 0) {
            snprintf(rcmd[i].cmd, sizeof rcmd[i].cmd, "%s", fields.next().c_str());
            snprintf(rcmd[i].name, sizeof rcmd[i].name, "%s", fields.next().c_str());
        }
        if ((b & 32) != 0)
            snprintf(cmd_last_line[i], sizeof cmd_last_line[i], "%s", fields.next().c_str());
    }

    // What the line should do.
    bool answered =
        begins("?", line) || begins("help", line) || begins("show", line) || begins("Zorane", line);
    std::vector<std::string> first_words = reference_words(line);
    std::string first = first_words.empty() ? "" : first_words[0];
    if (!answered && first == "log")
        return 0;
    bool open_line = !answered && first == "open";
    if (open_line) {
        OPEN_LINE o;
        open_parse(line.c_str(), &o);
        if (o.verb == OPEN_ONE || o.verb == OPEN_RANGE)
            return 0;
    }
    bool all_line = !answered && first == "all";
    answered = answered || all_line || open_line;
    bool kill_line = false;
    int target = -1;
    if (!answered && line.find(' ') != std::string::npos) {
        std::vector<std::string> words = reference_words(line);
        kill_line = !words.empty() && begins("kill", words[0]);
        if (kill_line && words.size() > 1)
            target = slot_named(words[1]);
    }
    pid_t kill_pid = kill_line && target >= 0 && pid[target] > 0 ? pid[target] : 0;
    bool expect_kill = kill_pid != 0 && kill_pid == sleeper;
    int switch_to = -1;
    if (!answered && !kill_line) {
        int n = slot_named(line);
        if (n >= 0 && fd[n] >= 0 && pid[n] > 0)
            switch_to = n;
    }
    int want_result = answered || kill_line || switch_to >= 0 ? 1 : 0;

    std::unique_ptr<char[]> text(new char[line.size() + 1]);
    memcpy(text.get(), line.c_str(), line.size() + 1);
    Tables before = tables_now();
    int old_curfd = curfd;
    int old_ready = bReady;

    kills = 0;
    group_kills = 0;
    int r = mycmd(text.get());

    FUZZ_CHECK(r == 0 || r == 1);
    FUZZ_CHECK(r == want_result);
    FUZZ_CHECK(memcmp(text.get(), line.c_str(), line.size() + 1) == 0);
    Tables after = tables_now();
    FUZZ_CHECK(memcmp(&before, &after, sizeof before) == 0);
    FUZZ_CHECK(curfd >= 0 && curfd < SLOT_COUNT);
    FUZZ_CHECK(bReady == 0 || bReady == 1);
    if (all_line) {
        // Keys to a set of sessions: the one shown is one of them.
        FUZZ_CHECK(bReady == old_ready || (bReady == 0 && keys_go_to_all()));
        FUZZ_CHECK(!keys_go_to_all() || (fd[curfd] >= 0 && pid[curfd] > 0));
        keys_to_current();
    } else if (switch_to >= 0) {
        FUZZ_CHECK(curfd == switch_to);
        FUZZ_CHECK(bReady == 0);
    } else {
        FUZZ_CHECK(curfd == old_curfd);
        FUZZ_CHECK(bReady == old_ready);
    }
    if (kill_pid != 0) {
        FUZZ_CHECK(kills == 1);
        FUZZ_CHECK(group_kills == 1);
        FUZZ_CHECK(killed_pid == kill_pid);
        FUZZ_CHECK(killed_with == SIGKILL);
    } else {
        FUZZ_CHECK(kills == 0);
        FUZZ_CHECK(group_kills == 0);
    }
    FUZZ_CHECK(sleeper_signalled() == expect_kill);
    if (expect_kill || sleeper < 0)
        replace_sleeper();
    return 0;
}
