// The router lab the router paste runs against: twik-lab started on a free
// port and stopped, its counters read, and the configuration it kept checked
// line by line.
#include "bench/driver.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bench
{

// Ends each line with a bare CR, as the Enter key does, the last one included. check_config() ends
// a line at CR too, so what a router kept can be compared with the same vector.
std::string router_paste_text(const std::vector<std::string> &config)
{
    std::string text;
    for (const auto &line : config)
        text += line + "\r";
    return text;
}

std::vector<std::string> enable_password_lines()
{
    return {"enable", "Lab-Enable-2024", "configure terminal"};
}

// Adds the time the bytes take at the console's rate to the time the router spends on each line.
// With a rate of 960, 9600 bytes in 200 lines of 5 ms take 10 + 1 = 11 s. start_lab() hands the
// lab the same two settings, so the estimate and the lab agree; the rate must not be zero.
double intake_seconds(const Config &cfg, size_t bytes, size_t lines)
{
    return static_cast<double>(bytes) / cfg.console_rate +
           static_cast<double>(lines) * cfg.line_time_ms / 1e3;
}

std::vector<RouterVariant> router_variants(const Config &cfg)
{
    const std::string busy = std::to_string(cfg.keygen_s);
    std::vector<RouterVariant> v = {
        {"router", "router", "router paste", "into a dropping console", router_config(), {}, 0},
        {"router-keygen",
         "keygen",
         "router paste with key generation",
         "into a router busy " + busy + " s generating keys",
         router_ssh_config(),
         {"--keygen-time", busy},
         cfg.keygen_s},
        {"router-ask",
         "ask",
         "router paste, cursor asked",
         "into a console that asks for the cursor position",
         router_config(),
         {"--ask-cursor"},
         0},
    };
    // The extra lines go in front of the config itself, so they are both pasted and expected by
    // whoever checks against it. The lab needs the matching option, hence both change together.
    if (cfg.enable_password) {
        const std::vector<std::string> first = enable_password_lines();
        for (auto &r : v) {
            r.config.insert(r.config.begin(), first.begin(), first.end());
            r.lab_args.push_back("--enable-password");
            r.where += ", enable with a password first";
        }
    }
    return v;
}

bool runs_router(const Config &cfg)
{
    if (cfg.tests.count("all"))
        return true;
    // Asks the variants themselves for their test names, so one added to router_variants() is
    // found here as well.
    for (const auto &v : router_variants(cfg)) {
        if (cfg.tests.count(v.test))
            return true;
    }
    return false;
}

namespace
{

// Whether a listening socket could take port on 127.0.0.1 (as twik-lab's does).
bool port_free(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Without this, connections of an earlier lab still in TIME_WAIT could make a usable port look
    // taken.
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// The length of the answer to a request for the cursor position that starts
// at s[i], 0 when none does: ESC [, at most 16 digits and semicolons, R, all
// that twik-lab's router takes for one.
size_t position_answer(const std::string &s, size_t i)
{
    // i must not be past the end of s, or compare() throws. For ESC [12;40R the scan stops at the
    // R with j = i + 7, and the answer is 8 long. One cut off before its R gives 0 and stays
    // ordinary text.
    if (s.compare(i, 2, "\x1b[") != 0)
        return 0;
    size_t j = i + 2;
    while (j < s.size() && j - i - 2 < 16 && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';'))
        j++;
    return j < s.size() && s[j] == 'R' ? j + 1 - i : 0;
}

} // namespace

// A file that is missing, empty or shorter than from gives an empty string, so a caller can poll
// for output before its writer has created the file.
std::string file_text(const std::string &path, uint64_t from)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return "";
    f.seekg(static_cast<std::streamoff>(from));
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

uint64_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Tries up to eight port ranges. Only success sets lab.pid and lab.port, and the process then
// belongs to the caller until stop_lab(). On failure err holds the last message written.
bool start_lab(const Config &cfg, RouterLab &lab, int seq, const std::vector<std::string> &args,
               std::string *err)
{
    for (int attempt = 0; attempt < 8; attempt++) {
        const int count = std::max(1, lab.count);
        // Spreads runs and attempts over ports 21000 to 28999; the modulus shrinks with count so
        // that the last router's port still fits. With pid 1000, seq 2 and count 1, attempt 0
        // gives 21000 + 131034 % 8000 = 24034, and attempt 1 gives 25043.
        const int port = 21000 + (getpid() * 131 + seq * 17 + attempt * 1009) % (8001 - count);
        bool all_free = true;
        for (int k = 0; k < count && all_free; k++)
            all_free = port_free(port + k);
        if (!all_free)
            continue;
        std::vector<std::string> argv = {cfg.lab,
                                         "--base-port",
                                         std::to_string(port),
                                         "--count",
                                         std::to_string(count),
                                         "--console-rate",
                                         std::to_string(cfg.console_rate),
                                         "--line-time",
                                         std::to_string(cfg.line_time_ms),
                                         "--log",
                                         lab.dir + "/%r.log"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char *> av = exec_list(argv);
        // The output of an earlier attempt must go before the fork: the parent could otherwise
        // read an old "listening" before the child truncates the file.
        unlink(lab.out().c_str());
        pid_t p = fork();
        if (p < 0)
            break;
        if (p == 0) {
            int in = open("/dev/null", O_RDONLY);
            int out = open(lab.out().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int er = open(lab.err().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0 || er < 0)
                _exit(127);
            dup2(in, 0);
            dup2(out, 1);
            dup2(er, 2);
            // An ignored SIGPIPE would survive execv(), so the default is put back for the lab.
            signal(SIGPIPE, SIG_DFL);
            execv(av[0], av.data());
            _exit(127);
        }
        // It announces itself on stdout once it listens; it exits when it cannot.
        const uint64_t deadline = now_ns() + 5000000000ull;
        bool up = false, gone = false;
        while (!up && !gone && now_ns() < deadline) {
            up = file_text(lab.out()).find("listening") != std::string::npos;
            // Reaped only while there is no announcement, so that a lab reported as up still has a
            // pid stop_lab() can wait for.
            gone = !up && reap(p);
            if (!up && !gone) {
                timespec ts = {0, 10000000};
                nanosleep(&ts, nullptr);
            }
        }
        if (up) {
            lab.pid = p;
            lab.port = port;
            return true;
        }
        if (!gone) {
            // Still running but silent: it is killed and reaped here so that it holds neither
            // ports nor a process entry during the next attempt.
            kill(p, SIGKILL);
            while (!reap(p)) {
                timespec ts = {0, 5000000};
                nanosleep(&ts, nullptr);
            }
        }
        // Only the first line of stderr goes into the message; without a newline, find() gives
        // npos and the whole text is kept.
        std::string said = file_text(lab.err());
        said = said.substr(0, said.find('\n'));
        *err = cfg.lab + (gone ? " exited" : " did not listen within 5 s") + " (port " +
               std::to_string(port) + ")" + (said.empty() ? "" : ": " + said);
    }
    // Keeps the message of an attempt that got as far as starting a lab. The caller must pass err
    // in empty for this one to appear.
    if (err->empty())
        *err = "no free port for twik-lab";
    return false;
}

// Asks with SIGTERM, waits up to 3 s, then kills. The guard matters because kill() with 0 or -1
// would signal a whole group or more; setting pid to -1 at the end makes a second call do nothing.
void stop_lab(RouterLab &lab)
{
    if (lab.pid <= 0)
        return;
    if (!reap(lab.pid)) {
        kill(lab.pid, SIGTERM);
        const uint64_t deadline = now_ns() + 3000000000ull;
        while (!reap(lab.pid) && now_ns() < deadline) {
            timespec ts = {0, 5000000};
            nanosleep(&ts, nullptr);
        }
        if (!reap(lab.pid)) {
            kill(lab.pid, SIGKILL);
            while (!reap(lab.pid)) {
                timespec ts = {0, 5000000};
                nanosleep(&ts, nullptr);
            }
        }
    }
    lab.pid = -1;
}

// Takes the counters from the lab's stderr, from the line with the most bytes received for that
// router. When it returns false the outputs are left untouched.
bool lab_counters(const RouterLab &lab, unsigned long long *received, unsigned long long *dropped,
                  unsigned long long *lines, long long *waiting, int router)
{
    std::istringstream in(file_text(lab.err()));
    std::string line;
    bool found = false;
    // The colon keeps R1 from matching the lines of R10.
    const std::string name = "R" + std::to_string(router) + ": ";
    while (std::getline(in, line)) {
        if (line.rfind(name, 0) != 0)
            continue;
        unsigned long long r, d, m, w;
        const int n = std::sscanf(line.c_str() + name.size(),
                                  "bytes received %llu, bytes dropped %llu, lines received "
                                  "%llu, most bytes waiting %llu",
                                  &r, &d, &m, &w);
        // The fourth number is optional: a line without it still counts, and waiting becomes -1.
        if (n >= 3 && (!found || r > *received)) {
            *received = r;
            *dropped = d;
            *lines = m;
            *waiting = n == 4 ? static_cast<long long>(w) : -1;
            found = true;
        }
    }
    return found;
}

// Matches the kept lines to the config in order. For a config of a, b, c and kept lines a, x, c,
// intact is 2, damaged is 1 and first_damaged is x. A config line that vanished altogether adds to
// neither count; it shows only as intact falling short of config.size().
ConfigCheck check_config(const std::string &kept, const std::vector<std::string> &config)
{
    ConfigCheck c;
    size_t next = 0;
    std::string cur;
    auto finish = [&] {
        // The search starts after the last match, so repeated config lines are each used once and
        // a line kept out of order cannot match backwards.
        for (size_t j = next; j < config.size(); j++) {
            if (config[j] == cur) {
                c.intact++;
                next = j + 1;
                return;
            }
        }
        c.damaged++;
        if (c.first_damaged.empty())
            c.first_damaged = cur.substr(0, 80);
    };
    for (size_t i = 0; i < kept.size(); i++) {
        const char ch = kept[i];
        // A telnet client sends Enter as CR NUL or CR LF: the CR ends the line.
        if (ch == '\n' || ch == '\0')
            continue;
        if (const size_t n = position_answer(kept, i); n > 0) {
            // The loop's own i++ steps over the last character of the answer.
            i += n - 1;
            continue;
        }
        if (ch == '\r') {
            finish();
            cur.clear();
        } else {
            cur.push_back(ch);
        }
    }
    if (!cur.empty()) { // the last line's end never came
        c.damaged++;
        if (c.first_damaged.empty())
            c.first_damaged = cur.substr(0, 80);
    }
    return c;
}

} // namespace bench
