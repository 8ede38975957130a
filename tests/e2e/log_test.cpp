// Records of sessions ("log"), end to end: twik runs with its current
// directory in the test's directory, and a stand-in console writes known
// output, saving its own copy, so that a record's file can be compared byte
// for byte with what the session wrote.
#include "twik_fixture.h"

#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using namespace twik_e2e;

namespace
{

// A console that writes on cue. For part 1, 2, ... it waits until
// DIR/goPART.PORT exists; that file says how many bytes to write at least.
// It writes lines with colours, attributes, cursor hiding and showing, tabs
// and UTF-8 (leaving every mode at its default), then a line "end of part
// PART on PORT"; once its terminal has taken them all, it appends the same
// bytes to DIR/sent.PORT and touches DIR/donePART.PORT. "exit" after the
// number makes this part its last words. Its file size limit is
// raised to the hard one, so that a limit meant for twik's records does not stop its own copy.
constexpr std::string_view kConsoleWriter = R"(stty raw -echo
echo "fake telnet $*"
exec python3 -c '
import os, resource, sys, time
d, port = sys.argv[1], sys.argv[2]
hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
resource.setrlimit(resource.RLIMIT_FSIZE, (hard, hard))
def text(part, size):
    out = bytearray()
    i = 0
    while len(out) < size:
        line = "\x1b[%dm%s.%d.%07d\x1b[0m Gi0/%d \x1b[1mup\x1b[22m \x1b[38;5;%dmcaf\u00e9\x1b[39m\t%s\x1b[0m\r\n" % (
            31 + i % 7, port, part, i, i % 48, i % 256, "=" * (i % 23))
        if i % 100 == 0:
            line = "\x1b[?25l" + line + "\x1b[?25h"
        out += line.encode()
        i += 1
    return bytes(out)
part = 1
while True:
    go = "%s/go%d.%s" % (d, part, port)
    while not os.path.exists(go):
        time.sleep(0.01)
    words = open(go).read().split()
    data = text(part, int(words[0])) + ("end of part %d on %s\r\n" % (part, port)).encode()
    sys.stdout.buffer.write(data)
    sys.stdout.buffer.flush()
    with open(d + "/sent." + port, "ab") as f:
        f.write(data)
    open("%s/done%d.%s" % (d, part, port), "w").close()
    if words[1:]:
        sys.exit(0)
    part += 1
' "DIR" "$2"
)";

constexpr int kMiB = 1024 * 1024;
// Waits for output that takes many reads (megabytes through two terminals).
constexpr milliseconds kLong{45000};

const std::string kListHeading = "\n\nsid      bytes      file\n";

std::string marker(int part, int port)
{
    return "end of part " + std::to_string(part) + " on " + std::to_string(port);
}

// A row of the list of records.
std::string list_row(int sid, long long bytes, const std::string &file)
{
    char head[64];
    snprintf(head, sizeof head, "%3d  %9lld      ", sid, bytes);
    return head + file + "\n";
}

std::string local_stamp(time_t t)
{
    char s[32];
    struct tm tm = {};
    localtime_r(&t, &tm);
    strftime(s, sizeof s, "%Y%m%d-%H%M%S", &tm);
    return s;
}

std::set<std::string> names_in(const std::string &path)
{
    std::set<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(path))
        names.insert(e.path().filename().string());
    return names;
}

class LogTest : public TwikTest
{
  protected:
    void SetUp() override
    {
        TwikTest::SetUp();
        use_telnet(kConsoleWriter);
    }

    // The command line that runs twik with its current directory in cwd, and
    // a umask that lets a file's mode show what twik asked for.
    static std::vector<std::string> in_dir(const std::string &cwd)
    {
        return {"/bin/sh", "-c", "cd \"$0\" && umask 022 && exec \"$@\"", cwd};
    }

    // Starts twik behind the given command words (which end by running the
    // words after them) and waits for the banner and the first prompt.
    ::testing::AssertionResult start_behind(std::vector<std::string> argv)
    {
        argv.push_back(TWIK_BIN);
        if (auto r = tw.start(argv, 24, 80, env); !r)
            return r;
        if (auto r = tw.expect_next(kBannerStart); !r)
            return r;
        return tw.expect(kBannerEnd + kFirstPrompt);
    }

