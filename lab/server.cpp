#include "server.h"

#include "router.h"
#include "telnet.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <linux/sockios.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace lab
{

namespace
{

constexpr std::size_t KEYBOARD_SIZE = 4096; // received bytes not yet typed into the console
// The router types nothing while this much output waits for the client (and
// a lossless console stops reading).
constexpr std::size_t OUTPUT_HIGH = std::size_t{64} * 1024;
// A dropping console reads in chunks of READ_CHUNK, at most READ_PER_WAKE in
// one turn, so that one flooding client cannot keep the others waiting.
constexpr std::size_t READ_CHUNK = 4096;
constexpr std::size_t READ_PER_WAKE = std::size_t{64} * 1024;
// A dropping console that wakes late (poll counts milliseconds) catches up on
// at most this much time, and an idle one saves up no more credit than that.
constexpr std::int64_t MAX_LAG_NS = 2'000'000;
constexpr std::size_t MAX_CONNECTIONS = 512;
constexpr long LINGER_MS = 5000;      // how long a hung-up connection may take to close its side
constexpr long ACCEPT_RETRY_MS = 100; // pause after running out of descriptors
// Console log lines are written in batches of up to this many bytes, and a
// flooding console writes at most FLOOD_PER_WAKE in one turn, so that it
// cannot keep the other connections waiting.
constexpr std::size_t LOG_BATCH = std::size_t{16} * 1024;
constexpr std::size_t FLOOD_PER_WAKE = std::size_t{256} * 1024;
// A console logging at a rate that falls behind by less than this (a late
// wake-up) catches up; after a longer wait for the client it goes on at its
// rate from then, as a writer that was held up does.
constexpr std::int64_t LOG_MAX_LAG_NS = 50'000'000;

enum class ConnState { Open, Lingering, Dead };

struct Conn {
    int fd = -1;
    int router_index = 0;
    ConnState state = ConnState::Open;
    long linger_until = 0;
    bool peer_eof = false;
    Telnet telnet;
    Router router;
    std::string keyboard; // decoded data waiting to be typed
    std::size_t keyboard_off = 0;
    std::uint64_t received = 0; // decoded data bytes, kept or dropped
    std::uint64_t dropped = 0;
    std::uint64_t kept = 0; // data bytes that went into the keyboard buffer
    // Drops the router has not been told of: {bytes kept before them, how many}.
    std::deque<std::pair<std::uint64_t, std::uint64_t>> drop_marks;
    std::int64_t due_ns = 0;        // when a dropping console takes its next byte
    std::int64_t busy_until_ns = 0; // when a busy router (generating keys) is done
    std::string out;                // bytes for the client, already telnet-escaped
    std::size_t out_off = 0;
    bool at_line_start = true; // the console's output so far ends with a line end
    std::int64_t connected_ns = 0;
    std::int64_t log_due_ns = 0; // when the next log line is due (--log-rate)
    // Since when output has waited for the client to take it; 0: not waiting.
    std::int64_t out_wait_since_ns = 0;
    std::int64_t out_wait_ns = 0; // waits that have ended, in all
    std::int64_t longest_out_wait_ns = 0;
};

struct Listener {
    int fd;
    int router_index;
};

struct Lab {
    LabOptions opt;
    std::int64_t byte_ns = 0; // dropping console: time per byte taken (0: no limit)
    std::int64_t line_ns = 0; // and after each line end
    std::int64_t keygen_ns = 0;
    std::int64_t log_ns = 0; // time between log lines (--log-rate; 0: none)
    RouterSettings settings; // every router's, from the options
    std::time_t boot_time = 0;
    std::vector<Listener> listeners;
    std::vector<std::unique_ptr<Conn>> conns;
    std::vector<int> log_fds; // one per router; entries may share a descriptor
    long accept_paused_until = 0;
};

int signal_pipe[2] = {-1, -1};

void on_signal(int)
{
    const int saved = errno;
    const char c = 1;
    [[maybe_unused]] const ssize_t n = write(signal_pipe[1], &c, 1);
    errno = saved;
}

std::int64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

long now_ms()
{
    return static_cast<long>(now_ns() / 1'000'000);
}

bool setup_signals()
{
    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction sa {
    };
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    signal(SIGPIPE, SIG_IGN);
    return sigaction(SIGTERM, &sa, nullptr) == 0 && sigaction(SIGINT, &sa, nullptr) == 0;
}

// A listening socket on the loopback address of family; -1 with errno set.
int open_listener(int family, int port)
{
    const int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    if (family == AF_INET6) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        a.sin6_addr = in6addr_loopback;
        rc = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    if (rc == 0 && listen(fd, 64) == 0)
        return fd;
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
}

// Errors meaning "this host has no usable ::1", as opposed to a port in use.
bool ipv6_missing(int err)
{
    return err == EAFNOSUPPORT || err == EADDRNOTAVAIL || err == EPROTONOSUPPORT;
}

bool open_listeners(Lab &lab, bool &have_ipv6)
{
    have_ipv6 = true;
    for (int i = 0; i < lab.opt.count; ++i) {
        const int port = lab.opt.base_port + i;
        const int fd4 = open_listener(AF_INET, port);
        if (fd4 < 0) {
            std::fprintf(stderr, "twik-lab: cannot listen on 127.0.0.1 port %d (R%d): %s\n", port,
                         i, std::strerror(errno));
            return false;
        }
        lab.listeners.push_back({fd4, i});
        if (!have_ipv6)
            continue;
        const int fd6 = open_listener(AF_INET6, port);
        if (fd6 >= 0) {
            lab.listeners.push_back({fd6, i});
        } else if (ipv6_missing(errno)) {
            have_ipv6 = false;
        } else {
            std::fprintf(stderr, "twik-lab: cannot listen on ::1 port %d (R%d): %s\n", port, i,
                         std::strerror(errno));
            return false;
        }
    }
    return true;
}

bool open_logs(Lab &lab)
{
    const std::string &path = lab.opt.log_path;
    if (path.empty())
        return true;
    const std::size_t mark = path.find("%r");
    for (int i = 0; i < lab.opt.count; ++i) {
        if (mark == std::string::npos && i > 0) {
            lab.log_fds.push_back(lab.log_fds[0]);
            continue;
        }
        std::string name = path;
        if (mark != std::string::npos)
            name.replace(mark, 2, "R" + std::to_string(i));
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) {
            std::fprintf(stderr, "twik-lab: cannot open log %s: %s\n", name.c_str(),
                         std::strerror(errno));
            return false;
        }
        lab.log_fds.push_back(fd);
    }
    return true;
}

void write_log(Lab &lab, int router_index, const std::string &data)
{
    if (lab.log_fds.empty() || data.empty())
        return;
    const int fd = lab.log_fds[static_cast<std::size_t>(router_index)];
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // a full disk must not stop the lab
        done += static_cast<std::size_t>(n);
    }
}

