// The programs the benchmark runs inside a session: an echoer (latency and
// idle), a generator of numbered lines (throughput), a counter (paste), a
// flooder (a hidden session writing as fast as it can), a streamer (output at
// a steady rate, noting when each key arrives) and a logger (lines at a
// steady rate, timing its writes) for the slow screen, and the telnet client
// to twik-lab (router paste).
// Each announces itself with a file ready.<pid> in the directory given by
// --dir, so that the driver can count started sessions even when the
// multiplexer does not show them.
#include "bench/bench.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace bench
{

const char END_MARKER[] = "BENCH-END-OF-OUTPUT";
const char MODES_ON[] = "\x1b[?1h\x1b=\x1b[?2004h\x1b[?1000h";
const char PONG_MARKER[] = "BENCH-PONG";

static const char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr uint64_t kAlnumCount = sizeof kAlnum - 1;

char alnum(uint64_t i)
{
    return kAlnum[i % kAlnumCount];
}

static char payload_char(uint32_t seq, int j)
{
    return alnum(uint64_t{seq} * 31 + static_cast<uint64_t>(j) * 7);
}

// The line's number, SEQ_DIGITS decimal digits with leading zeros.
static void put_seq(uint32_t seq, char *out)
{
    for (int i = SEQ_DIGITS - 1; i >= 0; i--) {
        out[i] = static_cast<char>('0' + seq % 10);
        seq /= 10;
    }
}

void make_line(uint32_t seq, char *out)
{
    put_seq(seq, out);
    out[SEQ_DIGITS] = ':';
    for (int j = 0; j < PAYLOAD_LEN; j++)
        out[SEQ_DIGITS + 1 + j] = payload_char(seq, j);
    out[LINE_LEN - 2] = '\r';
    out[LINE_LEN - 1] = '\n';
}

bool parse_line(const char *s, size_t n, uint32_t *seq)
{
    if (n != static_cast<size_t>(LINE_LEN - 2) || s[SEQ_DIGITS] != ':')
        return false;
    uint32_t v = 0;
    for (int i = 0; i < SEQ_DIGITS; i++) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10 + static_cast<uint32_t>(s[i] - '0');
    }
    for (int j = 0; j < PAYLOAD_LEN; j++) {
        if (s[SEQ_DIGITS + 1 + j] != payload_char(v, j))
            return false;
    }
    *seq = v;
    return true;
}

char paste_byte(uint64_t pos)
{
    const uint64_t line = pos / PASTE_LINE;
    const int col = static_cast<int>(pos % PASTE_LINE);
    if (col == PASTE_LINE - 1)
        return '\r';
    if (col < SEQ_DIGITS) {
        uint64_t v = line;
        for (int i = SEQ_DIGITS - 1; i > col; i--)
            v /= 10;
        return static_cast<char>('0' + v % 10);
    }
    return alnum(line * 13 + static_cast<uint64_t>(col));
}

void make_log_line(uint32_t seq, char *out)
{
    put_seq(seq, out);
    out[SEQ_DIGITS] = ' ';
    for (int j = SEQ_DIGITS + 1; j < LOG_LINE - 2; j++)
        out[j] = alnum(uint64_t{seq} * 17 + static_cast<uint64_t>(j));
    out[LOG_LINE - 2] = '\r';
    out[LOG_LINE - 1] = '\n';
}

bool parse_paste_line(const char *s, size_t n, uint32_t *seq)
{
    if (n != static_cast<size_t>(PASTE_LINE - 1))
        return false;
    uint32_t v = 0;
    for (int i = 0; i < SEQ_DIGITS; i++) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10 + static_cast<uint32_t>(s[i] - '0');
    }
    for (int col = SEQ_DIGITS; col < PASTE_LINE - 1; col++) {
        if (s[col] != alnum(uint64_t{v} * 13 + static_cast<uint64_t>(col)))
            return false;
    }
    *seq = v;
    return true;
}

