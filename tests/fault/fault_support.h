// Shared pieces of the fault and soak tests: a fixture that remembers what
// twik looked like right after its start (open descriptors) and checks that
// it is back there, and checks for processes that outlive their session.
#pragma once

#include "twik_fixture.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace twik_fault
{

using namespace twik_e2e;

// "show" as typed at the prompt with the rows it must answer.
std::string show_answer(const std::string &rows);

// Processes that this test process has inherited (it is a subreaper, so
// orphans of twik's sessions come to it) and that are still running, other
// than the programs in keep. Those that have ended are collected on the way.
std::vector<pid_t> orphans_running(const std::vector<pid_t> &keep);

// Waits until no process that twik started, directly or not, is running any
// more: none of pids exists (a zombie counts as ended) and the test has
// inherited nothing that runs. keep: programs of the test itself.
::testing::AssertionResult nothing_left_running(const std::vector<pid_t> &pids,
                                                const std::vector<pid_t> &keep = {});

// Reads the screen the way a slow terminal does: whatever has arrived, every
// 20 ms (a terminal buffer at a time, a few MB/s), until cond holds. A
// session that floods the screen then always writes faster than the screen
// takes it, on any machine.
bool read_slowly_until(PtyProcess &p, const std::function<bool()> &cond,
                       milliseconds timeout = kTimeout);

// Reads the screen slowly (as above) until text appears at or after *from,
// looking only at what is new on each turn, so that a flood costs no more
// than the bytes it writes. On success *from is where text starts.
::testing::AssertionResult wait_for_text(PtyProcess &p, std::string_view text, size_t *from,
                                         milliseconds timeout = kTimeout);

class FaultTest : public TwikTest
{
  protected:
    // Also makes a sanitizer report in twik end it with status 86, so that
    // it cannot pass for twik's own exit status 1.
    void SetUp() override;

    // Starts twik and notes its descriptors.
    ::testing::AssertionResult start();

    // Types "show" and Enter at the prompt and expects exactly these rows.
    ::testing::AssertionResult show_lists(const std::string &rows);

    // Waits until twik holds as many descriptors as right after its start
    // plus extra (one master per running session).
    ::testing::AssertionResult descriptors_back(int extra = 0);

    // The one child of twik that runs the session just started.
    std::optional<pid_t> only_session_pid();

    // Everything twik has started and still has, at any depth.
    std::vector<pid_t> twik_tree()
    {
        return descendants_of(tw.pid());
    }

    // Ctrl+P: twik ends with status 1, the terminal is as before the start
    // and nothing that twik started runs on.
    void quit_and_check();

    // After twik has ended: status 1, the terminal as before, nothing left.
    void check_ended(const std::vector<pid_t> &tree, bool terminal_readable = true);

    int fds_at_start = -1;
};

} // namespace twik_fault
