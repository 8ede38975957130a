#include "twik_fixture.h"

#include <cstdio>
#include <unistd.h>

namespace twik_e2e
{

termios unusual_settings()
{
    termios t{};
    // ICRNL has to stay in this set: Enter is sent as a carriage return, and twik gets its line
    // feed through this translation.
    t.c_iflag = ICRNL | IUTF8 | IMAXBEL | BRKINT;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = CS8 | CREAD | HUPCL;
    t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN;
    t.c_cc[VINTR] = 0x03;
    t.c_cc[VQUIT] = 0x1c;
    t.c_cc[VERASE] = 0x08;
    t.c_cc[VKILL] = 0x15;
    t.c_cc[VEOF] = 0x04;
    t.c_cc[VSUSP] = 0x1a;
    // Line mode ignores these two values, but raw mode overwrites them, so odd numbers show
    // whether twik puts them back.
    t.c_cc[VTIME] = 7;
    t.c_cc[VMIN] = 4;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    return t;
}

// Both texts land inside single quotes as printf formats, so a single quote would end the string
// and a percent sign would start a conversion. DIR stays in the script until use_telnet fills it
// in.
std::string writes_on_cue(std::string_view output, std::string_view later)
{
    std::string script = "stty raw -echo\n"
                         "echo \"fake telnet $*\"\n"
                         "while [ ! -e \"DIR/go.$2\" ]; do sleep 0.01; done\n"
                         "printf '" +
                         std::string(output) + "'\n";
    if (!later.empty())
        script += "while [ ! -e \"DIR/go2.$2\" ]; do sleep 0.01; done\n"
                  "printf '" +
                  std::string(later) + "'\n";
    return script + "exec cat >> \"DIR/rx.$2\"\n";
}

std::string enter(const std::string &line)
{
    return line + kEnter;
}

std::string repeat(const std::string &s, int n)
{
    std::string out;
    for (int i = 0; i < n; i++)
        out += s;
    return out;
}

std::string as_received(const std::string &typed)
{
    std::string s;
    for (char c : typed) {
        s += c;
        if (c == '\r')
            s += '\n';
    }
    return s;
}

std::vector<int> private_numbers(const std::string &params)
{
    // Empty params are not allowed, since substr(1) would throw. The added ';' closes the last
    // field: ">1;;3" becomes "1;;3;" and gives 1, -1, 3, while a marker alone gives a single -1.
    std::vector<int> out;
    std::string rest = params.substr(1) + ";";
    for (size_t start = 0, end; (end = rest.find(';', start)) != std::string::npos; start = end + 1)
        out.push_back(end > start ? std::stoi(rest.substr(start, end - start)) : -1);
    return out;
}

std::string show_row(int sid, const std::string &command, const std::string &name)
{
    char head[64];
    snprintf(head, sizeof head, "%3d      %7s      ", sid, command.c_str());
    // The name is joined outside the buffer, so its length is not limited by the 64 bytes of head.
    return head + name + "\n";
}

void TwikTest::SetUp()
{
    ASSERT_FALSE(dir.path().empty()) << "no temporary directory";
    env = make_env(dir.file("bin"), dir.path());
    use_telnet(kRecorder);
}

void TwikTest::use_telnet(std::string_view script)
{
    std::string body(script);
    for (size_t pos; (pos = body.find("DIR")) != std::string::npos;)
        body.replace(pos, 3, dir.path());
    dir.write_script("bin/telnet", body);
}

::testing::AssertionResult TwikTest::start_twik(const termios *settings, unsigned short rows,
                                                unsigned short cols)
{
    if (auto r = tw.start({TWIK_BIN}, rows, cols, env, settings); !r)
        return r;
    if (auto r = tw.expect_next(kBannerStart); !r)
        return r;
    return tw.expect(kBannerEnd + kFirstPrompt);
}

::testing::AssertionResult TwikTest::open_session(const std::string &line, int port)
{
    if (auto r = type(line + kEnter); !r)
        return r;
    // The line's echo, then the line feed of a started session.
    if (auto r = tw.expect_next(line + "\n"); !r)
        return r;
    return tw.expect_next("fake telnet localhost " + std::to_string(port) + "\n");
}

::testing::AssertionResult TwikTest::back_to_prompt()
{
    if (auto r = type(std::string(1, kCtrlX)); !r)
        return r;
    return tw.expect_next(kPrompt);
}

::testing::AssertionResult TwikTest::to_prompt()
{
    if (auto r = type(std::string(1, kCtrlX)); !r)
        return r;
    return tw.expect(kPrompt);
}

::testing::AssertionResult TwikTest::wait_sessions(size_t n)
{
    std::vector<pid_t> kids;
    // kids is refilled on each try, so after a timeout the message reports the last count seen. An
    // ended but uncollected child keeps the condition false.
    bool ok = wait_until([&] {
        kids = children_of(tw.pid());
        return kids.size() == n && zombie_children_of(tw.pid()).empty();
    });
    if (ok)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "twik has " << kids.size() << " children (" << zombie_children_of(tw.pid()).size()
           << " of them ended and not collected), expected " << n << " running";
}

::testing::AssertionResult TwikTest::all_gone(const std::vector<pid_t> &pids)
{
    // This looks once and does not wait, so it belongs after wait_exit, when twik should already
    // have ended and collected its sessions.
    for (pid_t p : pids) {
        if (char state = process_state(p); state != 0)
            return ::testing::AssertionFailure()
                   << "process " << p << " is still there, state " << state;
    }
    if (auto left = children_of(getpid()); !left.empty())
        return ::testing::AssertionFailure()
               << left.size() << " processes were left behind (now children of the test)";
    return ::testing::AssertionSuccess();
}

} // namespace twik_e2e