std::size_t out_pending(const Conn &c)
{
    return c.out.size() - c.out_off;
}

std::size_t keyboard_pending(const Conn &c)
{
    return c.keyboard.size() - c.keyboard_off;
}

// Queues console output for the client.
void put_plain(Conn &c, std::string_view plain)
{
    if (plain.empty())
        return;
    telnet_escape_append(c.out, plain);
    c.at_line_start = plain.back() == '\n';
}

bool logs(const Lab &lab)
{
    return lab.opt.log_flood || lab.log_ns > 0;
}

// True while the console may write log lines: open, and all its earlier output
// taken by the socket. A client that does not read thus holds the writer up
// (the socket's send buffer fills) instead of making the lab queue its lines.
bool may_log(const Lab &lab, const Conn &c)
{
    return logs(lab) && c.state == ConnState::Open && !c.router.closed && out_pending(c) == 0;
}

// A lossless console stops reading while it cannot take more; a dropping one
// reads whatever comes, as an emulator's console port does.
bool wants_read(const Lab &lab, const Conn &c)
{
    if (c.state == ConnState::Lingering)
        return true;
    if (c.peer_eof || c.router.closed)
        return false;
    return !lab.opt.lossless ||
           (keyboard_pending(c) < KEYBOARD_SIZE && out_pending(c) < OUTPUT_HIGH);
}

// True when a dropping console has a byte to take now or later, its output
// line being free: the poll loop must wake for it.
bool will_take(const Lab &lab, const Conn &c)
{
    return !lab.opt.lossless && c.state == ConnState::Open && keyboard_pending(c) > 0 &&
           !c.router.closed && !c.router.busy && out_pending(c) < OUTPUT_HIGH;
}

void accept_one(Lab &lab, int listen_fd, int router_index)
{
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            lab.accept_paused_until = now_ms() + ACCEPT_RETRY_MS;
        return;
    }
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->router_index = router_index;
    router_init(c->router, router_index, lab.boot_time, lab.settings);
    c->out = telnet_greeting(c->telnet);
    put_plain(*c, router_welcome(c->router));
    c->connected_ns = now_ns();
    c->log_due_ns = c->connected_ns + lab.log_ns;
    lab.conns.push_back(std::move(c));
}