// Appends a lab router's body until v has total lines: interfaces blocks,
// OSPF over their subnets, then static routes.
static void add_router_body(std::vector<std::string> &v, int interfaces, size_t total)
{
    char b[160];
    auto add = [&](int n) {
        if (v.size() < total)
            v.emplace_back(b, static_cast<size_t>(n));
    };
    auto subnet = [](int i, int *a, int *c) {
        *a = 10 + i;
        *c = (i * 37) % 250;
    };
    for (int i = 0; i < interfaces; i++) {
        int a, c;
        subnet(i, &a, &c);
        add(std::snprintf(b, sizeof b, "interface FastEthernet0/%d", i));
        add(std::snprintf(b, sizeof b,
                          " description uplink %d to access switch sw-%02d port Gi1/0/%d, "
                          "building %c, closet %d",
                          i + 1, i + 1, 48 - i, 'A' + i % 4, i % 6 + 1));
        add(std::snprintf(b, sizeof b, " ip address 10.%d.%d.1 255.255.255.0", a, c));
        add(std::snprintf(b, sizeof b, " ip helper-address 172.16.%d.%d", 100 + i, 10 + i));
        add(std::snprintf(b, sizeof b, " ip access-group acl-users-in-%02d in", i + 1));
        add(std::snprintf(b, sizeof b, " ip ospf message-digest-key 1 md5 lab%05d",
                          i * 7919 % 100000));
        add(std::snprintf(b, sizeof b, " ip ospf cost %d", 100 + i * 5));
        add(std::snprintf(b, sizeof b, " bandwidth %d", 100000 - i * 100));
        add(std::snprintf(b, sizeof b, "!"));
    }
    add(std::snprintf(b, sizeof b, "router ospf 1"));
    add(std::snprintf(b, sizeof b, " router-id 10.255.0.1"));
    add(std::snprintf(b, sizeof b, " log-adjacency-changes detail"));
    for (int i = 0; i < interfaces; i++) {
        int a, c;
        subnet(i, &a, &c);
        add(std::snprintf(b, sizeof b, " network 10.%d.%d.0 0.0.0.255 area 0.0.0.%d", a, c, i / 8));
    }
    add(std::snprintf(b, sizeof b, "!"));
    // Branch networks 192.168.0.0/24 up, then on into 192.169.0.0 and beyond.
    for (int i = 0; v.size() < total; i++) {
        int a, c;
        subnet(i % interfaces, &a, &c);
        add(std::snprintf(b, sizeof b,
                          "ip route 192.%d.%d.0 255.255.255.0 10.%d.%d.2 name branch-%03d tag %d",
                          168 + i / 256, i % 256, a, c, i + 1, 1000 + i));
    }
}

std::vector<std::string> router_config()
{
    std::vector<std::string> v;
    add_router_body(v, 32, ROUTER_LINES);
    return v;
}

std::vector<std::string> router_config_lines(size_t n)
{
    std::vector<std::string> v;
    add_router_body(v, 48, n);
    return v;
}

std::vector<std::string> router_ssh_config()
{
    std::vector<std::string> v = {
        "hostname lab-core-01",
        "ip domain-name lab.example.net",
        "crypto key generate rsa modulus 2048",
        "ip ssh version 2",
        "ip ssh time-out 60",
        "ip ssh authentication-retries 3",
        "username admin privilege 15 secret Lab-Admin-2024",
        "aaa new-model",
        "aaa authentication login default local",
        "line vty 0 4",
        " transport input ssh",
        " login local",
        " exec-timeout 30 0",
        "!",
    };
    add_router_body(v, 24, KEYGEN_LINES);
    return v;
}

uint64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

namespace
{

struct Options {
    std::string dir = ".";
    uint64_t bytes = 0;
    int quiet_ms = 3000;
    std::string telnet = "telnet"; // telnet mode: the client and the port it goes to
    std::string port;
    bool modes = false;  // echo, gen: MODES_ON first
    double seconds = 10; // flood, stream, log: how long it writes
    double rate = 0;     // stream: bytes per second; log: lines per second
};

bool parse_options(int argc, char **argv, Options *o)
{
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--modes") {
            o->modes = true;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        if (a == "--dir")
            o->dir = argv[++i];
        else if (a == "--bytes")
            o->bytes = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--quiet-ms")
            o->quiet_ms = std::atoi(argv[++i]);
        else if (a == "--telnet")
            o->telnet = argv[++i];
        else if (a == "--port")
            o->port = argv[++i];
        else if (a == "--seconds")
            o->seconds = std::atof(argv[++i]);
        else if (a == "--rate")
            o->rate = std::atof(argv[++i]);
        else
            return false;
    }
    return true;
}

