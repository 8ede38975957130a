// Runs the twik-lab program and talks to it over the loopback interface, with a
// plain socket and with the real telnet client on a pseudo-terminal.
#include "lab_client.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <random>
#include <regex>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace labtest;

namespace
{

std::size_t count_of(std::string_view hay, std::string_view needle)
{
    std::size_t n = 0;
    for (std::size_t p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + 1))
        ++n;
    return n;
}

std::string temp_path(const char *what)
{
    const char *dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/twik-lab-" + what + "-XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd >= 0)
        close(fd);
    return path;
}

std::string file_contents(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// True when this host can bind ::1 at all (some containers have no IPv6).
bool host_has_ipv6_loopback()
{
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// "R0: bytes received N, bytes dropped D, lines received M, most bytes
// waiting W, most output bytes waiting U, output waited T ms, longest output
// wait L ms, log lines K" on stderr.
struct Summary {
    std::uint64_t received = 0, dropped = 0, lines = 0, waiting = 0;
    std::uint64_t output_waiting = 0, waited_ms = 0, longest_ms = 0, log_lines = 0;
};

bool find_summary(const std::string &err, int router, Summary &s)
{
    const std::regex line("(?:^|\n)R" + std::to_string(router) +
                          ": bytes received (\\d+), bytes dropped (\\d+), lines received "
                          "(\\d+), most bytes waiting (\\d+), most output bytes waiting (\\d+), "
                          "output waited (\\d+) ms, longest output wait (\\d+) ms, log lines "
                          "(\\d+)\n");
    std::smatch m;
    if (!std::regex_search(err, m, line))
        return false;
    s = {std::stoull(m[1]), std::stoull(m[2]), std::stoull(m[3]), std::stoull(m[4]),
         std::stoull(m[5]), std::stoull(m[6]), std::stoull(m[7]), std::stoull(m[8])};
    return true;
}

// The lab in its default mode (a console that drops what overflows its input
// buffer); LosslessLabRun passes --lossless.
class LabRun : public ::testing::Test
{
  protected:
    LabProcess lab;
    std::string log_path;
    std::vector<int> fds;

    virtual std::vector<std::string> mode_args() const
    {
        return {};
    }

    void SetUp() override
    {
        log_path = temp_path("log");
        std::vector<std::string> args = {"--count", "2", "--log", log_path};
        for (const std::string &a : mode_args())
            args.push_back(a);
        ASSERT_TRUE(start_lab(lab, args));
    }

    void TearDown() override
    {
        for (int fd : fds)
            close(fd);
        if (lab.pid > 0) {
            EXPECT_EQ(stop_lab(lab, SIGTERM), 0);
        }
        unlink(log_path.c_str());
    }

    // A connection to router i that has shown its first prompt (all output in acc).
    int console(int router, std::string &acc, int family = AF_INET, int rcvbuf = 0)
    {
        const int fd = connect_loopback(family, lab.base_port + router, rcvbuf);
        if (fd < 0)
            return -1;
        fds.push_back(fd);
        const std::string prompt = "\r\nR" + std::to_string(router) + ">";
        return read_until(fd, acc, prompt) ? fd : -1;
    }

    // Sends keys and waits for expect to appear in what arrives after them.
    bool type_and_wait(int fd, std::string &acc, std::string_view keys, std::string_view expect)
    {
        const std::size_t from = acc.size();
        return send_reading(fd, keys, acc) && read_until(fd, acc, expect, from);
    }

    // Clients sending junk, hanging up, and a new client still answered.
    void hostile_clients_then_a_prompt()
    {
        std::mt19937 rng(7);
        for (int round = 0; round < 3; ++round) {
            std::string acc;
            const int fd = console(0, acc);
            ASSERT_GE(fd, 0);
            std::string junk(200000, '\0');
            for (char &c : junk)
                c = static_cast<char>(rng() % 4 == 0 ? 0xf0 + rng() % 16 : rng() % 256);
            junk += "\xff\xfa\x18";      // and hang up inside a subnegotiation
            send_reading(fd, junk, acc); // may fail: the junk can log out
            shutdown(fd, SHUT_RDWR);
        }
        std::string acc;
        const int fd = console(0, acc);
        ASSERT_GE(fd, 0) << "no prompt after hostile clients";
        EXPECT_TRUE(type_and_wait(fd, acc, "enable\r", "\r\nR0#"));
    }
};

class LosslessLabRun : public LabRun
{
  protected:
    std::vector<std::string> mode_args() const override
    {
        return {"--lossless"};
    }
};

TEST_F(LabRun, NegotiatesThenRunsTheCliOverTcp)
{
    std::string acc;
    const int fd = console(0, acc);
    ASSERT_GE(fd, 0) << acc;
    EXPECT_EQ(acc.substr(0, 12), "\xff\xfd\x18\xff\xfb\x01\xff\xfb\x03\xff\xfe\x22");

    ASSERT_TRUE(type_and_wait(fd, acc, "enable\r", "\r\nR0#"));
    ASSERT_TRUE(type_and_wait(fd, acc, "conf t\r", "\r\nR0(config)#"));
    ASSERT_TRUE(type_and_wait(fd, acc, "interface fa0/1\r", "\r\nR0(config-if)#"));
    ASSERT_TRUE(type_and_wait(fd, acc, "description to-R1\r", "\r\nR0(config-if)#"));
    // "end" in its own segment, Enter later: still one command.
    ASSERT_TRUE(type_and_wait(fd, acc, "end", "end"));
    ASSERT_TRUE(type_and_wait(fd, acc, "\r", "\r\nR0#"));

    const std::size_t from = acc.size();
    ASSERT_TRUE(type_and_wait(fd, acc, "show running-config\r", "\r\nend\r\nR0#"));
    const std::string run = acc.substr(from);
    EXPECT_NE(run.find("hostname R0\r\n"), std::string::npos);
    EXPECT_NE(run.find("interface FastEthernet0/1\r\n"), std::string::npos);
    EXPECT_NE(run.find(" description to-R1\r\n"), std::string::npos);
    EXPECT_GT(count_of(run, "\r\n"), 300u);

    EXPECT_TRUE(
        type_and_wait(fd, acc, "bogus\r", "% Invalid input detected at '^' marker.\r\n\r\nR0#"));
}

TEST_F(LabRun, PortsMapToRoutersOnBothLoopbackAddresses)
{
    std::string acc4, acc6;
    ASSERT_GE(console(1, acc4, AF_INET), 0) << acc4;
    if (console(1, acc6, AF_INET6) < 0) {
        ASSERT_FALSE(host_has_ipv6_loopback()) << "::1 exists but R1 was not reachable on it";
        GTEST_SKIP() << "no IPv6 loopback on this host";
    }
}

TEST_F(LabRun, ConnectionsAreIndependentAndExitHangsUp)
{
    std::string a, b;
    const int fa = console(0, a);
    const int fb = console(0, b);
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);
    ASSERT_TRUE(type_and_wait(fa, a, "enable\r", "\r\nR0#"));
    ASSERT_TRUE(type_and_wait(fb, b, "\r", "\r\nR0>")); // b is still in user mode

    ASSERT_TRUE(send_reading(fa, "exit\r", a));
    EXPECT_TRUE(read_until_eof(fa, a));
    ASSERT_TRUE(type_and_wait(fb, b, "show lab counters\r",
                              "lines received: 1, bytes dropped: 0\r\nmost bytes waiting: "));
    EXPECT_TRUE(read_until(fb, b, "\r\nR0>", b.rfind("most bytes waiting: ")));
}

TEST_F(LabRun, HostileBytesLeaveTheServerAnswering)
{
    hostile_clients_then_a_prompt();
}

TEST_F(LosslessLabRun, HostileBytesLeaveTheServerAnswering)
{
    hostile_clients_then_a_prompt();
}

TEST_F(LosslessLabRun, PasteArrivesWholeInCountersAndLog)
{
    std::string acc;
    const int fd = console(1, acc);
    ASSERT_GE(fd, 0);
    std::string sent = "enable\rconf t\r";
    const int paste_lines = 2000;
    for (int i = 0; i < paste_lines; ++i)
        sent +=
            "description pasted line " + std::to_string(i) + " " + std::string(i % 50, 'x') + "\r";
    sent += "end\r";
    ASSERT_TRUE(send_reading(fd, sent, acc));
    const std::string ask = "show lab counters\r";
    const std::string expect = "bytes received: " + std::to_string(sent.size()) +
                               ", lines received: " + std::to_string(paste_lines + 3) +
                               ", bytes dropped: 0\r\nmost bytes waiting: ";
    ASSERT_TRUE(type_and_wait(fd, acc, ask, expect)) << acc.substr(acc.size() - 200);
    ASSERT_TRUE(read_until(fd, acc, "\r\nR1#", acc.rfind(expect)));
    EXPECT_EQ(count_of(acc, "\r\nR1(config)#"), static_cast<std::size_t>(paste_lines + 1));
    EXPECT_EQ(file_contents(log_path), sent + ask);
}

bool is_subsequence(std::string_view part, std::string_view whole)
{
    std::size_t at = 0;
    for (char c : part) {
        at = whole.find(c, at);
        if (at == std::string_view::npos)
            return false;
        ++at;
    }
    return true;
}

// What a console keeps of a paste depends on how it comes: a burst overflows a
// slow console's 4 KiB buffer; a writer that waits for each prompt, a burst
// that fits, and a lossless or unlimited console lose nothing. Whatever was
// kept, the log, the echo, the counters and the summary on stderr agree on it.
TEST(LabConsoleInput, KeepsWhatFitsAndCountsTheRest)
{
    enum class Writer { Burst, LineByLine };
    const struct {
        const char *name;
        std::vector<std::string> args;
        Writer writer;
        int lines; // of 40 bytes each
        bool drops;
        // The most bytes that waited at once in the console's buffer: a full
        // buffer, one line at a time; 0 where the timing decides.
        std::uint64_t waiting;
    } cases[] = {
        {"burst into a slow console", {"--console-rate", "1000"}, Writer::Burst, 250, true, 4096},
        {"line by line at the default rate", {}, Writer::LineByLine, 100, false, 40},
        {"burst that fits the buffer", {}, Writer::Burst, 25, false, 0},
        {"burst into a lossless console", {"--lossless"}, Writer::Burst, 250, false, 0},
        {"burst without a rate",
         {"--console-rate=0", "--line-time=0"},
         Writer::Burst,
         250,
         false,
         0},
    };
    const std::string ask = "do show lab counters\r";
    // How the line that answered begins: a request cut short by a drop (and
    // ended by the next one's CR) still runs from "do show lab c" on.
    const std::string asked = "do show lab c";
    const std::regex counters(
        "bytes received: (\\d+), lines received: (\\d+), bytes dropped: (\\d+)\r\n");
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::string log_path = temp_path("input");
        LabProcess lab;
        std::vector<std::string> args = tc.args;
        args.insert(args.end(), {"--count", "1", "--log", log_path});
        ASSERT_TRUE(start_lab(lab, args));
        const int fd = connect_loopback(AF_INET, lab.base_port, 0);
        std::string acc, sent;
        const auto type = [&](const std::string &keys, std::string_view expect) {
            sent += keys;
            const std::size_t from = acc.size();
            return send_reading(fd, keys, acc) && read_until(fd, acc, expect, from);
        };
        bool ok = fd >= 0 && read_until(fd, acc, "R0>") && type("enable\r", "\r\nR0#") &&
                  type("conf t\r", "\r\nR0(config)#");
        const std::size_t setup = sent.size();
        const std::size_t echo_from = acc.size();
        for (int i = 0; ok && i < tc.lines; ++i) {
            char line[48];
            std::snprintf(line, sizeof line, "description paste %04d abcdefghijklmnop\r", i);
            if (tc.writer == Writer::LineByLine)
                ok = type(line, "\r\nR0(config)#");
            else
                sent += line;
        }
        if (ok && tc.writer == Writer::Burst)
            ok = send_reading(fd, std::string_view(sent).substr(setup), acc);
        // Asks until a request finds room in the buffer; the leading CR ends
        // whatever line a drop left unfinished.
        bool answered = false;
        for (const long deadline = now_ms() + DEADLINE_MS;
             ok && !answered && now_ms() < deadline;) {
            const std::size_t from = acc.size();
            sent += "\r" + ask;
            ok = send_reading(fd, "\r" + ask, acc);
            answered = ok && read_until(fd, acc, "bytes dropped: ", from, 2000) &&
                       read_until(fd, acc, "\r\n", acc.find("bytes dropped: ", from));
        }
        // Our end of input: the console types what it kept, then hangs up.
        shutdown(fd, SHUT_WR);
        const bool hung_up = answered && read_until_eof(fd, acc);
        EXPECT_EQ(stop_lab(lab, SIGTERM), 0);
        if (fd >= 0)
            close(fd);
        const std::string log = file_contents(log_path);
        unlink(log_path.c_str());
        ASSERT_TRUE(answered) << acc.substr(acc.size() > 400 ? acc.size() - 400 : 0);
        ASSERT_TRUE(hung_up);

        // The first answer counts what came before its command line, kept or not.
        const std::string echo = acc.substr(echo_from);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(echo, m, counters));
        const std::size_t received = std::stoul(m[1]), lines = std::stoul(m[2]),
                          dropped = std::stoul(m[3]);
        EXPECT_EQ(dropped > 0, tc.drops) << m[0];
        EXPECT_EQ(sent.compare(received, asked.size(), asked), 0) << m[0];
        ASSERT_LE(dropped, received);
        EXPECT_EQ(log.compare(received - dropped, asked.size(), asked), 0) << m[0];
        EXPECT_EQ(lines, count_of(log.substr(0, received - dropped), "\r"));

        // The log is what was kept, in order: gaps where bytes were dropped.
        EXPECT_TRUE(is_subsequence(log, sent));
        if (tc.drops) {
            const std::size_t filled = setup + 4096; // nothing is dropped before the buffer is full
            EXPECT_EQ(log.substr(0, filled), sent.substr(0, filled));
            EXPECT_LT(log.size(), sent.size());
        } else {
            EXPECT_EQ(log, sent);
        }
        // The router echoed every line it was given, whole or not.
        EXPECT_EQ(count_of(echo, "description paste "), count_of(log, "description paste "));

        Summary sum;
        ASSERT_TRUE(find_summary(lab.errors, 0, sum)) << lab.errors;
        EXPECT_EQ(sum.received, sent.size());
        EXPECT_EQ(sum.dropped, sent.size() - log.size());
        EXPECT_EQ(sum.lines, count_of(log, "\r"));
        if (tc.waiting > 0) {
            EXPECT_EQ(sum.waiting, tc.waiting);
        }
        EXPECT_LE(sum.waiting, 4096u);
    }
}