// Tells the router of the drops that came before the byte it takes next.
void pass_drops(Conn &c)
{
    const std::uint64_t next = c.kept - keyboard_pending(c);
    while (!c.drop_marks.empty() && c.drop_marks.front().first <= next) {
        router_dropped(c.router, c.drop_marks.front().second);
        c.drop_marks.pop_front();
    }
}

// Ends a busy router's key generation once its time is over. False while it
// is still busy.
bool resume_router(const Lab &lab, Conn &c)
{
    if (!c.router.busy)
        return true;
    if (now_ns() < c.busy_until_ns)
        return false;
    std::string plain;
    router_resume(c.router, lab.opt.keygen_seconds, plain);
    put_plain(c, plain);
    return true;
}

// Types queued keyboard bytes into the console while there is room for its
// output: all of them when lossless; those whose time has come otherwise, one
// byte time apart and a line time after each carriage return. A busy router
// takes none: they wait in the buffer, which fills.
void type_keyboard(const Lab &lab, Conn &c)
{
    if (!resume_router(lab, c))
        return;
    const bool paced = !lab.opt.lossless;
    const std::int64_t now = paced ? now_ns() : 0;
    if (paced && c.due_ns < now - MAX_LAG_NS)
        c.due_ns = now - MAX_LAG_NS;
    std::string plain;
    while (c.keyboard_off < c.keyboard.size() && !c.router.closed && !c.router.busy &&
           out_pending(c) + plain.size() < OUTPUT_HIGH && (!paced || c.due_ns <= now)) {
        pass_drops(c);
        const char ch = c.keyboard[c.keyboard_off++];
        router_feed(c.router, ch, plain);
        if (paced)
            c.due_ns += lab.byte_ns + (ch == '\r' ? lab.line_ns : 0);
        if (c.router.busy) // busy from the moment it took the command
            c.busy_until_ns = (paced ? now : now_ns()) + lab.keygen_ns;
    }
    put_plain(c, plain);
    if (c.keyboard_off == c.keyboard.size()) {
        c.keyboard.clear();
        c.keyboard_off = 0;
    }
}

// One console log line as a router writes it, on a line of its own: the time
// since the connection began (on a router's date before its clock is set),
// a message, and its sequence number, 1 for the first line.
std::string log_line(const Conn &c, std::int64_t at_ns)
{
    const std::int64_t ms = (at_ns - c.connected_ns) / 1'000'000;
    const std::uint64_t seq = c.router.log_lines + 1;
    char line[160];
    std::snprintf(line, sizeof line,
                  "*Mar  1 %02lld:%02lld:%02lld.%03lld: %%LINEPROTO-5-UPDOWN: Line protocol on "
                  "Interface Serial1/%llu, changed state to %s, seq %llu\r\n",
                  static_cast<long long>(ms / 3'600'000 % 24),
                  static_cast<long long>(ms / 60'000 % 60), static_cast<long long>(ms / 1000 % 60),
                  static_cast<long long>(ms % 1000), static_cast<unsigned long long>(seq % 4),
                  seq % 2 == 0 ? "up" : "down", static_cast<unsigned long long>(seq));
    return line;
}

// Writes the log lines that are due (with --log-flood: a batch) when the
// console may log; true when it wrote any.
bool write_log_lines(const Lab &lab, Conn &c)
{
    if (!may_log(lab, c))
        return false;
    const std::int64_t now = now_ns();
    if (!lab.opt.log_flood && c.log_due_ns < now - LOG_MAX_LAG_NS)
        c.log_due_ns = now;
    std::string plain = c.at_line_start ? "" : "\r\n";
    while (plain.size() < LOG_BATCH && (lab.opt.log_flood || c.log_due_ns <= now)) {
        plain += log_line(c, now);
        ++c.router.log_lines;
        c.log_due_ns += lab.log_ns;
    }
    if (plain.size() <= 2)
        return false;
    put_plain(c, plain);
    return true;
}

// Puts decoded data into the keyboard buffer; what finds it full is dropped
// (only a dropping console reads more than there is room for). The log gets
// exactly the bytes kept.
void store_input(Lab &lab, Conn &c, const std::string &data)
{
    if (c.keyboard_off > 0) {
        c.keyboard.erase(0, c.keyboard_off);
        c.keyboard_off = 0;
    }
    const std::size_t keep = std::min(data.size(), KEYBOARD_SIZE - c.keyboard.size());
    c.received += data.size();
    c.kept += keep;
    c.keyboard.append(data, 0, keep);
    c.router.most_waiting = std::max<std::uint64_t>(c.router.most_waiting, c.keyboard.size());
    write_log(lab, c.router_index, data.substr(0, keep));
    const std::uint64_t lost = data.size() - keep;
    if (lost == 0)
        return;
    c.dropped += lost;
    if (!c.drop_marks.empty() && c.drop_marks.back().first == c.kept)
        c.drop_marks.back().second += lost;
    else
        c.drop_marks.emplace_back(c.kept, lost);
}

// One read of at most size bytes: its data decoded into data (telnet replies
// queued for the client). False when nothing came or the connection ended.
bool read_chunk(Conn &c, std::size_t size, std::string &data)
{
    char buf[KEYBOARD_SIZE];
    const ssize_t n = read(c.fd, buf, std::min(size, sizeof buf));
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR)
            c.state = ConnState::Dead;
        return false;
    }
    if (n == 0) {
        c.peer_eof = true;
        if (c.state == ConnState::Lingering)
            c.state = ConnState::Dead;
        // A busy router has nothing to say for a while, so a client that
        // closed its connection altogether would go unnoticed until it is
        // done: a telnet NOP draws a reset from such a client at once, and is
        // ignored by one that only ended its input.
        if (c.state == ConnState::Open && c.router.busy && out_pending(c) == 0) {
            const char nop[] = {static_cast<char>(tn::IAC), static_cast<char>(tn::NOP)};
            c.out.append(nop, sizeof nop);
        }
        return false;
    }
    if (c.state == ConnState::Lingering)
        return false; // the console is gone; input is discarded
    std::string reply;
    telnet_feed(c.telnet, std::string_view(buf, static_cast<std::size_t>(n)), data, reply);
    // A dropping console whose output line is blocked answers nothing either;
    // this keeps a client that writes without reading from growing c.out.
    if (out_pending(c) < OUTPUT_HIGH)
        c.out += reply;
    return true;
}