    // Tells the stand-in on port to write a part of at least size bytes;
    // the file appears whole, never half written.
    void cue(int port, int part, int size, bool last = false)
    {
        std::string name = "go" + std::to_string(part) + "." + std::to_string(port);
        dir.write(name + ".tmp", std::to_string(size) + (last ? " exit" : ""));
        ASSERT_EQ(rename(dir.file(name + ".tmp").c_str(), dir.file(name).c_str()), 0);
    }

    // Waits until the stand-in has written a part. The screen is read
    // meanwhile: a shown session cannot write more than the screen takes.
    ::testing::AssertionResult wait_done(int port, int part)
    {
        std::string done = dir.file("done" + std::to_string(part) + "." + std::to_string(port));
        auto done_yet = [&] {
            tw.collect_now();
            return access(done.c_str(), F_OK) == 0;
        };
        if (wait_until(done_yet, kLong))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the stand-in did not finish part " << part;
    }

    std::string sent(int port) const
    {
        return dir.file("sent." + std::to_string(port));
    }

    // Types line and Enter, expects an answer line that begins with head and
    // then the prompt; what follows head on that line goes to rest.
    ::testing::AssertionResult answer(const std::string &line, const std::string &head,
                                      std::string *rest)
    {
        if (auto r = type(enter(line)); !r)
            return r;
        if (auto r = tw.expect_next(line + "\n\r" + head); !r)
            return r;
        size_t from = tw.output().size() - tw.unread().size();
        if (auto r = tw.expect(kPrompt); !r)
            return r;
        size_t to = tw.output().size() - tw.unread().size() - kPrompt.size();
        *rest = tw.output().substr(from, to - from);
        if (rest->find('\n') != std::string::npos)
            return ::testing::AssertionFailure()
                   << "more than one line before the prompt: " << escape(*rest);
        return ::testing::AssertionSuccess();
    }

    // "log N" at the prompt; the name of the file it answers with.
    ::testing::AssertionResult start_log(int sid, std::string *file)
    {
        std::string n = std::to_string(sid);
        return answer("log " + n, "log of session " + n + " goes to ", file);
    }

    // "log" at the prompt lists exactly these rows.
    ::testing::AssertionResult expect_list(const std::string &rows)
    {
        if (auto r = type(enter("log")); !r)
            return r;
        return tw.expect_next("log" + kListHeading + rows + kPrompt);
    }
};

// A record holds every byte its session wrote, shown and hidden, escape
// sequences and all, and nothing before it started or after it stopped; it
// goes to a private file named after the session and the time, in twik's
// current directory, and "log" lists it with the bytes written.
TEST_F(LogTest, HoldsExactlyWhatTheSessionWroteShownAndHidden)
{
    ASSERT_TRUE(start_behind(in_dir(dir.path())));
    ASSERT_TRUE(open_session("r1 core", 2001));
    ASSERT_TRUE(back_to_prompt());
    time_t before = time(nullptr);
    std::string file;
    ASSERT_TRUE(start_log(0, &file));
    time_t after = time(nullptr);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(file, m, std::regex(R"(r1-core-(\d{8}-\d{6})\.log)")))
        << escape(file);
    EXPECT_GE(m[1].str(), local_stamp(before));
    EXPECT_LE(m[1].str(), local_stamp(after));
    const std::string path = dir.file(file);
    struct stat st = {};
    ASSERT_EQ(stat(path.c_str(), &st), 0) << "no " << path;
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Shown: the session is current and the screen follows it.
    ASSERT_TRUE(type(enter("0")));
    ASSERT_TRUE(tw.expect_next("0\n"));
    cue(2001, 1, 2 * kMiB);
    ASSERT_TRUE(tw.expect(marker(1, 2001) + "\n", kLong));
    ASSERT_TRUE(back_to_prompt());

    // Hidden: another session is current.
    ASSERT_TRUE(open_session("r2", 2002));
    cue(2001, 2, 2 * kMiB);
    ASSERT_TRUE(wait_done(2001, 2));
    const std::string expected = read_file(sent(2001));
    ASSERT_GT(expected.size(), 4u * kMiB);
    ASSERT_TRUE(wait_file_content(path, expected, kLong));

    ASSERT_TRUE(back_to_prompt());
    ASSERT_TRUE(expect_list(list_row(0, static_cast<long long>(expected.size()), file)));
    std::string ended;
    ASSERT_TRUE(answer("log 0 off", "log of session 0 (" + file + ") ended, ", &ended));
    EXPECT_EQ(ended, std::to_string(expected.size()) + " bytes");
    ASSERT_TRUE(expect_list(""));

    // Output after the stop reaches the screen but not the file.
    cue(2001, 3, 1000);
    ASSERT_TRUE(wait_done(2001, 3));
    ASSERT_TRUE(type(enter("0")));
    ASSERT_TRUE(tw.expect(marker(3, 2001), kLong));
    EXPECT_TRUE(read_file(path) == expected) << "the file changed after log 0 off";
}