TEST_F(LosslessLabRun, SlowReaderLosesNoOutput)
{
    std::string acc;
    const int fd = console(0, acc, AF_INET, 4096);
    ASSERT_GE(fd, 0);
    const int shows = 600; // megabytes of output, more than the socket buffers hold
    std::string keys = "enable\r";
    for (int i = 0; i < shows; ++i)
        keys += "show running-config\r";
    keys += "show lab counters\r";
    ASSERT_TRUE(send_reading(fd, keys, acc));
    const std::string counted = "lines received: " + std::to_string(shows + 1) +
                                ", bytes dropped: 0\r\nmost bytes waiting: ";
    ASSERT_TRUE(read_until(fd, acc, counted));
    ASSERT_TRUE(read_until(fd, acc, "\r\nR0#", acc.rfind(counted)));
    EXPECT_EQ(count_of(acc, "Building configuration...\r\n"), static_cast<std::size_t>(shows));
    EXPECT_EQ(count_of(acc, "\r\nend\r\nR0#"), static_cast<std::size_t>(shows));
}

// A console without a rate: bytes are typed as soon as they are read.
class UnlimitedLabRun : public LabRun
{
  protected:
    std::vector<std::string> mode_args() const override
    {
        return {"--console-rate=0", "--line-time=0"};
    }
};