bool put_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else if (w < 0 && errno == EAGAIN) {
            pollfd pfd = {fd, POLLOUT, 0};
            poll(&pfd, 1, -1);
        } else {
            return false;
        }
    }
    return true;
}

void set_raw(int fd)
{
    termios t;
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
}

// Writes text to dir/name through a temporary file and a rename, so that a
// reader never sees it half written.
void publish(const std::string &dir, const std::string &name, const std::string &text)
{
    std::string tmp = dir + "/." + name + ".tmp";
    std::string dst = dir + "/" + name;
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr)
        return;
    std::fputs(text.c_str(), f);
    std::fclose(f);
    std::rename(tmp.c_str(), dst.c_str());
}

void announce(const Options &o)
{
    publish(o.dir, "ready." + std::to_string(getpid()), "ready\n");
}

// The mode-setting session's first output, as a full-screen program starts.
void set_modes(const Options &o)
{
    if (o.modes)
        put_all(1, MODES_ON, sizeof MODES_ON - 1);
}

void pong()
{
    std::string s = std::string(PONG_MARKER) + "\r\n";
    put_all(1, s.data(), s.size());
}

// Stays until the terminal goes away, so that the session does not end early.
int linger()
{
    char buf[4096];
    for (;;) {
        ssize_t n = read(0, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            return 0;
    }
}

// Echoes every byte; a line break every 64 characters keeps the cursor on
// the screen without any key of the driver's.
int run_echo(const Options &o)
{
    set_raw(0);
    set_modes(o);
    announce(o);
    char in[4096];
    char out[sizeof in * 2];
    int col = 0;
    for (;;) {
        ssize_t n = read(0, in, sizeof in);
        if (n == 0 || (n < 0 && errno != EINTR))
            return 0;
        size_t k = 0;
        for (ssize_t i = 0; i < n; i++) {
            out[k++] = in[i];
            if (++col == 64) {
                out[k++] = '\r';
                out[k++] = '\n';
                col = 0;
            }
        }
        if (!put_all(1, out, k))
            return 0;
    }
}

// Waits for START_KEY, then writes o.bytes of numbered lines in large writes
// and the end marker.
int run_gen(const Options &o)
{
    set_raw(0);
    set_modes(o);
    announce(o);
    const uint32_t lines = static_cast<uint32_t>(o.bytes / LINE_LEN);
    for (;;) {
        char c;
        ssize_t n = read(0, &c, 1);
        if (n == 0 || (n < 0 && errno != EINTR))
            return 0;
        if (n == 1 && c == PROBE_KEY)
            pong();
        if (n == 1 && c == START_KEY)
            break;
    }
    constexpr uint32_t per_write = 1024; // 64 KiB
    static char buf[per_write * LINE_LEN];
    for (uint32_t seq = 0; seq < lines;) {
        uint32_t k = 0;
        for (; k < per_write && seq < lines; k++, seq++)
            make_line(seq, buf + static_cast<size_t>(k) * LINE_LEN);
        if (!put_all(1, buf, static_cast<size_t>(k) * LINE_LEN))
            return 0;
    }
    std::string end = std::string(END_MARKER) + "\r\n";
    put_all(1, end.data(), end.size());
    return linger();
}

// Answers one PROBE_KEY, then counts the bytes that follow and checks them
// line by line against the paste data (an LF is not data: a multiplexer may
// send Enter as CR LF). Ends when o.bytes of data have arrived or nothing came
// for quiet_ms, and publishes count.result:
//   total data intact_lines damaged_lines out_of_order lf first_ns last_ns complete
int run_count(const Options &o)
{
    set_raw(0);
    announce(o);
    for (;;) {
        char c;
        ssize_t n = read(0, &c, 1);
        if (n == 0 || (n < 0 && errno != EINTR))
            return 0;
        if (n == 1 && c == PROBE_KEY) {
            pong();
            break;
        }
    }
    const uint64_t lines = o.bytes / PASTE_LINE;
    std::vector<uint8_t> seen(lines, 0);
    uint64_t total = 0, data = 0, intact = 0, damaged = 0, disorder = 0, lf = 0;
    uint64_t first_ns = 0, last_ns = 0, next = 0;
    std::string cur;
    static char buf[64 * 1024];
    while (data < o.bytes) {
        pollfd pfd = {0, POLLIN, 0};
        int r = poll(&pfd, 1, total == 0 ? -1 : o.quiet_ms);
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0)
            break; // quiet: what has not come by now is lost
        ssize_t n = read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        uint64_t t = now_ns();
        if (first_ns == 0)
            first_ns = t;
        last_ns = t;
        total += static_cast<uint64_t>(n);
        for (ssize_t i = 0; i < n; i++) {
            char c = buf[i];
            if (c == '\n') {
                lf++;
                continue;
            }
            data++;
            if (c != '\r') {
                if (cur.size() < 256)
                    cur.push_back(c);
                continue;
            }
            uint32_t seq;
            if (parse_paste_line(cur.data(), cur.size(), &seq) && seq < lines) {
                if (!seen[seq]) {
                    seen[seq] = 1;
                    intact++;
                }
                if (seq != next)
                    disorder++;
                next = uint64_t{seq} + 1;
            } else {
                damaged++;
            }
            cur.clear();
        }
    }
    char line[256];
    std::snprintf(line, sizeof line, "%llu %llu %llu %llu %llu %llu %llu %llu %d\n",
                  static_cast<unsigned long long>(total), static_cast<unsigned long long>(data),
                  static_cast<unsigned long long>(intact), static_cast<unsigned long long>(damaged),
                  static_cast<unsigned long long>(disorder), static_cast<unsigned long long>(lf),
                  static_cast<unsigned long long>(first_ns),
                  static_cast<unsigned long long>(last_ns), data >= o.bytes ? 1 : 0);
    publish(o.dir, "count.result", line);
    return linger();
}

