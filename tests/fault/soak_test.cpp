// Soak: one twik through many session starts and ends of mixed kinds, then
// the same descriptors as at its start, no zombie, a session table that
// lists exactly the live sessions, and a console that still answers.
//
// TWIK_SOAK_ROUNDS sets the number of session starts (1000 by default).
#include "fault_support.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <random>
#include <unistd.h>

using namespace twik_fault;

namespace
{

// The stand-in telnet picks by port: r1 ends at once, r2 runs until it is
// killed, r3 tries a program that does not exist (silently, status 127).
constexpr std::string_view kDispatch = R"(case $2 in
2001) exit 0 ;;
2002) exec cat ;;
2003) exec /nonexistent/prog 2>/dev/null ;;
esac
exit 1
)";

int rounds_wanted()
{
    const char *v = getenv("TWIK_SOAK_ROUNDS");
    if (v == nullptr || *v == 0)
        return 1000;
    return std::max(1, atoi(v));
}

class Soak : public FaultTest
{
  protected:
    void SetUp() override
    {
        FaultTest::SetUp();
        use_telnet(kDispatch);
    }

    int live() const
    {
        int n = 0;
        for (const auto &s : slots)
            n += s.has_value();
        return n;
    }

    std::string rows() const
    {
        std::string r;
        for (int i = 0; i < 10; i++)
            if (slots[i])
                r += show_row(i, "r2", *slots[i]);
        return r;
    }

    // Waits until twik's children are exactly the live sessions: every one
    // that ended has been collected.
    ::testing::AssertionResult settled()
    {
        return wait_sessions(static_cast<size_t>(live()));
    }

    // A session whose program ends by itself (r1) or cannot run (r3).
    ::testing::AssertionResult start_short_lived(const std::string &word)
    {
        if (auto r = type(word + kEnter); !r)
            return r;
        if (auto r = tw.expect_next(word + "\n"); !r)
            return r;
        // It took the first free slot, and its end is said with the prompt.
        int sid = 0;
        while (sid < 10 && slots[sid])
            sid++;
        if (auto r = tw.expect_next("\n\rsession " + std::to_string(sid) + " (" + word + ") ended" +
                                    kPrompt);
            !r)
            return r;
        return settled();
    }

    // A session that runs on (r2), then back to the prompt.
    ::testing::AssertionResult start_long_lived(int serial)
    {
        std::string label = "s" + std::to_string(serial);
        if (auto r = type("r2 " + label + kEnter); !r)
            return r;
        if (auto r = tw.expect_next("r2 " + label + "\n"); !r)
            return r;
        for (auto &s : slots) {
            if (!s) {
                s = label;
                break;
            }
        }
        return back_to_prompt();
    }

    ::testing::AssertionResult kill_session(int sid)
    {
        std::string n = std::to_string(sid);
        if (auto r = type("kill " + n + kEnter); !r)
            return r;
        if (auto r = tw.expect_next("kill " + n + "\nsession " + n + " was killed" + kPrompt); !r)
            return r;
        slots[sid].reset();
        return settled();
    }

    // The state twik must be in between rounds.
    void check_table()
    {
        ASSERT_TRUE(show_lists(rows()));
        EXPECT_TRUE(descriptors_back(live()));
        EXPECT_TRUE(zombie_children_of(tw.pid()).empty());
    }

    std::array<std::optional<std::string>, 10> slots;
};

TEST_F(Soak, ManySessionStartsAndEndsLeaveTwikAsItWas)
{
    const int rounds = rounds_wanted();
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(start());
    std::mt19937 rng(20070521); // the same sequence on every run
    int at_once = 0, missing = 0, long_lived = 0, killed = 0;

    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Now and then, and always when every slot is taken, end a session.
        if (live() == 10 || (live() > 0 && rng() % 4 == 0)) {
            std::vector<int> busy;
            for (int i = 0; i < 10; i++)
                if (slots[i])
                    busy.push_back(i);
            ASSERT_TRUE(kill_session(busy[rng() % busy.size()]));
            killed++;
        }
        switch (rng() % 3) {
        case 0:
            ASSERT_TRUE(start_short_lived("r1"));
            at_once++;
            break;
        case 1:
            ASSERT_TRUE(start_short_lived("r3"));
            missing++;
            break;
        default:
            ASSERT_TRUE(start_long_lived(round));
            long_lived++;
            break;
        }
        if (round % 100 == 99) {
            check_table();
            if (HasFatalFailure())
                return;
        }
    }

    // Afterwards: exactly the live sessions, one master each, no zombie.
    check_table();
    if (HasFatalFailure())
        return;
    int fds_with_sessions = open_fd_count(tw.pid());
    int live_at_end = live();
    ASSERT_TRUE(type(std::string("Z") + kEnter));
    ASSERT_TRUE(tw.expect_next(kVersionAfterZ));
    // Once the rest are killed too, twik holds what it held at its start.
    for (int i = 0; i < 10; i++) {
        if (slots[i]) {
            ASSERT_TRUE(kill_session(i));
            killed++;
        }
    }
    EXPECT_TRUE(descriptors_back());
    int fds_at_end = open_fd_count(tw.pid());
    ASSERT_TRUE(show_lists(""));

    // The console still starts sessions, and Ctrl+P ends them and twik.
    ASSERT_TRUE(start_long_lived(rounds));
    ASSERT_TRUE(start_long_lived(rounds + 1));
    ASSERT_TRUE(show_lists(rows()));
    quit_and_check();

    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::cout << "soak: " << rounds << " session starts (" << at_once << " ended at once, "
              << missing << " program missing, " << long_lived << " ran on), " << killed
              << " sessions ended by kill N, 2 more by Ctrl+P, in " << seconds
              << " s; twik's descriptors: " << fds_at_start << " at start, " << fds_with_sessions
              << " with " << live_at_end << " sessions live after the rounds, " << fds_at_end
              << " once all were ended\n";
    RecordProperty("rounds", rounds);
    RecordProperty("fds_at_start", fds_at_start);
    RecordProperty("fds_at_end", fds_at_end);
}

} // namespace
