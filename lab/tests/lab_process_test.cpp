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
#include <pty.h>
#include <random>
#include <regex>
#include <sstream>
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

class LabRun : public ::testing::Test
{
  protected:
    LabProcess lab;
    std::string log_path;
    std::vector<int> fds;

    void SetUp() override
    {
        log_path = temp_path("log");
        ASSERT_TRUE(start_lab(lab, {"--count", "2", "--log", log_path}));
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
    ASSERT_TRUE(type_and_wait(fb, b, "show lab counters\r", "lines received: 1\r\nR0>"));
}

TEST_F(LabRun, HostileBytesLeaveTheServerAnswering)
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

TEST_F(LabRun, PasteArrivesWholeInCountersAndLog)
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
                               ", lines received: " + std::to_string(paste_lines + 3) + "\r\nR1#";
    ASSERT_TRUE(type_and_wait(fd, acc, ask, expect)) << acc.substr(acc.size() - 200);
    EXPECT_EQ(count_of(acc, "\r\nR1(config)#"), static_cast<std::size_t>(paste_lines + 1));
    EXPECT_EQ(file_contents(log_path), sent + ask);
}

TEST_F(LabRun, SlowReaderLosesNoOutput)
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
    ASSERT_TRUE(read_until(fd, acc, "lines received: " + std::to_string(shows + 1) + "\r\nR0#"));
    EXPECT_EQ(count_of(acc, "Building configuration...\r\n"), static_cast<std::size_t>(shows));
    EXPECT_EQ(count_of(acc, "\r\nend\r\nR0#"), static_cast<std::size_t>(shows));
}

TEST(LabProgram, StopsCleanlyOnTermAndInt)
{
    for (int sig : {SIGTERM, SIGINT}) {
        LabProcess lab;
        ASSERT_TRUE(start_lab(lab, {"--count=1"}));
        const int fd = connect_loopback(AF_INET, lab.base_port, 0);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(stop_lab(lab, sig), 0) << "signal " << sig;
        if (fd >= 0)
            close(fd);
    }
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