enum class Limit { FileSize, SmallFileSystem };

constexpr long long kFileSizeLimit = 100000;

struct WriteErrorCase {
    const char *name;
    Limit limit;
    const char *reason;  // as the notice says it
    bool named_file;     // "log 0 FILE" into a file with earlier content
    long long file_size; // what the file holds in the end; -1: any size below the output's
};

void PrintTo(const WriteErrorCase &c, std::ostream *os)
{
    *os << c.name;
}

class LogWriteError : public LogTest, public ::testing::WithParamInterface<WriteErrorCase>
{
  protected:
    // Starts twik so that its records' files refuse writes after some bytes.
    // Empty, or why this system does not allow that.
    std::string start_limited()
    {
        if (GetParam().limit == Limit::FileSize) {
            // The soft limit only: the stand-in raises its own again.
            if (access("/usr/bin/prlimit", X_OK) != 0)
                return "no /usr/bin/prlimit";
            std::vector<std::string> argv = in_dir(dir.path());
            argv.insert(argv.end(),
                        {"/usr/bin/prlimit",
                         "--fsize=" + std::to_string(kFileSizeLimit) + ":unlimited", "--"});
            EXPECT_TRUE(start_behind(argv));
            return "";
        }
        // A tiny file system of twik's own, in a mount namespace of its own.
        if (access("/usr/bin/unshare", X_OK) != 0)
            return "no /usr/bin/unshare";
        const std::string small = dir.file("small");
        std::filesystem::create_directory(small);
        const std::string mount = "mount -t tmpfs -o size=64k tmpfs \"$0\"";
        PlainRun probe =
            run_without_terminal({"/usr/bin/unshare", "-m", "/bin/sh", "-c", mount, small}, env,
                                 StdinKind::DevNull, std::nullopt);
        if (!exited_with(probe.status, 0))
            return "cannot mount a tmpfs in a private mount namespace: " + probe.output;
        EXPECT_TRUE(start_behind({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                  mount + " && cd \"$0\" && exec \"$@\"", small}));
        return "";
    }
};