void on_alarm(int) {}

// Waits for the file "go" in o.dir, so that every writer of a launch starts
// when the driver is ready.
void wait_go(const Options &o)
{
    const std::string go = o.dir + "/go";
    for (struct stat st; stat(go.c_str(), &st) != 0;) {
        timespec ts = {0, 2000000};
        nanosleep(&ts, nullptr);
    }
}

// A timer that interrupts a write still blocked after o.seconds (SIGALRM
// without SA_RESTART: the write returns EINTR).
void arm_timer(const Options &o)
{
    struct sigaction sa = {};
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, nullptr);
    itimerval it = {};
    it.it_value.tv_sec = static_cast<time_t>(o.seconds);
    it.it_value.tv_usec = static_cast<suseconds_t>((o.seconds - std::floor(o.seconds)) * 1e6);
    if (it.it_value.tv_sec == 0 && it.it_value.tv_usec == 0)
        it.it_value.tv_usec = 1;
    setitimer(ITIMER_REAL, &it, nullptr);
}

// Sleeps until t (a now_ns() time).
void sleep_until(uint64_t t)
{
    const uint64_t now = now_ns();
    if (t <= now)
        return;
    timespec ts = {static_cast<time_t>((t - now) / 1000000000ull),
                   static_cast<long>((t - now) % 1000000000ull)};
    nanosleep(&ts, nullptr);
}