// A client that does not read blocks the router's output, and the router then
// takes no keys; its console still reads the connection, dropping what does not
// fit, instead of pushing back on the client.
TEST_F(UnlimitedLabRun, KeysAreStillReadWhileTheOutputIsBlocked)
{
    std::string acc;
    const int fd = console(0, acc, AF_INET, 4096);
    ASSERT_GE(fd, 0);
    // Megabytes of output from keys that fit the console's buffer, then more
    // keys than the socket buffers hold (each typed one beyond the line limit
    // rings a bell: output too). Together they are far more output than the
    // socket buffers hold, so the router blocks while the keys still come.
    const int shows = 580;
    std::string keys = "enable\r";
    for (int i = 0; i < shows; ++i)
        keys += "sh run\r";
    ASSERT_LE(keys.size(), 4096u);
    ASSERT_TRUE(send_only(fd, keys));
    const std::size_t flood = std::size_t{8} << 20;
    ASSERT_TRUE(send_only(fd, std::string(flood, 'x'))) << "the console pushed back";

    // Reading unblocks the router; ask until a request finds room.
    std::size_t answer = std::string::npos;
    for (const long deadline = now_ms() + DEADLINE_MS;
         answer == std::string::npos && now_ms() < deadline;) {
        const std::size_t from = acc.size();
        ASSERT_TRUE(send_reading(fd, "\rshow lab counters\r", acc));
        if (read_until(fd, acc, "bytes dropped: ", from, 2000))
            answer = acc.find("bytes dropped: ", from);
    }
    ASSERT_NE(answer, std::string::npos);
    ASSERT_TRUE(read_until(fd, acc, "\r\n", answer));
    const std::size_t line = acc.rfind("bytes received: ", answer);
    ASSERT_NE(line, std::string::npos);
    EXPECT_GE(std::stoul(acc.substr(line + 16)), keys.size() + flood);
    EXPECT_GT(std::stoul(acc.substr(answer + 15)), 0u);
    EXPECT_EQ(count_of(acc, "Building configuration...\r\n"), static_cast<std::size_t>(shows));
    EXPECT_EQ(count_of(acc, "\r\nend\r\nR0#"), static_cast<std::size_t>(shows));
}