void read_client(Lab &lab, Conn &c)
{
    if (c.state == ConnState::Lingering || lab.opt.lossless) {
        std::string data;
        const std::size_t room =
            c.state == ConnState::Lingering ? KEYBOARD_SIZE : KEYBOARD_SIZE - keyboard_pending(c);
        if (read_chunk(c, room, data))
            store_input(lab, c, data);
        return;
    }
    // Dropping: read on while data comes, the router taking its bytes in between.
    for (std::size_t total = 0; total < READ_PER_WAKE; total += READ_CHUNK) {
        std::string data;
        if (!read_chunk(c, READ_CHUNK, data))
            return;
        store_input(lab, c, data);
        type_keyboard(lab, c);
    }
}

// The console's output after a write: the most bytes waiting unread (ours
// and the socket's send queue), and the waits for the client to take it,
// from the write that left bytes over to the one that sent the last of them.
void end_output_wait(Conn &c)
{
    if (c.out_wait_since_ns == 0)
        return;
    const std::int64_t waited = now_ns() - c.out_wait_since_ns;
    c.out_wait_since_ns = 0;
    c.out_wait_ns += waited;
    c.longest_out_wait_ns = std::max(c.longest_out_wait_ns, waited);
    c.router.output_wait_ms = static_cast<std::uint64_t>(c.out_wait_ns / 1'000'000);
    c.router.longest_output_wait_ms = static_cast<std::uint64_t>(c.longest_out_wait_ns / 1'000'000);
}

void note_output(Conn &c)
{
    int queued = 0;
    if (ioctl(c.fd, SIOCOUTQ, &queued) != 0 || queued < 0)
        queued = 0;
    Router &r = c.router;
    r.most_output_waiting = std::max<std::uint64_t>(
        r.most_output_waiting, out_pending(c) + static_cast<std::size_t>(queued));
    if (out_pending(c) == 0)
        end_output_wait(c);
    else if (c.out_wait_since_ns == 0)
        c.out_wait_since_ns = now_ns();
}

void write_client(Conn &c)
{
    if (out_pending(c) == 0)
        return;
    while (out_pending(c) > 0) {
        const ssize_t n = send(c.fd, c.out.data() + c.out_off, out_pending(c), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR) {
                c.state = ConnState::Dead;
                return;
            }
            break;
        }
        c.out_off += static_cast<std::size_t>(n);
    }
    note_output(c);
    if (out_pending(c) == 0) {
        c.out.clear();
        c.out_off = 0;
    }
}

