/*
 * Adds to the basic fixture the checks that twik returns to its starting state after trouble.
 * start() records the descriptor count that descriptors_back() later compares with, so it must run
 * first. Process checks combine a list of pids taken while twik was alive with the orphans that
 * have since come to the test process. Screen output is either matched exactly or, for floods,
 * searched at a throttled pace.
 */
#include "fault_support.h"

#include <algorithm>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace twik_fault
{

std::string show_answer(const std::string &rows)
{
    // No line feed is needed after the echoed command, because the heading begins with its own.
    return "show" + kShowHeading + rows + kPrompt;
}

std::vector<pid_t> orphans_running(const std::vector<pid_t> &keep)
{
    std::vector<pid_t> running;
    for (pid_t c : children_of(getpid())) {
        if (std::find(keep.begin(), keep.end(), c) != keep.end())
            continue;
        // A zombie no longer runs, so it is collected here and left out; WNOHANG keeps the call
        // from blocking.
        if (process_state(c) == 'Z') {
            waitpid(c, nullptr, WNOHANG);
            continue;
        }
        running.push_back(c);
    }
    return running;
}

::testing::AssertionResult nothing_left_running(const std::vector<pid_t> &pids,
                                                const std::vector<pid_t> &keep)
{
    std::vector<pid_t> left;
    bool ok = wait_until([&] {
        left = orphans_running(keep);
        for (pid_t p : pids) {
            char state = process_state(p);
            // The pids cover processes that still have another parent, the orphan list those
            // already inherited. One process can be in both, so it is added only once.
            if (state != 0 && state != 'Z' && std::find(left.begin(), left.end(), p) == left.end())
                left.push_back(p);
        }
        return left.empty();
    });
    if (ok)
        return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    failure << left.size() << " process(es) still running:";
    for (pid_t p : left) {
        std::string cmdline = read_file("/proc/" + std::to_string(p) + "/cmdline");
        // The kernel separates the arguments in cmdline with NUL bytes; spaces make the message
        // readable.
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        failure << "\n  pid " << p << " state " << process_state(p) << ": " << cmdline;
    }
    return failure;
}

bool read_slowly_until(PtyProcess &p, const std::function<bool()> &cond, milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // Reading before testing cond, and testing before the deadline, gives the output of the
        // last turn a chance even when time has run out.
        p.collect_now();
        if (cond())
            return true;
        if (Clock::now() >= deadline)
            return false;
        // With no descriptors to watch, poll is just a 20 ms sleep.
        poll(nullptr, 0, 20);
    }
}

::testing::AssertionResult wait_for_text(PtyProcess &p, std::string_view text, size_t *from,
                                         milliseconds timeout)
{
    bool found = read_slowly_until(
        p,
        [&] {
            const std::string &out = p.output();
            // After a miss, *from moves up to the first place where a match could still be
            // incomplete. With 100 bytes of output and a text of 8 it becomes 93, as a match at 92
            // would have been whole and found. A hit leaves *from on the match, so a caller
            // looking for the same text again must step past it.
            size_t pos = out.find(text, *from);
            if (pos != std::string::npos) {
                *from = pos;
                return true;
            }
            // Only the last bytes may still be the start of a match.
            if (out.size() >= text.size())
                *from = std::max(*from, out.size() - text.size() + 1);
            return false;
        },
        timeout);
    if (found)
        return ::testing::AssertionSuccess();
    const std::string &out = p.output();
    size_t tail = out.size() > 300 ? out.size() - 300 : 0;
    return ::testing::AssertionFailure()
           << "did not see \"" << escape(text) << "\" within " << timeout.count() << " ms; "
           << out.size() << " bytes of output so far, ending in \"" << escape(out.substr(tail))
           << "\"";
}

void FaultTest::SetUp()
{
    // The base class has to go first: it fills env, which the loop below edits.
    TwikTest::SetUp();
    for (std::string name : {"ASAN_OPTIONS=", "UBSAN_OPTIONS="}) {
        // The '=' is part of the name, so a longer variable name cannot match. Options already
        // there are kept and the new one is appended after a colon.
        auto it = std::find_if(env.begin(), env.end(),
                               [&](const std::string &e) { return e.rfind(name, 0) == 0; });
        if (it == env.end())
            env.push_back(name + "exitcode=86");
        else
            *it += ":exitcode=86";
    }
}

::testing::AssertionResult FaultTest::start()
{
    if (auto r = start_twik(); !r)
        return r;
    fds_at_start = open_fd_count(tw.pid());
    if (fds_at_start <= 0)
        return ::testing::AssertionFailure() << "cannot count twik's descriptors";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult FaultTest::show_lists(const std::string &rows)
{
    if (auto r = type(std::string("show") + kEnter); !r)
        return r;
    return tw.expect_next(show_answer(rows));
}

::testing::AssertionResult FaultTest::descriptors_back(int extra)
{
    int want = fds_at_start + extra;
    int now = -1;
    // The count is stored on each try, so a failure can report the last one seen.
    if (wait_until([&] { return (now = open_fd_count(tw.pid())) == want; }))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "twik has " << now << " descriptors open, expected " << want << " (" << fds_at_start
           << " at its start + " << extra << " session masters)";
}

std::optional<pid_t> FaultTest::only_session_pid()
{
    std::vector<pid_t> kids;
    if (!wait_until([&] { return (kids = children_of(tw.pid())).size() == 1; }))
        return std::nullopt;
    return kids[0];
}

void FaultTest::check_ended(const std::vector<pid_t> &tree, bool terminal_readable)
{
    EXPECT_TRUE(exited_with(tw.wait_exit(), 1));
    if (terminal_readable) {
        EXPECT_TRUE(tw.terminal_restored());
    }
    EXPECT_TRUE(nothing_left_running(tree));
}

void FaultTest::quit_and_check()
{
    // Taken before Ctrl+P, because twik's descendants cannot be found through its pid after it has
    // ended.
    std::vector<pid_t> tree = twik_tree();
    ASSERT_TRUE(type(std::string(1, kCtrlP)));
    check_ended(tree);
}

} // namespace twik_fault