// A router generating keys takes no input for the key generation time: a
// dropping console still reads, keeps what fits its 4 KiB buffer and drops the
// rest, and echoes nothing; a lossless one stops reading and loses nothing.
// Once done the router says so and takes what was kept.
TEST(LabKeyGeneration, BusyRouterKeepsOnlyWhatFitsItsBuffer)
{
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::size_t kept; // of the burst
    } cases[] = {
        {"dropping console", {}, 4096},
        {"lossless console", {"--lossless"}, 6000},
    };
    std::string burst; // 150 lines of 40 bytes
    for (int i = 0; i < 150; ++i) {
        char line[48];
        std::snprintf(line, sizeof line, "description busy %04d abcdefghijklmnopq\r", i);
        burst += line;
    }
    ASSERT_EQ(burst.size(), 6000u);
    const std::string busy = "keys will be non-exportable...";
    const std::string done = "\r\n[OK] (elapsed time was 2 seconds)\r\nR0(config)#";
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::string log_path = temp_path("keygen");
        LabProcess lab;
        std::vector<std::string> args = tc.args;
        args.insert(args.end(), {"--count", "1", "--keygen-time", "2", "--log", log_path});
        ASSERT_TRUE(start_lab(lab, args));
        const int fd = connect_loopback(AF_INET, lab.base_port, 0);
        std::string acc, sent;
        const auto type = [&](const std::string &keys, std::string_view expect) {
            sent += keys;
            const std::size_t from = acc.size();
            return send_reading(fd, keys, acc) && read_until(fd, acc, expect, from);
        };
        const bool started = fd >= 0 && read_until(fd, acc, "R0>") && type("enable\r", "\r\nR0#") &&
                             type("conf t\r", "\r\nR0(config)#") &&
                             type("crypto key generate rsa modulus 2048\r", busy);
        const std::size_t after_busy = started ? acc.find(busy) + busy.size() : 0;
        const std::string setup = sent;
        // The whole burst comes while the router is busy.
        sent += burst;
        const bool ended =
            started && send_reading(fd, burst, acc) && read_until(fd, acc, done, after_busy);
        // Our end of input: the console types what it kept, then hangs up.
        shutdown(fd, SHUT_WR);
        const bool hung_up = ended && read_until_eof(fd, acc);
        EXPECT_EQ(stop_lab(lab, SIGTERM), 0);
        if (fd >= 0)
            close(fd);
        const std::string log = file_contents(log_path);
        unlink(log_path.c_str());
        ASSERT_TRUE(ended) << acc.substr(acc.size() > 400 ? acc.size() - 400 : 0);
        ASSERT_TRUE(hung_up);

        // Nothing was echoed while busy; then every kept line, and the kept
        // part of a cut one, was.
        const std::string kept = burst.substr(0, tc.kept);
        std::string echo = done;
        for (std::size_t at = 0; at < kept.size();) {
            const std::size_t cr = kept.find('\r', at);
            if (cr == std::string::npos) {
                echo += kept.substr(at);
                break;
            }
            echo += kept.substr(at, cr - at) + "\r\nR0(config)#";
            at = cr + 1;
        }
        EXPECT_EQ(acc.substr(after_busy), echo);
        EXPECT_EQ(log, setup + kept);
        Summary sum;
        ASSERT_TRUE(find_summary(lab.errors, 0, sum)) << lab.errors;
        EXPECT_EQ(sum.received, sent.size());
        EXPECT_EQ(sum.dropped, burst.size() - tc.kept);
        EXPECT_EQ(sum.lines, count_of(log, "\r"));
        // While the router was busy its buffer filled up.
        EXPECT_EQ(sum.waiting, 4096u);
    }
}