// A file that refuses a write ends its record alone: the session goes on on
// the screen, Ctrl+X brings the prompt at once with a notice that names the
// record and the reason, the file holds the session's output from the start
// up to where it was refused, and twik still quits as usual.
TEST_P(LogWriteError, StopsTheRecordAloneWithANotice)
{
    if (std::string why = start_limited(); !why.empty())
        GTEST_SKIP() << why;
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(open_session("r1 core", 2001));
    ASSERT_TRUE(back_to_prompt());

    std::string file = "r1.log";
    const std::string earlier = "earlier content\n";
    std::string rest;
    if (GetParam().named_file) {
        dir.write(file, earlier, 0644);
        ASSERT_TRUE(answer("log 0 " + file, "log of session 0 goes to ", &rest));
        EXPECT_EQ(rest, file);
    } else {
        ASSERT_TRUE(start_log(0, &file));
    }
    // The file as twik sees it, in its own current directory.
    const std::string path = "/proc/" + std::to_string(tw.pid()) + "/cwd/" + file;

    ASSERT_TRUE(type(enter("0")));
    ASSERT_TRUE(tw.expect_next("0\n"));
    cue(2001, 1, 300000);
    ASSERT_TRUE(tw.expect(marker(1, 2001) + "\n", kLong)) << "the session is no longer shown";
    ASSERT_TRUE(wait_done(2001, 1));
    ASSERT_TRUE(type(std::string(1, kCtrlX)));
    EXPECT_TRUE(tw.expect_next("\n\rlog of session 0 (" + file + ") stopped: " + GetParam().reason +
                               kPrompt));
    ASSERT_TRUE(expect_list(""));

    std::string got = read_file(path);
    std::string head = GetParam().named_file ? earlier : "";
    std::string output = read_file(sent(2001));
    ASSERT_GE(got.size(), head.size());
    EXPECT_EQ(got.substr(0, head.size()), head);
    std::string recorded = got.substr(head.size());
    EXPECT_GT(recorded.size(), 0u);
    EXPECT_LT(recorded.size(), output.size());
    EXPECT_TRUE(output.compare(0, recorded.size(), recorded) == 0)
        << "the file is not the start of the session's output";
    if (GetParam().file_size >= 0) {
        EXPECT_EQ(static_cast<long long>(got.size()), GetParam().file_size);
    }

    ASSERT_TRUE(type(std::string(1, kCtrlP)));
    EXPECT_TRUE(exited_with(tw.wait_exit(), 1));
}

INSTANTIATE_TEST_SUITE_P(Files, LogWriteError,
                         ::testing::Values(WriteErrorCase{"file_too_large", Limit::FileSize,
                                                          "File too large", true, kFileSizeLimit},
                                           WriteErrorCase{"file_system_full",
                                                          Limit::SmallFileSystem,
                                                          "No space left on device", false, -1}),
                         [](const auto &info) { return std::string(info.param.name); });

enum class Quit { SessionEnds, Sigterm, CtrlP };

struct EndCase {
    const char *name;
    Quit how;
    bool hidden;      // another session is current while the logged one writes
    bool twik_halted; // twik is stopped while the session writes its last part
    int size;         // bytes the session writes while logged
};

void PrintTo(const EndCase &c, std::ostream *os)
{
    *os << c.name;
}

class LogEnd : public LogTest, public ::testing::WithParamInterface<EndCase>
{
};