// Writes numbered lines in 4 KiB writes as fast as the terminal takes them
// for o.seconds, from "go" on. A timer interrupts a write still blocked at
// the end. Publishes flood.<pid>:
//   bytes_written elapsed_ns longest_write_ns blocked_ns writes
// where blocked_ns adds up the writes that took over a millisecond.
int run_flood(const Options &o)
{
    set_raw(0);
    announce(o);
    wait_go(o);
    const uint64_t t0 = now_ns();
    const uint64_t end = t0 + static_cast<uint64_t>(o.seconds * 1e9);
    arm_timer(o);
    constexpr uint32_t per_write = 64; // 4 KiB
    static char buf[per_write * LINE_LEN];
    uint64_t bytes = 0, longest = 0, blocked = 0, writes = 0;
    uint32_t seq = 0;
    size_t off = 0, len = 0;
    for (;;) {
        if (off == len) {
            for (uint32_t k = 0; k < per_write; k++, seq++)
                make_line(seq, buf + static_cast<size_t>(k) * LINE_LEN);
            off = 0;
            len = sizeof buf;
        }
        const uint64_t w0 = now_ns();
        if (w0 >= end)
            break;
        ssize_t w = write(1, buf + off, len - off);
        const uint64_t took = now_ns() - w0;
        writes++;
        longest = std::max(longest, took);
        if (took > 1000000)
            blocked += took;
        if (w > 0) {
            bytes += static_cast<uint64_t>(w);
            off += static_cast<size_t>(w);
        } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
            break;
        }
    }
    const uint64_t elapsed = now_ns() - t0;
    char line[160];
    std::snprintf(
        line, sizeof line, "%llu %llu %llu %llu %llu\n", static_cast<unsigned long long>(bytes),
        static_cast<unsigned long long>(elapsed), static_cast<unsigned long long>(longest),
        static_cast<unsigned long long>(blocked), static_cast<unsigned long long>(writes));
    publish(o.dir, "flood." + std::to_string(getpid()), line);
    return linger();
}

// The shown session of the slow screen. One process writes numbered lines in
// 4 KiB writes at o.rate bytes a second for o.seconds from "go" on (more at
// once when it fell behind, as a program with output waiting does); the
// other reads the terminal and notes every byte with the time it came, in
// keys.<pid>: "byte time_ns" a line. The writer blocking on a terminal that
// takes output slowly does not hold up the reader.
int run_stream(const Options &o)
{
    set_raw(0);
    const std::string path = o.dir + "/keys." + std::to_string(getpid());
    const int keys = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (keys < 0 || o.rate <= 0)
        return 2;
    announce(o);
    const pid_t writer = fork();
    if (writer == 0) {
        close(keys);
        wait_go(o);
        const uint64_t t0 = now_ns();
        const uint64_t end = t0 + static_cast<uint64_t>(o.seconds * 1e9);
        arm_timer(o);
        constexpr uint32_t per_write = 64; // 4 KiB
        static char buf[per_write * LINE_LEN];
        const double ns_per_write = sizeof buf / o.rate * 1e9;
        uint32_t seq = 0;
        for (uint64_t k = 0;; k++) {
            sleep_until(
                std::min(end, t0 + static_cast<uint64_t>(static_cast<double>(k) * ns_per_write)));
            if (now_ns() >= end)
                break;
            for (uint32_t i = 0; i < per_write; i++, seq++)
                make_line(seq, buf + static_cast<size_t>(i) * LINE_LEN);
            size_t off = 0;
            while (off < sizeof buf && now_ns() < end) {
                ssize_t w = write(1, buf + off, sizeof buf - off);
                if (w > 0)
                    off += static_cast<size_t>(w);
                else if (w < 0 && errno != EINTR && errno != EAGAIN)
                    _exit(0);
            }
        }
        _exit(0);
    }
    char in[4096];
    std::string rec;
    for (;;) {
        ssize_t n = read(0, in, sizeof in);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        const unsigned long long t = now_ns();
        rec.clear();
        for (ssize_t i = 0; i < n; i++) {
            char line[48];
            int len = std::snprintf(line, sizeof line, "%u %llu\n",
                                    static_cast<unsigned>(static_cast<unsigned char>(in[i])), t);
            rec.append(line, static_cast<size_t>(len));
        }
        if (!put_all(keys, rec.data(), rec.size()))
            break;
    }
    if (writer > 0)
        kill(writer, SIGKILL);
    return 0;
}