// CPU time the process has used so far, in clock ticks; -1 when unknown.
long cpu_ticks(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(name_end + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) { // fields 14 and 15: utime, stime
        if (i == 14)
            utime = std::stol(field);
        else if (i == 15)
            stime = std::stol(field);
    }
    return fields ? utime + stime : -1;
}

// While one router generates keys, the lab sleeps until it is done: other
// routers, and other connections to the same one, answer at once, and the
// process uses no CPU time of its own meanwhile.
TEST(LabKeyGeneration, OthersKeepWorkingWhileARouterIsBusy)
{
    LabProcess lab;
    ASSERT_TRUE(start_lab(lab, {"--count", "2", "--keygen-time", "3600"}));
    const int busy_fd = connect_loopback(AF_INET, lab.base_port, 0);
    std::string busy;
    ASSERT_GE(busy_fd, 0);
    const bool went_busy =
        read_until(busy_fd, busy, "R0>") &&
        send_reading(busy_fd, "enable\rconf t\rcrypto key generate rsa\r", busy) &&
        read_until(busy_fd, busy, "non-exportable...") && send_reading(busy_fd, "end\r", busy);
    std::string other, same;
    const int other_fd = connect_loopback(AF_INET, lab.base_port + 1, 0);
    const int same_fd = connect_loopback(AF_INET, lab.base_port, 0);
    const bool others_answer =
        went_busy && other_fd >= 0 && same_fd >= 0 && read_until(other_fd, other, "R1>") &&
        send_reading(other_fd, "enable\r", other) && read_until(other_fd, other, "\r\nR1#") &&
        read_until(same_fd, same, "R0>") && send_reading(same_fd, "enable\r", same) &&
        read_until(same_fd, same, "\r\nR0#");

    const long ticks_per_second = sysconf(_SC_CLK_TCK);
    const long before = cpu_ticks(lab.pid);
    poll(nullptr, 0, 1000);
    const long after = cpu_ticks(lab.pid);
    read_until(busy_fd, busy, "[OK]", 0, 0); // collects what came, expecting nothing

    EXPECT_EQ(stop_lab(lab, SIGTERM), 0);
    for (int fd : {busy_fd, other_fd, same_fd})
        if (fd >= 0)
            close(fd);
    ASSERT_TRUE(went_busy) << busy;
    ASSERT_TRUE(others_answer) << other << same;
    EXPECT_TRUE(busy.ends_with("keys will be non-exportable...")) << busy;
    ASSERT_GE(before, 0);
    ASSERT_GE(after, before);
    EXPECT_LT(after - before, ticks_per_second / 4) << "the lab spins while a router is busy";
    // The busy connection's "end" waited in its buffer: received, never run.
    const std::string typed = "enable\rconf t\rcrypto key generate rsa\rend\r";
    EXPECT_NE(lab.errors.find("R0: bytes received " + std::to_string(typed.size()) +
                              ", bytes dropped 0, lines received 3, most bytes waiting "),
              std::string::npos)
        << lab.errors;
}

// The console flags reach every router over TCP: what a session sees after its
// first prompt, and what the console kept.
TEST(LabConsoleFlags, ChangeWhatEveryRouterDoes)
{
    const struct {
        std::vector<std::string> args;
        std::string keys;
        std::string seen; // everything after the first prompt
    } cases[] = {
        {{"--enable-password"}, "enable\rsecret\r", "enable\r\nPassword: \r\nR1#"},
        {{"--enable-password"}, "enable\r\r", "enable\r\nPassword: \r\n% Bad secrets\r\n\r\nR1>"},
        {{"--ask-cursor"}, "\x1b[24;80Ren\x1b[24;80Rable\r", "\x1b[6nenable\r\nR1#\x1b[6n"},
        {{}, "enable\r", "enable\r\nR1#"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.keys);
        const std::string log_path = temp_path("flags");
        LabProcess lab;
        std::vector<std::string> args = tc.args;
        args.insert(args.end(), {"--count", "2", "--log", log_path});
        ASSERT_TRUE(start_lab(lab, args));
        const int fd = connect_loopback(AF_INET, lab.base_port + 1, 0);
        std::string acc;
        const std::string first_prompt = "\r\n\r\nR1>";
        const bool ok = fd >= 0 && read_until(fd, acc, first_prompt) &&
                        send_reading(fd, tc.keys, acc) &&
                        read_until(fd, acc, tc.seen, acc.find(first_prompt));
        EXPECT_EQ(stop_lab(lab, SIGTERM), 0);
        if (fd >= 0)
            close(fd);
        const std::string log = file_contents(log_path);
        unlink(log_path.c_str());
        ASSERT_TRUE(ok) << acc;
        EXPECT_EQ(acc.substr(acc.find(first_prompt) + first_prompt.size()), tc.seen);
        EXPECT_EQ(log, tc.keys);
    }
}

