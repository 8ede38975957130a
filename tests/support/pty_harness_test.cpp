// The pty harness against ordinary programs: what the end-to-end tests rely on
// (output collection, terminal state, process tree, files) has to hold first.
#include "pty_harness.h"

#include <csignal>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace pty_harness;

namespace
{

constexpr milliseconds kShort{300}; // only where a failure is the expected answer

std::vector<std::string> sh(const std::string &script)
{
    return {"/bin/sh", "-c", script};
}

class Harness : public ::testing::Test
{
  protected:
    TempDir dir;
    std::vector<std::string> env = make_env(dir.file("bin"), dir.path());
    PtyProcess p;
};

TEST_F(Harness, OutputIsTextAsWrittenAndCursorMovesForward)
{
    ASSERT_TRUE(p.start(sh("printf 'one\\ntwo\\r\\n\\001one\\r'; exec cat"), 24, 80, env));
    ASSERT_TRUE(p.expect_next("one\ntwo\r\n\x01"));
    // The terminal added a carriage return before each line feed; the raw
    // bytes keep it.
    EXPECT_EQ(p.raw_output().substr(0, 11), "one\r\ntwo\r\r\n");
    ASSERT_TRUE(p.expect("one"));
    // "two" lies before the cursor now.
    auto again = p.expect("two", kShort);
    EXPECT_FALSE(again);
    // The trailing carriage return is held back: it might still turn out to
    // be the terminal's own in front of a line feed.
    EXPECT_EQ(p.unread(), "");
    auto wrong = p.expect_next("zz", kShort);
    ASSERT_FALSE(wrong);
    EXPECT_NE(std::string(wrong.message()).find("at byte 0"), std::string::npos) << wrong.message();
}

TEST_F(Harness, FailureMessagesShowWhatArrivedEscaped)
{
    ASSERT_TRUE(p.start(sh("printf 'abc\\033[A\\t\\\\x'; exec cat"), 24, 80, env));
    ASSERT_TRUE(p.expect("abc"));
    auto r = p.expect("nothing like it", kShort);
    ASSERT_FALSE(r);
    EXPECT_NE(std::string(r.message()).find("\\x1b[A\\t\\\\x"), std::string::npos) << r.message();
    auto n = p.expect_next("\x1b[B", kShort);
    ASSERT_FALSE(n);
    EXPECT_NE(std::string(n.message()).find("at byte 2"), std::string::npos) << n.message();
}

TEST_F(Harness, TerminalWithoutLineFeedTranslationIsTakenAsIs)
{
    termios t{};
    cfmakeraw(&t);
    t.c_cflag |= CREAD | CS8;
    ASSERT_TRUE(p.start(sh("printf 'a\\nb\\r\\nc\\r'; exec cat"), 24, 80, env, &t));
    ASSERT_TRUE(p.expect_next("a\nb\r\nc\r"));
    EXPECT_EQ(p.raw_output(), "a\nb\r\nc\r");
}

TEST_F(Harness, ProgramGetsWindowSizeEnvironmentAndControllingTerminal)
{
    env.push_back("FOO=bar baz");
    // /dev/tty opens only for a process with a controlling terminal.
    ASSERT_TRUE(p.start(sh("stty size; tty; echo \"$FOO\"; : < /dev/tty && echo ctty; exec cat"),
                        30, 100, env));
    ASSERT_FALSE(p.slave_name().empty());
    EXPECT_TRUE(p.expect_next("30 100\n" + p.slave_name() + "\nbar baz\nctty\n"));
    EXPECT_EQ(getsid(p.pid()), p.pid()) << "not a session leader";
}

TEST_F(Harness, ProgramInheritsOnlyTheTerminalDescriptors)
{
    // A descriptor without close-on-exec, as a shell may leave to the test
    // runner, so that the check holds whatever the runner itself inherited.
    int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    // No echo: the only answer to a line is cat's.
    termios t{};
    cfmakeraw(&t);
    t.c_cflag |= CREAD | CS8;
    auto started = p.start({"/bin/cat"}, 24, 80, env, &t);
    close(leaked);
    ASSERT_TRUE(started);
    // Counted once cat has copied a line, when its exec is surely over: the
    // new name shows in /proc before exec has closed the close-on-exec
    // descriptors, and a count taken then may see one of them.
    ASSERT_TRUE(p.send("ping\n"));
    ASSERT_TRUE(p.expect("ping"));
    EXPECT_EQ(open_fd_count(p.pid()), 3);
}

TEST_F(Harness, ProgramNotFoundFailsTheStart)
{
    auto r = p.start({dir.file("no-such-program")}, 24, 80, env);
    ASSERT_FALSE(r);
    EXPECT_NE(std::string(r.message()).find("No such file"), std::string::npos) << r.message();
}

struct TerminalChange {
    const char *name;
    std::vector<std::string> argv;
    bool restored;
};

class TerminalState : public Harness, public ::testing::WithParamInterface<TerminalChange>
{
};

TEST_P(TerminalState, ComparedWithBeforeTheStartAfterTheProgramEnded)
{
    ASSERT_TRUE(p.start(GetParam().argv, 24, 80, env));
    ASSERT_TRUE(exited_with(p.wait_exit(), 0));
    EXPECT_EQ(static_cast<bool>(p.terminal_restored()), GetParam().restored)
        << p.terminal_restored().message();
}

INSTANTIATE_TEST_SUITE_P(
    Programs, TerminalState,
    ::testing::Values(TerminalChange{"untouched", sh("true"), true},
                      TerminalChange{"echo_off", sh("stty -echo"), false},
                      TerminalChange{"echo_off_and_on", sh("stty -echo; stty echo"), true},
                      TerminalChange{"erase_key", sh("stty erase ^H"), false},
                      TerminalChange{"speed", sh("stty 9600"), false},
                      TerminalChange{
                          "nonblocking",
                          {"/usr/bin/perl", "-MFcntl", "-e",
                           "fcntl(STDIN, F_SETFL, fcntl(STDIN, F_GETFL, 0) | O_NONBLOCK) or die"},
                          false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Harness, WaitExitReportsTheStatus)
{
    ASSERT_TRUE(p.start(sh("exit 3"), 24, 80, env));
    auto status = p.wait_exit();
    EXPECT_TRUE(exited_with(status, 3));
    auto wrong = exited_with(status, 1);
    ASSERT_FALSE(wrong);
    EXPECT_NE(std::string(wrong.message()).find("exited with status 3"), std::string::npos);
    EXPECT_FALSE(killed_by(status, SIGABRT));
    // Asking again gives the same answer.
    EXPECT_TRUE(exited_with(p.wait_exit(), 3));
}

TEST_F(Harness, HangupEndsAProgramThatReadsTheTerminal)
{
    ASSERT_TRUE(p.start({"/bin/cat"}, 24, 80, env));
    ASSERT_TRUE(p.send("x"));
    ASSERT_TRUE(p.expect("x")); // cat is reading: the echo came back
    p.hangup();
    EXPECT_TRUE(killed_by(p.wait_exit(), SIGHUP));
}

TEST_F(Harness, SeesChildrenDescendantsAndZombies)
{
    ASSERT_TRUE(p.start(sh("sleep 30 & (sleep 31 & wait) & echo started; wait"), 24, 80, env));
    ASSERT_TRUE(p.expect("started"));
    EXPECT_TRUE(wait_until([&] { return descendants_of(p.pid()).size() == 3; }));
    EXPECT_EQ(children_of(p.pid()).size(), 2u);

    PtyProcess z;
    // The shell starts a short child and then becomes a program that never
    // waits for it: the child stays a zombie.
    ASSERT_TRUE(z.start(sh("sleep 0 & exec sleep 30"), 24, 80, env));
    EXPECT_TRUE(wait_until([&] { return zombie_children_of(z.pid()).size() == 1; }));
    EXPECT_EQ(process_state(zombie_children_of(z.pid()).at(0)), 'Z');
}

TEST_F(Harness, OrphansComeToTheTestAndAreCleanedUp)
{
    {
        PtyProcess q;
        ASSERT_TRUE(q.start(sh("sleep 30 & echo \"orphan $!\""), 24, 80, env));
        ASSERT_TRUE(q.expect("orphan "));
        ASSERT_TRUE(exited_with(q.wait_exit(), 0));
        // The background sleep outlived its shell and now is ours.
        EXPECT_TRUE(wait_until([] { return children_of(getpid()).size() == 1; }));
    }
    EXPECT_TRUE(wait_until([] { return children_of(getpid()).empty(); }))
        << "children left: " << children_of(getpid()).size();
}

TEST_F(Harness, RunningProgramCostIsMeasurable)
{
    ASSERT_TRUE(p.start(sh("echo go; while :; do :; done"), 24, 80, env));
    ASSERT_TRUE(p.expect("go"));
    auto before = process_cost(p.pid());
    ASSERT_TRUE(before);
    EXPECT_TRUE(wait_until([&] {
        auto now = process_cost(p.pid());
        return now && now->cpu_ticks > before->cpu_ticks + 5;
    }));
}

TEST_F(Harness, LargeInputAndEchoDoNotBlockEachOther)
{
    ASSERT_TRUE(p.start(sh("stty raw -echo; echo ready; exec cat"), 24, 80, env));
    ASSERT_TRUE(p.expect("ready\n"));
    std::string data;
    for (int i = 0; data.size() < 200000; i++)
        data += "line " + std::to_string(i) + " ";
    ASSERT_TRUE(p.send(data));
    EXPECT_TRUE(p.expect_next(data));
}

TEST_F(Harness, FileContentIsComparedWhenComplete)
{
    std::string rx = dir.file("rx");
    ASSERT_TRUE(p.start(sh("stty raw -echo; echo ready; exec cat > " + rx), 24, 80, env));
    ASSERT_TRUE(p.expect("ready\n"));
    ASSERT_TRUE(p.send(std::string("a\x03\r\n\x7f#", 6)));
    EXPECT_TRUE(wait_file_content(rx, std::string("a\x03\r\n\x7f#", 6)));
    ASSERT_TRUE(p.send("xy#"));
    auto r = wait_file_content(rx, std::string("a\x03\r\n\x7f#xz#", 9));
    ASSERT_FALSE(r);
    EXPECT_NE(std::string(r.message()).find("first difference at byte 7"), std::string::npos)
        << r.message();
}

TEST_F(Harness, ScriptsInTheTestDirectoryComeFirstOnPath)
{
    dir.write_script("bin/telnet", "echo \"stand-in $*\"\n");
    ASSERT_TRUE(p.start(sh("telnet localhost 2001"), 24, 80, env));
    EXPECT_TRUE(p.expect_next("stand-in localhost 2001\n"));
}

struct PlainCase {
    const char *name;
    StdinKind in;
    bool to_file;
};

class WithoutTerminal : public Harness, public ::testing::WithParamInterface<PlainCase>
{
};

TEST_P(WithoutTerminal, OutputAndSignalOfTheProgram)
{
    std::optional<std::string> file;
    if (GetParam().to_file)
        file = dir.file("out");
    auto r =
        run_without_terminal(sh("test -t 0 || echo 'no tty'; read x || echo eof; kill -ABRT $$"),
                             env, GetParam().in, file);
    EXPECT_EQ(r.output, "no tty\neof\n");
    EXPECT_TRUE(killed_by(r.status, SIGABRT));
}

INSTANTIATE_TEST_SUITE_P(Inputs, WithoutTerminal,
                         ::testing::Values(PlainCase{"pipe", StdinKind::Pipe, false},
                                           PlainCase{"pipe_to_file", StdinKind::Pipe, true},
                                           PlainCase{"devnull", StdinKind::DevNull, false}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