// A hidden session logging for o.seconds from "go" on: line k is due k /
// o.rate seconds after the start and goes in one write() of its own, at once
// when the logger is behind. A timer interrupts a write still blocked at the
// end. Publishes log.<pid>:
//   lines_written lines_due longest_write_ns elapsed_ns
int run_log(const Options &o)
{
    if (o.rate <= 0)
        return 2;
    set_raw(0);
    announce(o);
    wait_go(o);
    const uint64_t t0 = now_ns();
    const uint64_t end = t0 + static_cast<uint64_t>(o.seconds * 1e9);
    const double period = 1e9 / o.rate;
    arm_timer(o);
    char line[LOG_LINE];
    uint64_t lines = 0, longest = 0;
    for (bool whole = true; whole;) {
        sleep_until(std::min(end, t0 + static_cast<uint64_t>(static_cast<double>(lines) * period)));
        if (now_ns() >= end)
            break;
        make_log_line(static_cast<uint32_t>(lines), line);
        size_t off = 0;
        while (off < sizeof line) {
            const uint64_t w0 = now_ns();
            if (w0 >= end) {
                whole = false;
                break;
            }
            ssize_t w = write(1, line + off, sizeof line - off);
            longest = std::max(longest, now_ns() - w0);
            if (w > 0) {
                off += static_cast<size_t>(w);
            } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
                whole = false;
                break;
            }
        }
        if (whole)
            lines++;
    }
    const uint64_t elapsed = now_ns() - t0;
    // Line k is due when k / rate < seconds.
    const uint64_t due = static_cast<uint64_t>(std::ceil(o.seconds * o.rate - 1e-9));
    char text[160];
    std::snprintf(text, sizeof text, "%llu %llu %llu %llu\n",
                  static_cast<unsigned long long>(lines), static_cast<unsigned long long>(due),
                  static_cast<unsigned long long>(longest),
                  static_cast<unsigned long long>(elapsed));
    publish(o.dir, "log." + std::to_string(getpid()), text);
    return linger();
}

} // namespace

bool read_log_result(const std::string &path, LogResult *r)
{
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        return false;
    unsigned long long v[4];
    char extra;
    int n = std::fscanf(f, "%llu %llu %llu %llu %c", &v[0], &v[1], &v[2], &v[3], &extra);
    std::fclose(f);
    if (n != 4 || v[1] == 0 || v[3] == 0 || v[0] > v[1])
        return false;
    *r = {v[0], v[1], v[2], v[3]};
    return true;
}

bool read_flood_result(const std::string &path, FloodResult *r)
{
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        return false;
    unsigned long long v[5];
    char extra;
    int n =
        std::fscanf(f, "%llu %llu %llu %llu %llu %c", &v[0], &v[1], &v[2], &v[3], &v[4], &extra);
    std::fclose(f);
    if (n != 5 || v[1] == 0)
        return false;
    *r = {v[0], v[1], v[2], v[3], v[4]};
    return true;
}

namespace
{

// Announces itself, then becomes the telnet client: the session is the real
// client on the session's terminal, which it sets up itself.
int run_telnet(const Options &o)
{
    if (o.port.empty())
        return 2;
    announce(o);
    std::string prog = o.telnet, host = "127.0.0.1", port = o.port;
    char *argv[] = {prog.data(), host.data(), port.data(), nullptr};
    execvp(argv[0], argv);
    std::perror(o.telnet.c_str());
    return 127;
}

} // namespace

int program_main(int argc, char **argv)
{
    if (argc < 2)
        return -1;
    std::string mode = argv[1];
    if (mode != "echo" && mode != "gen" && mode != "count" && mode != "telnet" && mode != "flood" &&
        mode != "stream" && mode != "log")
        return -1;
    Options o;
    if (!parse_options(argc, argv, &o)) {
        std::fprintf(stderr, "twik-bench %s: bad options\n", mode.c_str());
        return 2;
    }
    if (mode == "echo")
        return run_echo(o);
    if (mode == "gen")
        return run_gen(o);
    if (mode == "telnet")
        return run_telnet(o);
    if (mode == "flood")
        return run_flood(o);
    if (mode == "stream")
        return run_stream(o);
    if (mode == "log")
        return run_log(o);
    return run_count(o);
}

} // namespace bench