// Stopping reports each open connection's totals on stderr.
TEST(LabProgram, StopsCleanlyOnTermAndInt)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        LabProcess lab;
        ASSERT_TRUE(start_lab(lab, {"--count=2"}));
        const int fd = connect_loopback(AF_INET, lab.base_port + 1, 0);
        ASSERT_GE(fd, 0);
        std::string acc;
        const bool typed = read_until(fd, acc, "R1>") && send_reading(fd, "enable\r", acc) &&
                           read_until(fd, acc, "\r\nR1#");
        EXPECT_EQ(stop_lab(lab, sig), 0);
        close(fd);
        ASSERT_TRUE(typed) << acc;
        Summary sum;
        ASSERT_TRUE(find_summary(lab.errors, 1, sum)) << lab.errors;
        EXPECT_EQ(sum.received, 7u);
        EXPECT_EQ(sum.dropped, 0u);
        EXPECT_EQ(sum.lines, 1u);
    }
}

// A connection that closes while its router is busy generating keys is
// reported at once, not when the router is done; one that only ends its input
// still gets the router's "[OK]" and prompt first.
TEST(LabProgram, AConnectionIsReportedWhenItCloses)
{
    const struct {
        const char *name;
        const char *keygen_seconds;
        bool whole; // closed altogether, or only its input ended
    } cases[] = {
        {"closed while busy", "3600", true},
        {"input ended while busy", "2", false},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        LabProcess lab;
        ASSERT_TRUE(start_lab(lab, {"--count", "1", "--keygen-time", tc.keygen_seconds}));
        const int fd = connect_loopback(AF_INET, lab.base_port, 0);
        std::string acc;
        const std::string typed = "enable\rconf t\rcrypto key generate rsa\r";
        const bool busy = fd >= 0 && read_until(fd, acc, "R0>") && send_reading(fd, typed, acc) &&
                          read_until(fd, acc, "non-exportable...");
        bool finished = true;
        if (tc.whole) {
            close(fd);
        } else {
            shutdown(fd, SHUT_WR);
            finished = read_until(fd, acc, "[OK] (elapsed time was 2 seconds)\r\nR0(config)#") &&
                       read_until_eof(fd, acc);
            close(fd);
        }
        const bool reported = read_until(lab.err_fd, lab.errors, "R0: bytes received") &&
                              read_until(lab.err_fd, lab.errors, "\n", lab.errors.find("R0: "));
        EXPECT_EQ(stop_lab(lab, SIGTERM), 0);
        ASSERT_TRUE(busy) << acc;
        EXPECT_TRUE(finished) << acc;
        ASSERT_TRUE(reported) << lab.errors;
        Summary sum;
        ASSERT_TRUE(find_summary(lab.errors, 0, sum)) << lab.errors;
        EXPECT_EQ(sum.received, typed.size());
        EXPECT_EQ(sum.lines, 3u);
        EXPECT_EQ(count_of(lab.errors, "R0: "), 1u) << lab.errors;
    }
}

// The sequence numbers of the complete log lines in what a console sent, in
// the order they came; 0 for a line without one.
std::vector<std::uint64_t> log_seqs(std::string_view data)
{
    const std::string_view tag = "%LINEPROTO-5-UPDOWN: ", mark = ", seq ";
    std::vector<std::uint64_t> seqs;
    for (std::size_t p = data.find(tag); p != std::string_view::npos; p = data.find(tag, p + 1)) {
        const std::size_t end = data.find("\r\n", p);
        if (end == std::string_view::npos)
            break;
        const std::size_t at = data.rfind(mark, end);
        seqs.push_back(
            at == std::string_view::npos || at < p
                ? 0
                : std::stoull(std::string(data.substr(at + mark.size(), end - at - mark.size()))));
    }
    return seqs;
}

// True when seqs is 1, 2, 3, ...: nothing lost, repeated or out of order.
::testing::AssertionResult numbered_from_one(const std::vector<std::uint64_t> &seqs)
{
    for (std::size_t i = 0; i < seqs.size(); ++i)
        if (seqs[i] != i + 1)
            return ::testing::AssertionFailure()
                   << "line " << i + 1 << " of " << seqs.size() << " has seq " << seqs[i];
    return ::testing::AssertionSuccess();
}

// With --log-rate every connection gets log lines of its own, numbered from 1,
// each on a line of its own after the prompt, and never faster than the rate.
TEST(LabConsoleLog, EachReadingClientGetsItsLinesAtTheRate)
{
    constexpr int rate = 50;
    constexpr std::uint64_t lines = 40;
    LabProcess lab;
    ASSERT_TRUE(start_lab(lab, {"--count", "2", "--log-rate", std::to_string(rate)}));
    struct Client {
        int router;
        int fd = -1;
        long connected_ms = 0, last_line_ms = 0;
        std::string acc;
    } clients[] = {{0, -1, 0, 0, {}}, {0, -1, 0, 0, {}}, {1, -1, 0, 0, {}}};
    for (Client &c : clients) {
        c.connected_ms = now_ms();
        c.fd = connect_loopback(AF_INET, lab.base_port + c.router, 0);
    }
    const std::string last = ", seq " + std::to_string(lines) + "\r\n";
    for (Client &c : clients) {
        const bool got = c.fd >= 0 && read_until(c.fd, c.acc, last);
        c.last_line_ms = now_ms();
        ASSERT_TRUE(got) << c.acc;
    }
    EXPECT_EQ(stop_lab(lab, SIGTERM), 0);
    const std::regex first(
        "R[01]>\r\n\\*Mar  1 00:00:00\\.\\d{3}: %LINEPROTO-5-UPDOWN: Line protocol "
        "on Interface Serial1/\\d, changed state to (up|down), seq 1\r\n");
    for (Client &c : clients) {
        close(c.fd);
        SCOPED_TRACE(c.router);
        EXPECT_TRUE(std::regex_search(c.acc, first)) << c.acc.substr(0, 300);
        std::vector<std::uint64_t> seqs = log_seqs(c.acc);
        EXPECT_TRUE(numbered_from_one(seqs));
        // Line n is due (n - 1) / rate seconds after the first, which is one
        // interval after connecting; a late wake-up catches up by at most 50 ms.
        EXPECT_GE(c.last_line_ms - c.connected_ms, static_cast<long>(lines) * 1000 / rate - 50);
    }
}