// After logout or the client's end of input, once all output is out: send our FIN
// and wait for the client's, so unread input cannot turn the close into a reset.
void maybe_finish(Conn &c)
{
    if (c.state != ConnState::Open || out_pending(c) > 0)
        return;
    // A busy router still has its "[OK]" and prompt to say.
    const bool input_done = c.peer_eof && keyboard_pending(c) == 0 && !c.router.busy;
    if (!c.router.closed && !input_done)
        return;
    if (c.peer_eof) {
        c.state = ConnState::Dead;
        return;
    }
    shutdown(c.fd, SHUT_WR);
    c.state = ConnState::Lingering;
    c.linger_until = now_ms() + LINGER_MS;
}

// A flooding console always has more to write: when all its output has gone
// but the socket has no room for more, its writer waits from now until a poll
// reports the socket writable again.
void flood_wait(const Lab &lab, Conn &c)
{
    pollfd p{c.fd, POLLOUT, 0};
    if (lab.opt.log_flood && c.out_wait_since_ns == 0 && may_log(lab, c) && poll(&p, 1, 0) == 0)
        c.out_wait_since_ns = now_ns();
}

void serve_conn(Lab &lab, Conn &c, short revents)
{
    if ((revents & POLLOUT) && out_pending(c) == 0)
        end_output_wait(c);
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        if (wants_read(lab, c))
            read_client(lab, c);
        else if (revents & (POLLHUP | POLLERR))
            c.state = ConnState::Dead; // nobody will ever read what is pending
    }
    // Type and send until the socket is full, the keyboard empty or (dropping)
    // the next byte not yet due; stopping earlier could leave this connection
    // with nothing to poll for.
    while (c.state == ConnState::Open) {
        type_keyboard(lab, c);
        write_client(c);
        if (out_pending(c) > 0 || keyboard_pending(c) == 0 || c.router.closed || c.router.busy ||
            (!lab.opt.lossless && c.due_ns > now_ns()))
            break;
    }
    // Then the log lines that are due, or a flood's share of this turn.
    for (std::size_t written = 0; written < FLOOD_PER_WAKE && write_log_lines(lab, c);) {
        written += out_pending(c);
        write_client(c);
    }
    flood_wait(lab, c);
    if (c.state == ConnState::Lingering && now_ms() >= c.linger_until)
        c.state = ConnState::Dead;
    maybe_finish(c);
}

short conn_events(const Lab &lab, const Conn &c)
{
    short ev = 0;
    if (wants_read(lab, c))
        ev |= POLLIN;
    // A flooding console writes whenever the socket has room.
    if (c.state == ConnState::Open &&
        (out_pending(c) > 0 || (lab.opt.log_flood && may_log(lab, c))))
        ev |= POLLOUT;
    return ev;
}

// The totals of a connection that ends, on stderr for whoever watches the lab
// (a benchmark counts what its paste lost, and how far its keys ran ahead of
// the console, this way).
// A wait still going on counts up to now.
void report_conn(const Conn &c)
{
    const std::int64_t waiting = c.out_wait_since_ns > 0 ? now_ns() - c.out_wait_since_ns : 0;
    const auto ms = [](std::int64_t ns) { return static_cast<unsigned long long>(ns / 1'000'000); };
    std::fprintf(stderr,
                 "R%d: bytes received %llu, bytes dropped %llu, lines received %llu, "
                 "most bytes waiting %llu, most output bytes waiting %llu, output waited %llu ms, "
                 "longest output wait %llu ms, log lines %llu\n",
                 c.router_index, static_cast<unsigned long long>(c.received),
                 static_cast<unsigned long long>(c.dropped),
                 static_cast<unsigned long long>(c.router.lines_received),
                 static_cast<unsigned long long>(c.router.most_waiting),
                 static_cast<unsigned long long>(c.router.most_output_waiting),
                 ms(c.out_wait_ns + waiting), ms(std::max(c.longest_out_wait_ns, waiting)),
                 static_cast<unsigned long long>(c.router.log_lines));
}

void drop_dead(Lab &lab)
{
    auto &v = lab.conns;
    for (std::size_t i = 0; i < v.size();) {
        if (v[i]->state == ConnState::Dead) {
            report_conn(*v[i]);
            close(v[i]->fd);
            v[i] = std::move(v.back());
            v.pop_back();
        } else {
            ++i;
        }
    }
}

