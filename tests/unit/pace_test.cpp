// The pacing rule: what may go out to a session, what answers it, and how
// it learns whether the session echoes.
#include "tty/pace.h"

#include <gtest/gtest.h>
#include <string>

namespace
{

PACE fresh(int mode = PACE_UNKNOWN, int unanswered = 0, int pieces = 0)
{
    PACE p;
    pace_reset(&p);
    p.mode = mode;
    p.unanswered = unanswered;
    p.pieces = pieces != 0 ? pieces : (unanswered > 0 ? 1 : 0);
    return p;
}

int allowance(const PACE &p, const std::string &queue)
{
    return pace_allowance(&p, queue.data(), static_cast<int>(queue.size()));
}

void sent(PACE &p, const std::string &bytes, long now = 1000)
{
    pace_sent(&p, now, bytes.data(), static_cast<int>(bytes.size()));
}

bool heard(PACE &p, const std::string &out, long now = 1000)
{
    return pace_heard(&p, now, out.data(), static_cast<int>(out.size()));
}

TEST(Pacing, WhatMayGoOutNow)
{
    const std::string line = "interface FastEthernet0/1\r\n";
    const std::string long_line(3000, 'x');
    struct {
        const char *what;
        PACE p;
        std::string queue;
        int expected;
    } cases[] = {
        {"nothing queued", fresh(), "", 0},
        {"a typed key", fresh(), "a", 1},
        {"one line of a paste, Enter whole", fresh(), line + line + line,
         static_cast<int>(line.size())},
        {"CR as the last queued byte", fresh(), "abc\r", 4},
        {"a line longer than a piece", fresh(), long_line + "\r\n", PACE_STEP},
        {"a few more keys while some are unanswered", fresh(PACE_UNKNOWN, 10), "ab\r\n", 4},
        {"the next line while others are on their way", fresh(PACE_ECHOES, 300, 5), line + line,
         static_cast<int>(line.size())},
        {"a line that would overfill the window", fresh(PACE_ECHOES, PACE_WINDOW - 20), line, 0},
        {"a line that just fits", fresh(PACE_ECHOES, PACE_WINDOW - 27), line, 27},
        {"as many pieces on their way as are followed", fresh(PACE_ECHOES, 100, PACE_PIECES), line,
         0},
        {"a long piece waits until it fits", fresh(PACE_ECHOES, 600), long_line, 0},
        {"typed keys within the free limit", fresh(PACE_ECHOES, PACE_FREE - 2, PACE_PIECES), "ab",
         2},
        {"a silent session takes everything", fresh(PACE_SILENT, 5000), long_line,
         static_cast<int>(long_line.size())},
    };
    for (const auto &c : cases)
        EXPECT_EQ(allowance(c.p, c.queue), c.expected) << c.what;
}

// A piece is answered by the end of its echo, wherever the reads split it, and
// not by other output.
TEST(Pacing, AnswerIsTheEchoOfThePiecesEnd)
{
    struct {
        const char *what;
        std::string piece;
        std::vector<std::string> output; // reads, in order
        bool answered;
    } cases[] = {
        {"router echo", "hostname R1\r\n", {"hostname R1\r\n", "R1(config)#"}, true},
        {"echo in single bytes",
         "hostname R1\r\n",
         {"h", "o", "s", "t", "n", "a", "m", "e", " ", "R", "1"},
         true},
        {"echo split across reads",
         "ip address 10.0.0.1 255.255.255.0\r\n",
         {"ip address 10.0.0.1 255.25", "5.255.0"},
         true},
        {"echo without a line end", "description uplink\r\n", {"description uplink"}, true},
        {"only the start echoed so far",
         "description uplink to core\r\n",
         {"description up"},
         false},
        {"other output", "hostname R1\r\n", {"\r\nR1(config)#", "% Invalid input\r\n"}, false},
        {"a line of its own: any output", "\r\n", {"\r\nR1#"}, true},
        {"long piece, echoed whole",
         std::string(500, 'a') + "0123456789abcdefg",
         {std::string(500, 'a'), "0123456789abcdefg"},
         true},
        {"control byte echoed in caret form", "ab\x1b[A", {"ab^[[A"}, true},
        // The end of the piece looks like its start: only a complete echo counts.
        {"line of dashes, start echoed",
         std::string(100, '-') + "\r\n",
         {std::string(40, '-')},
         false},
        {"line of dashes, all echoed",
         std::string(100, '-') + "\r\n",
         {std::string(40, '-'), std::string(60, '-')},
         true},
    };
    for (const auto &c : cases) {
        PACE p = fresh();
        sent(p, c.piece);
        bool got = false;
        for (const auto &o : c.output)
            got = heard(p, o) || got;
        EXPECT_EQ(got, c.answered) << c.what;
        EXPECT_EQ(p.unanswered == 0, c.answered) << c.what;
    }
}

TEST(Pacing, OutputBeforeThePieceWentOutDoesNotAnswerIt)
{
    PACE p = fresh();
    sent(p, "exit\r\n");
    EXPECT_TRUE(heard(p, "exit"));
    EXPECT_FALSE(heard(p, "exit")); // nothing waits: no answer to give
    sent(p, "exit\r\n");
    EXPECT_FALSE(heard(p, "\r\nR1#"));
    EXPECT_FALSE(heard(p, "ex"));
    EXPECT_EQ(p.unanswered, 6);
    EXPECT_TRUE(heard(p, "it\r\n"));
}

// Pieces on their way are answered in order, each by its own echo after the
// one before it, which frees their room in the window.
TEST(Pacing, AnAnswerAnswersThePiecesBeforeIt)
{
    PACE p = fresh(PACE_ECHOES);
    const std::string a = "interface Serial1/0\r\n", b = " no shutdown\r\n", c = "!\r\n";
    sent(p, a, 1000);
    sent(p, b, 1001);
    sent(p, c, 1002);
    EXPECT_EQ(p.pieces, 3);
    EXPECT_EQ(p.unanswered, static_cast<int>(a.size() + b.size() + c.size()));
    EXPECT_TRUE(heard(p, "interface Serial1/0\r\nR1(config-if)#", 1010));
    EXPECT_EQ(p.pieces, 2);
    EXPECT_EQ(p.unanswered, static_cast<int>(b.size() + c.size()));
    EXPECT_EQ(pace_deadline(&p), 1010 + PACE_QUIET_MS); // the wait starts again
    EXPECT_FALSE(heard(p, " no shut", 1011));
    EXPECT_TRUE(heard(p, "down\r\nR1(config-if)#!", 1020)); // both at once
    EXPECT_EQ(p.pieces, 0);
    EXPECT_EQ(p.unanswered, 0);

    // Lines that end alike are answered one echo each, in order.
    PACE r = fresh(PACE_ECHOES);
    for (int k = 0; k < 3; k++)
        sent(r, "!\r\n");
    EXPECT_TRUE(heard(r, "!\r\nR1(config)#"));
    EXPECT_EQ(r.pieces, 2);
    EXPECT_TRUE(heard(r, "!\r\nR1(config)#!"));
    EXPECT_EQ(r.pieces, 0);

    // More pieces than are followed: the last ones are followed as one.
    PACE q = fresh(PACE_ECHOES);
    std::string all;
    for (int k = 0; k < PACE_PIECES + 4; k++) {
        std::string line = "line " + std::to_string(k) + "\r\n";
        sent(q, line);
        all += line;
    }
    EXPECT_EQ(q.pieces, PACE_PIECES);
    EXPECT_EQ(q.unanswered, static_cast<int>(all.size()));
    EXPECT_TRUE(heard(q, all.substr(0, all.find("line 18") + 7)));
    EXPECT_EQ(q.pieces, 1) << "line 18 answers the pieces before the last";
    EXPECT_TRUE(heard(q, "\r\nline 19"));
    EXPECT_EQ(q.unanswered, 0);
}

TEST(Pacing, HowTheSessionAnswersIsLearnt)
{
    const long t0 = 1000;
    // Echo: known to echo, and waits are long from then on.
    PACE p = fresh();
    sent(p, "enable\r\n", t0);
    EXPECT_EQ(pace_deadline(&p), t0 + PACE_LEARN_MS);
    EXPECT_TRUE(heard(p, "enable\r\n"));
    EXPECT_EQ(p.mode, PACE_ECHOES);
    EXPECT_EQ(pace_deadline(&p), -1);
    sent(p, "configure terminal\r\n", t0);
    EXPECT_EQ(pace_deadline(&p), t0 + PACE_QUIET_MS);
    EXPECT_FALSE(heard(p, "\r\n% Invalid input"));
    EXPECT_EQ(pace_deadline(&p), t0 + PACE_GIVEUP_MS) << "writes, but not the echo";

    // No answer in time: silent, and nothing is held back.
    PACE q = fresh();
    sent(q, "data\r\n", t0);
    pace_expire(&q, t0 + PACE_LEARN_MS - 1);
    EXPECT_EQ(q.mode, PACE_UNKNOWN);
    pace_expire(&q, t0 + PACE_LEARN_MS);
    EXPECT_EQ(q.mode, PACE_SILENT);
    EXPECT_EQ(q.unanswered, 0);
    EXPECT_EQ(pace_deadline(&q), -1);
    // Keys that keep coming stay unpaced; after a pause it is found out again.
    sent(q, "more\r\n", t0 + PACE_LEARN_MS + 10);
    EXPECT_EQ(q.mode, PACE_SILENT);
    sent(q, "later\r\n", t0 + PACE_LEARN_MS + 10 + PACE_RELEARN_MS);
    EXPECT_EQ(q.mode, PACE_UNKNOWN);

    // A late echo still teaches it.
    PACE r = fresh();
    sent(r, "show version\r\n", t0);
    pace_expire(&r, t0 + PACE_LEARN_MS);
    EXPECT_EQ(r.mode, PACE_SILENT);
    sent(r, "show clock\r\n", t0 + PACE_LEARN_MS);
    EXPECT_TRUE(heard(r, "show clock"));
    EXPECT_EQ(r.mode, PACE_ECHOES);
}

TEST(Pacing, AnEchoingSessionThatWaitsIsGivenUpOnPieceByPiece)
{
    const long t0 = 1000;
    // Busy (writes nothing) for a while: stays paced; the next lines go after
    // the long wait. Answering again keeps it so.
    PACE p = fresh(PACE_ECHOES);
    for (int k = 0; k < PACE_MISSES - 1; k++) {
        long t = t0 + k * PACE_QUIET_MS;
        sent(p, "crypto key generate rsa\r\n", t);
        pace_expire(&p, t + PACE_QUIET_MS - 1);
        EXPECT_EQ(p.pieces, 1);
        pace_expire(&p, t + PACE_QUIET_MS);
        EXPECT_EQ(p.unanswered, 0);
        EXPECT_EQ(p.pieces, 0);
        EXPECT_EQ(p.mode, PACE_ECHOES) << k;
    }
    sent(p, "end\r\n", t0 + 20000);
    EXPECT_TRUE(heard(p, "end"));
    EXPECT_EQ(p.misses, 0);

    // Never the echo again, silent or not: found out again after a few waits.
    for (bool writes : {false, true}) {
        PACE q = fresh(PACE_ECHOES);
        for (int k = 0; k < PACE_MISSES; k++) {
            long t = t0 + k * PACE_QUIET_MS;
            sent(q, "text\r\n", t);
            if (writes) {
                EXPECT_FALSE(heard(q, "TEXT"));
            }
            pace_expire(&q, t + (writes ? PACE_GIVEUP_MS : PACE_QUIET_MS));
        }
        EXPECT_EQ(q.mode, PACE_UNKNOWN) << writes;
    }
}

} // namespace