// The bytes the kernel holds in the send queue of the lab's end of a
// connection, from /proc/net/tcp; -1 when it is not listed.
long lab_send_queue(int lab_port, int client_fd)
{
    sockaddr_in me{};
    socklen_t len = sizeof me;
    if (getsockname(client_fd, reinterpret_cast<sockaddr *>(&me), &len) != 0)
        return -1;
    char local[32], remote[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", lab_port);
    std::snprintf(remote, sizeof remote, "0100007F:%04X", ntohs(me.sin_port));
    std::ifstream in("/proc/net/tcp");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, l, r, state, queues;
        if (f >> slot >> l >> r >> state >> queues && l == local && r == remote)
            return std::stol(queues.substr(0, queues.find(':')), nullptr, 16);
    }
    return -1;
}

long tcp_wmem_max()
{
    std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
    long lo = 0, def = 0, hi = 0;
    in >> lo >> def >> hi;
    return hi;
}

// A client that stops reading a flooding console: the socket's buffers fill
// and the console's writer waits, with no line dropped and nothing queued
// beyond them, while other connections go on logging; the counters tell how
// much waited unread and how long the writer was held up.
TEST(LabConsoleLog, AClientThatDoesNotReadHoldsTheWriterUp)
{
    LabProcess lab;
    ASSERT_TRUE(start_lab(lab, {"--count", "2", "--log-flood"}));
    const int fd = connect_loopback(AF_INET, lab.base_port, 16384);
    ASSERT_GE(fd, 0);
    // Not reading: wait until neither our receive queue nor the lab's send
    // queue grows any more.
    int stable = 0;
    for (long deadline = now_ms() + DEADLINE_MS, last_sent = -2, last_got = -2;
         stable < 5 && now_ms() < deadline;) {
        poll(nullptr, 0, 100);
        int got = 0;
        ioctl(fd, FIONREAD, &got);
        const long sent = lab_send_queue(lab.base_port, fd);
        stable = got > 0 && sent > 0 && got == last_got && sent == last_sent ? stable + 1 : 0;
        last_got = got;
        last_sent = sent;
    }
    ASSERT_EQ(stable, 5) << "the buffers did not fill";
    const long full_ms = now_ms();

    // Another connection logs on meanwhile.
    std::string other;
    const int other_fd = connect_loopback(AF_INET, lab.base_port + 1, 0);
    ASSERT_GE(other_fd, 0);
    ASSERT_TRUE(read_until(other_fd, other, ", seq 1000\r\n"));
    close(other_fd);
    EXPECT_TRUE(numbered_from_one(log_seqs(other)));

    // Half a second more of not reading, then everything that waited and
    // more, so that the writer has gone on since; then the counters.
    const long pause_ms = 500;
    poll(nullptr, 0, static_cast<int>(std::max(0L, full_ms + pause_ms - now_ms())));
    const long wmem_max = tcp_wmem_max();
    std::string acc;
    const long read_deadline = now_ms() + DEADLINE_MS;
    while (static_cast<long>(acc.size()) < 2 * wmem_max + (1L << 20) && now_ms() < read_deadline)
        read_until(fd, acc, "\n", acc.size(), 1000);
    const std::size_t asked = acc.size();
    ASSERT_TRUE(send_reading(fd, "show lab counters\r", acc));
    ASSERT_TRUE(read_until(fd, acc, "log lines: ", asked));
    const std::size_t answer = acc.find("most output bytes waiting: ", asked);
    ASSERT_NE(answer, std::string::npos);
    ASSERT_TRUE(read_until(fd, acc, "\r\n", answer));
    close(fd);
    const bool reported = read_until(lab.err_fd, lab.errors, "R0: bytes received") &&
                          read_until(lab.err_fd, lab.errors, "\n", lab.errors.find("R0: "));
    EXPECT_EQ(stop_lab(lab, SIGTERM), 0);

    std::smatch m;
    const std::string line = acc.substr(answer, acc.find("\r\n", answer) - answer);
    ASSERT_TRUE(std::regex_match(line, m,
                                 std::regex("most output bytes waiting: (\\d+), output waited: "
                                            "(\\d+) ms, longest output wait: (\\d+) ms, log "
                                            "lines: (\\d+)")))
        << line;
    const std::uint64_t most = std::stoull(m[1]), waited = std::stoull(m[2]),
                        longest = std::stoull(m[3]), logged = std::stoull(m[4]);
    // The socket's queues filled; the lab itself queued at most a batch more.
    EXPECT_GT(most, 16384u);
    EXPECT_LE(most, static_cast<std::uint64_t>(wmem_max) + 65536);
    EXPECT_GE(longest, static_cast<std::uint64_t>(pause_ms));
    EXPECT_GE(waited, longest);
    // Every line, in order, none dropped, and each counted.
    const std::vector<std::uint64_t> seqs = log_seqs(std::string_view(acc).substr(0, answer));
    EXPECT_TRUE(numbered_from_one(seqs));
    ASSERT_FALSE(seqs.empty());
    EXPECT_GE(logged, seqs.back());

    ASSERT_TRUE(reported) << lab.errors;
    Summary sum;
    ASSERT_TRUE(find_summary(lab.errors, 0, sum)) << lab.errors;
    EXPECT_GE(sum.output_waiting, most);
    EXPECT_GE(sum.longest_ms, longest);
    EXPECT_GE(sum.waited_ms, waited);
    EXPECT_GE(sum.log_lines, logged);
}