// Milliseconds until the first deadline: a lingering connection's, the end of
// an accept pause, the end of a router's key generation, or the next byte a
// dropping console takes (rounded up, so a console at 3000 bytes a second
// takes about three per wake-up). -1: none.
int poll_timeout(const Lab &lab)
{
    constexpr std::int64_t NS_PER_MS = 1'000'000;
    std::int64_t until = -1;
    const auto earliest = [&until](std::int64_t t) {
        if (until < 0 || t < until)
            until = t;
    };
    for (const auto &c : lab.conns) {
        if (c->state == ConnState::Lingering)
            earliest(static_cast<std::int64_t>(c->linger_until) * NS_PER_MS);
        else if (c->state == ConnState::Open && c->router.busy)
            earliest(c->busy_until_ns);
        else if (will_take(lab, *c))
            earliest(c->due_ns);
        if (lab.log_ns > 0 && !lab.opt.log_flood && may_log(lab, *c))
            earliest(c->log_due_ns);
    }
    if (lab.accept_paused_until > 0)
        earliest(static_cast<std::int64_t>(lab.accept_paused_until) * NS_PER_MS);
    if (until < 0)
        return -1;
    const std::int64_t wait = until - now_ns();
    return wait <= 0 ? 0 : static_cast<int>((wait + NS_PER_MS - 1) / NS_PER_MS);
}

bool accepting(Lab &lab)
{
    if (lab.accept_paused_until > 0 && now_ms() < lab.accept_paused_until)
        return false;
    lab.accept_paused_until = 0;
    return lab.conns.size() < MAX_CONNECTIONS;
}

// One round of the loop; false once a signal asked us to stop.
bool serve_once(Lab &lab)
{
    std::vector<pollfd> fds;
    fds.push_back({signal_pipe[0], POLLIN, 0});
    const bool take_new = accepting(lab);
    for (const Listener &l : lab.listeners)
        fds.push_back({l.fd, static_cast<short>(take_new ? POLLIN : 0), 0});
    const std::size_t first_conn = fds.size();
    for (const auto &c : lab.conns)
        fds.push_back({c->fd, conn_events(lab, *c), 0});
    if (poll(fds.data(), fds.size(), poll_timeout(lab)) < 0)
        return errno == EINTR;
    if (fds[0].revents & POLLIN)
        return false;
    const std::size_t known = lab.conns.size(); // accept() below appends to conns
    for (std::size_t i = 0; i < known; ++i)
        serve_conn(lab, *lab.conns[i], fds[first_conn + i].revents);
    for (std::size_t i = 0; i < lab.listeners.size(); ++i)
        if (fds[1 + i].revents & POLLIN)
            accept_one(lab, lab.listeners[i].fd, lab.listeners[i].router_index);
    drop_dead(lab);
    return true;
}

void close_all(Lab &lab)
{
    for (const auto &c : lab.conns) {
        report_conn(*c);
        close(c->fd);
    }
    for (const Listener &l : lab.listeners)
        close(l.fd);
    int last = -1;
    for (int fd : lab.log_fds)
        if (fd != last)
            close(last = fd);
}

} // namespace

int run_lab(const LabOptions &options)
{
    Lab lab;
    lab.opt = options;
    if (options.console_rate > 0)
        lab.byte_ns = 1'000'000'000 / options.console_rate;
    lab.line_ns = static_cast<std::int64_t>(options.line_time_ms) * 1'000'000;
    lab.keygen_ns = static_cast<std::int64_t>(options.keygen_seconds) * 1'000'000'000;
    if (options.log_rate > 0)
        lab.log_ns = 1'000'000'000 / options.log_rate;
    lab.settings.enable_password = options.enable_password;
    lab.settings.ask_cursor = options.ask_cursor;
    lab.boot_time = std::time(nullptr);
    if (!setup_signals()) {
        std::perror("twik-lab: signals");
        return 1;
    }
    bool have_ipv6 = false;
    if (!open_logs(lab) || !open_listeners(lab, have_ipv6)) {
        close_all(lab);
        return 1;
    }
    const int last = options.base_port + options.count - 1;
    std::printf("twik-lab: R0-R%d listening on %s ports %d-%d\n", options.count - 1,
                have_ipv6 ? "127.0.0.1 and ::1" : "127.0.0.1", options.base_port, last);
    std::fflush(stdout);
    while (serve_once(lab)) {
    }
    close_all(lab);
    return 0;
}

} // namespace lab