// A record that ends with its session, or with twik, holds everything the
// session wrote up to the end: its last words too, also when they were still
// unread in its terminal when the end came (twik halted meanwhile).
TEST_P(LogEnd, FileHoldsTheOutputUpToTheEnd)
{
    const EndCase &c = GetParam();
    ASSERT_TRUE(start_behind(in_dir(dir.path())));
    ASSERT_TRUE(open_session("r1 core", 2001));
    ASSERT_TRUE(back_to_prompt());
    std::string file;
    ASSERT_TRUE(start_log(0, &file));
    if (c.hidden) {
        ASSERT_TRUE(open_session("r2", 2002));
        ASSERT_TRUE(back_to_prompt());
    } else {
        ASSERT_TRUE(type(enter("0")));
        ASSERT_TRUE(tw.expect_next("0\n"));
    }

    if (c.twik_halted) {
        ASSERT_EQ(kill(tw.pid(), SIGSTOP), 0);
        ASSERT_TRUE(wait_until([&] { return process_state(tw.pid()) == 'T'; }));
    }
    cue(2001, 1, c.size, c.how == Quit::SessionEnds);
    bool written = wait_done(2001, 1);
    if (written && c.how == Quit::SessionEnds && c.twik_halted)
        written = wait_until([&] { return zombie_children_of(tw.pid()).size() == 1; });
    if (c.twik_halted) {
        if (c.how == Quit::Sigterm)
            kill(tw.pid(), SIGTERM); // waits until twik runs again
        ASSERT_EQ(kill(tw.pid(), SIGCONT), 0);
    }
    ASSERT_TRUE(written) << "the session did not write all or did not end";
    if (!c.hidden) {
        ASSERT_TRUE(tw.expect(marker(1, 2001) + "\n", kLong));
    }
    if (c.how == Quit::Sigterm && !c.twik_halted) {
        ASSERT_EQ(kill(tw.pid(), SIGTERM), 0);
    }
    if (c.how == Quit::CtrlP) {
        ASSERT_TRUE(type(std::string(1, kCtrlP)));
    }

    const std::string expected = read_file(sent(2001));
    if (c.how == Quit::SessionEnds) {
        ASSERT_TRUE(wait_sessions(c.hidden ? 1 : 0));
        EXPECT_TRUE(wait_file_content(dir.file(file), expected, kLong));
        // The end is said at once, shown or hidden behind the prompt.
        const std::string said = "\n\rsession 0 (r1 core) ended";
        ASSERT_TRUE(tw.expect(said + kPrompt, kLong));
        ASSERT_TRUE(type(enter("log")));
        ASSERT_TRUE(tw.expect_next("log" + kListHeading + kPrompt));
    } else {
        EXPECT_TRUE(exited_with(tw.wait_exit(kLong), 1));
        EXPECT_TRUE(wait_file_content(dir.file(file), expected));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, LogEnd,
    ::testing::Values(
        EndCase{"session_ends_shown", Quit::SessionEnds, false, false, 300000},
        EndCase{"session_ends_hidden", Quit::SessionEnds, true, false, 300000},
        EndCase{"session_ends_shown_twik_halted", Quit::SessionEnds, false, true, 3000},
        EndCase{"session_ends_hidden_twik_halted", Quit::SessionEnds, true, true, 3000},
        EndCase{"sigterm_shown", Quit::Sigterm, false, false, 300000},
        EndCase{"sigterm_hidden_twik_halted", Quit::Sigterm, true, true, 3000},
        EndCase{"ctrl_p_hidden", Quit::CtrlP, true, false, 300000}),
    [](const auto &info) { return std::string(info.param.name); });

struct LineCase {
    const char *name;
    std::string line;   // typed, then Enter
    std::string output; // everything twik prints after the line's echo
    int kept;           // characters left on the command line (not a command)
};

void PrintTo(const LineCase &c, std::ostream *os)
{
    *os << c.name;
}

class LogLine : public LogTest, public ::testing::WithParamInterface<LineCase>
{
};

// Lines that start no record, with session 0 running: a wrong one is answered
// by one line; one that is no log command rings the bell and stays on the
// command line, trimmed, as any unknown line does. None creates a file.
TEST_P(LogLine, StartsNoRecord)
{
    ASSERT_TRUE(start_behind(in_dir(dir.path())));
    ASSERT_TRUE(open_session("r1 core", 2001));
    ASSERT_TRUE(back_to_prompt());
    const std::set<std::string> files = names_in(dir.path());
    ASSERT_TRUE(type(enter(GetParam().line)));
    ASSERT_TRUE(type(std::string(static_cast<size_t>(GetParam().kept) + 1, kDelete)));
    ASSERT_TRUE(type(enter("Z")));
    EXPECT_TRUE(tw.expect_next(GetParam().line + GetParam().output +
                               repeat("\b \b", GetParam().kept) + kVersionAfterZ));
    ASSERT_TRUE(expect_list(""));
    EXPECT_EQ(names_in(dir.path()), files);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LogLine,
    ::testing::Values(
        LineCase{"no_session_9", "log 9", "\n\rlog: no session 9" + kPrompt, 0},
        LineCase{"no_session_1_file", "log 1 r1.log", "\n\rlog: no session 1" + kPrompt, 0},
        LineCase{"letter", "log x", "\n\rbad session number" + kPrompt, 0},
        LineCase{"ten", "log 10", "\n\rbad session number" + kPrompt, 0},
        LineCase{"negative", "log -1", "\n\rbad session number" + kPrompt, 0},
        LineCase{"too_many_words", "log 0 a b", "\n\rusage: log [N [off | FILE]]" + kPrompt, 0},
        LineCase{"off_not_logged", "log 0 off", "\n\rsession 0 is not logged" + kPrompt, 0},
        LineCase{"lo", "lo 1", "\a", 4}, LineCase{"log_glued", "log0", "\a", 4},
        LineCase{"logs", "logs 0", "\a", 6}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