TEST(LabProgram, BusyPortIsAnError)
{
    LabProcess first, second;
    ASSERT_TRUE(start_lab(first, {"--count=3"}));
    // The second lab's last port is the first lab's first one.
    EXPECT_FALSE(start_lab(second, {"--count=3"}, first.base_port - 2));
    const std::string err = read_all(second.err_fd);
    EXPECT_EQ(wait_exit(second), 1);
    EXPECT_NE(
        err.find("cannot listen on 127.0.0.1 port " + std::to_string(first.base_port) + " (R2)"),
        std::string::npos)
        << err;
    EXPECT_EQ(stop_lab(first, SIGTERM), 0);
}

TEST(LabProgram, CommandLine)
{
    const struct {
        std::vector<std::string> args;
        int status;
        const char *says; // on stdout for status 0, else on stderr
    } cases[] = {
        {{"--help"}, 0, "--base-port"},
        {{"--count", "0"}, 2, "--count needs"},
        {{"--count=101"}, 2, "--count needs"},
        {{"--count"}, 2, "--count needs"},
        {{"--base-port", "x"}, 2, "--base-port needs"},
        {{"--base-port", "65530"}, 2, "above 65535"},
        {{"--log="}, 2, "--log needs"},
        {{"--help"}, 0, "--lossless"},
        {{"--console-rate", "-1"}, 2, "--console-rate needs"},
        {{"--console-rate=1000001"}, 2, "--console-rate needs"},
        {{"--console-rate"}, 2, "--console-rate needs"},
        {{"--line-time", "10001"}, 2, "--line-time needs"},
        {{"--line-time=5ms"}, 2, "--line-time needs"},
        {{"--lossless=1"}, 2, "unknown argument: --lossless=1"},
        {{"--help"}, 0, "--keygen-time"},
        {{"--help"}, 0, "--enable-password"},
        {{"--enable-password=yes"}, 2, "unknown argument: --enable-password=yes"},
        {{"--help"}, 0, "--ask-cursor"},
        {{"--keygen-time", "3601"}, 2, "--keygen-time needs"},
        {{"--keygen-time=-1"}, 2, "--keygen-time needs"},
        {{"--keygen-time=2.5"}, 2, "--keygen-time needs"},
        {{"--help"}, 0, "--log-rate LINES_PER_SECOND"},
        {{"--help"}, 0, "--log-flood"},
        {{"--help"},
         0,
         "most output bytes waiting: U, output\nwaited: T ms, longest output wait: L ms, log "
         "lines: K"},
        {{"--log-rate", "100001"}, 2, "--log-rate needs a number of lines a second 0..100000"},
        {{"--log-rate=-1"}, 2, "--log-rate needs"},
        {{"--log-rate"}, 2, "--log-rate needs"},
        {{"--log-flood=yes"}, 2, "unknown argument: --log-flood=yes"},
        {{"--frobnicate"}, 2, "unknown argument: --frobnicate"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.args[0]);
        LabProcess lab;
        if (start_lab(lab, tc.args, -1)) { // it must never start listening
            ADD_FAILURE() << "started";
            stop_lab(lab, SIGKILL);
            continue;
        }
        const std::string err = read_all(lab.err_fd);
        EXPECT_EQ(wait_exit(lab), tc.status);
        const std::string &said = tc.status == 0 ? lab.output : err;
        EXPECT_NE(said.find(tc.says), std::string::npos) << lab.output << err;
    }
}

TEST_F(LabRun, RealTelnetClientGetsCharacterModeAndEcho)
{
    const char *telnet = "/usr/bin/telnet";
    if (access(telnet, X_OK) != 0)
        GTEST_SKIP() << "telnet is not installed";
    int master = -1;
    const std::string port = std::to_string(lab.base_port + 1);
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(telnet, "telnet", "127.0.0.1", port.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    fcntl(master, F_SETFL, O_NONBLOCK);
    fds.push_back(master);
    std::string screen;
    const bool prompt = read_until(master, screen, "R1>");
    std::size_t from = screen.size();
    const bool enabled = prompt && send_reading(master, "enable\r", screen) &&
                         read_until(master, screen, "R1#", from);
    const std::string typed = screen.substr(from);
    from = screen.size();
    const bool counted = enabled && send_reading(master, "show lab counters\r", screen) &&
                         read_until(master, screen, "\r\nR1#", from);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);

    ASSERT_TRUE(prompt) << screen;
    ASSERT_TRUE(enabled) << screen;
    // In character mode only the router echoes: the command shows up once.
    EXPECT_EQ(count_of(typed, "enable"), 1u) << typed;
    ASSERT_TRUE(counted) << screen;
    // Enter goes out as CR NUL (or CR LF): eight bytes, one line.
    EXPECT_NE(screen.find("bytes received: 8, lines received: 1"), std::string::npos) << screen;
}

} // namespace
