// The pacing rule: what may go out to a session, what answers it, and how
// it learns whether the session echoes.
#include "tty/pace.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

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

// Waits that run out on an echoing session never let much more go: what is
// unanswered stays within the limit, however long the session is busy.
TEST(Pacing, ABusySessionIsWaitedForNeverFlooded)
{
    const long t0 = 1000;
    const std::string line = "interface FastEthernet0/1\r\n";
    for (bool writes : {false, true}) {
        PACE p = fresh(PACE_ECHOES);
        long t = t0;
        int most = 0;
        for (int round = 0; round < 50; round++, t += PACE_QUIET_MS) {
            // A paste's lines, more than may go: what is allowed goes.
            std::string queue;
            for (int k = 0; k < 20; k++)
                queue += line;
            for (int n; (n = allowance(p, queue)) > 0; queue.erase(0, static_cast<size_t>(n)))
                sent(p, queue.substr(0, static_cast<size_t>(n)), t);
            if (writes) {
                EXPECT_FALSE(heard(p, "% Generating 2048 bit RSA keys\r\n", t + 1));
            }
            most = std::max(most, p.unanswered);
            pace_expire(&p, t + PACE_QUIET_MS);
        }
        EXPECT_EQ(p.mode, PACE_ECHOES) << writes;
        EXPECT_LE(most, PACE_LIMIT) << writes;
        EXPECT_EQ(pace_deadline(&p), -1) << "nothing left that a wait could change";
        // The echo resumes: the newest line's echo answers everything.
        EXPECT_TRUE(heard(p, "interface FastEthernet0/1", t));
        EXPECT_EQ(p.unanswered, 0);
        EXPECT_GT(allowance(p, line + line), 0);
    }
}

// The newest line's echo answers the lines before it once the wait for the
// oldest has run out: a line taken without echo does not hold a paste long.
TEST(Pacing, AnUnechoedLineIsAnsweredByTheEchoAfterIt)
{
    const long t0 = 1000;
    PACE p = fresh(PACE_ECHOES);
    sent(p, "enable\r\n", t0);
    sent(p, "s3cret\r\n", t0);
    sent(p, "configure terminal\r\n", t0);
    EXPECT_TRUE(heard(p, "enable\r\nPassword: ", t0 + 5));
    EXPECT_FALSE(heard(p, "\r\nR1#configure terminal\r\nR1(config)#", t0 + 10));
    EXPECT_EQ(p.pieces, 2);
    EXPECT_EQ(pace_deadline(&p), t0 + 5 + PACE_GIVEUP_MS);
    pace_expire(&p, t0 + 5 + PACE_GIVEUP_MS);
    EXPECT_EQ(p.unanswered, 0);
    EXPECT_EQ(p.mode, PACE_ECHOES);

    // Lines that end alike answer nothing out of order before the wait ends.
    PACE q = fresh(PACE_ECHOES);
    sent(q, "secret\r\n", t0);
    sent(q, "!\r\n", t0);
    EXPECT_FALSE(heard(q, "!", t0 + 1));
    EXPECT_EQ(q.pieces, 2);
}

// Keys that are only control sequences (a terminal's answer to a question
// the session asked, a cursor key) teach nothing: a session is taken for a
// silent one only when printable input went unanswered.
TEST(Pacing, ATerminalsAnswerTeachesNothing)
{
    const long t0 = 1000;
    for (const std::string answer : {"\x1b[24;12R", "\x1b[?1;2c", "\x1b[A", "\x1bOB"}) {
        PACE p = fresh();
        sent(p, answer, t0);
        pace_expire(&p, t0 + PACE_LEARN_MS);
        EXPECT_EQ(p.mode, PACE_UNKNOWN) << answer;
        EXPECT_EQ(p.unanswered, static_cast<int>(answer.size())) << answer;
        pace_expire(&p, t0 + PACE_QUIET_PIECE_MS);
        EXPECT_EQ(p.mode, PACE_UNKNOWN) << answer;
        EXPECT_EQ(p.unanswered, 0) << answer;
        EXPECT_EQ(pace_deadline(&p), -1) << answer;
    }
    // The session shows nothing for them: output is no answer, the echo of
    // what follows them is, and so is a wait that runs out.
    PACE e = fresh(PACE_ECHOES);
    sent(e, "hostname R1\r\n", t0);
    sent(e, "\x1b[24;12R", t0);
    sent(e, "end\r\n", t0);
    EXPECT_TRUE(heard(e, "hostname R1\r\nR1(config)#\x1b[6n", t0 + 1));
    EXPECT_EQ(e.pieces, 2);
    EXPECT_TRUE(heard(e, "end\r\nR1#", t0 + 2));
    EXPECT_EQ(e.unanswered, 0);
    sent(e, "\x1b[24;4R", t0 + 3);
    EXPECT_FALSE(heard(e, "\x1b[6n", t0 + 4));
    EXPECT_EQ(pace_deadline(&e), t0 + 3 + PACE_QUIET_PIECE_MS);
    pace_expire(&e, t0 + 3 + PACE_QUIET_PIECE_MS);
    EXPECT_EQ(e.unanswered, 0);
    EXPECT_EQ(e.mode, PACE_ECHOES);

    // A paste a while after an answer has its own time to be echoed.
    PACE u = fresh();
    sent(u, "\x1b[24;12R", t0);
    sent(u, "interface Serial1/0\r\n", t0 + 300);
    pace_expire(&u, t0 + 300 + PACE_LEARN_MS - 1);
    EXPECT_EQ(u.mode, PACE_UNKNOWN);
    EXPECT_TRUE(heard(u, "interface Serial1/0", t0 + 300 + PACE_LEARN_MS - 1));
    EXPECT_EQ(u.mode, PACE_ECHOES);
    EXPECT_EQ(u.unanswered, 0);

    // Inside a line, the answer is not part of the echo to wait for.
    PACE q = fresh();
    sent(q, "\x1b[24;12Rend\r\n", t0);
    EXPECT_TRUE(heard(q, "R1#end", t0 + 1));
    EXPECT_EQ(q.mode, PACE_ECHOES);
    // A raw reader still learns quickly.
    PACE r = fresh();
    sent(r, std::string(PACE_STEP, 'x'), t0);
    pace_expire(&r, t0 + PACE_LEARN_MS);
    EXPECT_EQ(r.mode, PACE_SILENT);
    EXPECT_EQ(allowance(r, std::string(100000, 'x')), 100000);
}

// A console as an emulator offers it, played against the rule on a clock of
// its own: a 4 KiB input buffer that drops what does not fit; the router takes
// RATE bytes a millisecond and LINE_MS after each line, echoing each byte it
// takes; its output reaches the console in bursts BURST_MS apart.
// What the console does besides echoing.
struct Behaviour {
    long busy_ms = 0;              // how long a key generation keeps it from reading
    bool lines_while_busy = false; // it prints a line every second meanwhile
    bool password = false;         // enable asks for a password, taken without echo
    bool asks_cursor = false;      // each prompt asks the terminal where the cursor is
    bool echoes = true;            // false: a raw reader that takes everything at once
};

struct Console {
    static constexpr size_t BUFFER = 4096;
    static constexpr int RATE = 3; // bytes a millisecond
    static constexpr int LINE_MS = 5;
    static constexpr int BURST_MS = 20;

    explicit Console(const Behaviour &b)
        : busy_ms(b.busy_ms), lines_while_busy(b.lines_while_busy), password(b.password),
          asks_cursor(b.asks_cursor), echoes(b.echoes)
    {
    }
    long busy_ms;
    bool lines_while_busy;
    bool password;
    bool asks_cursor;
    bool echoes;

    std::string buffer, line, taken, out;
    size_t dropped = 0, most_held = 0;
    long busy_until = 0, next_ms = 0, next_dot = 0;
    bool no_echo_line = false;
    int esc = 0; // inside a cursor position report

    void receive(const std::string &bytes)
    {
        // A raw reader is a program, not a console port: it loses nothing.
        size_t room = echoes ? BUFFER - buffer.size() : bytes.size();
        buffer += bytes.substr(0, room);
        dropped += bytes.size() > room ? bytes.size() - room : 0;
        most_held = std::max(most_held, buffer.size());
    }

    void prompt(const char *text)
    {
        out += text;
        if (asks_cursor)
            out += "\x1b[6n";
    }

    void end_line()
    {
        out += "\r\n";
        if (line.rfind("crypto key generate", 0) == 0) {
            out += "% Generating 2048 bit RSA keys, keys will be non-exportable...";
            busy_until = next_ms + busy_ms;
            next_dot = next_ms + 1000;
            return;
        }
        if (no_echo_line) {
            no_echo_line = false;
            prompt("R1#");
        } else if (password && line == "enable") {
            out += "Password: ";
            no_echo_line = true;
        } else {
            prompt("R1(config)#");
        }
        line.clear();
    }

    void take(long now)
    {
        if (!echoes) {
            taken += buffer;
            buffer.clear();
            return;
        }
        if (now < busy_until) {
            if (lines_while_busy && now >= next_dot) {
                out += ".\r\n";
                next_dot += 1000;
            }
            return;
        }
        if (busy_until != 0 && now >= busy_until) {
            busy_until = 0;
            out += "\r\n[OK]\r\n";
            line.clear();
            prompt("R1(config)#");
        }
        for (int k = 0; k < RATE && !buffer.empty() && now >= next_ms; k++) {
            char c = buffer[0];
            buffer.erase(0, 1);
            taken += c;
            if (c == '\x1b' || esc > 0) {
                esc = c == 'R' ? 0 : 1; // a cursor position report: taken unseen
                continue;
            }
            if (c == '\r') {
                end_line();
                next_ms = now + LINE_MS;
            } else if (c != '\n') {
                line += c;
                if (!no_echo_line)
                    out += c;
            }
        }
    }
};

struct Outcome {
    long ms = 0;        // until every key was taken
    int most_ahead = 0; // most bytes unanswered
};

// Pastes text into the console through the rule; the terminal answers every
// cursor position request by adding its report to the keys.
Outcome paste(Console &c, std::string keys, long limit_ms)
{
    PACE p;
    pace_reset(&p);
    Outcome run;
    std::string expected = keys;
    long now = 0;
    for (; now < limit_ms; now++) {
        pace_expire(&p, now);
        for (int n; (n = allowance(p, keys)) > 0;) {
            c.receive(keys.substr(0, static_cast<size_t>(n)));
            sent(p, keys.substr(0, static_cast<size_t>(n)), now);
            keys.erase(0, static_cast<size_t>(n));
        }
        run.most_ahead = std::max(run.most_ahead, p.unanswered);
        c.take(now);
        if (now % Console::BURST_MS == 0 && !c.out.empty()) {
            for (size_t at = c.out.find("\x1b[6n"); at != std::string::npos;
                 at = c.out.find("\x1b[6n", at + 1)) {
                keys += "\x1b[24;12R";
                expected += "\x1b[24;12R";
            }
            heard(p, c.out, now);
            c.out.clear();
        }
        if (keys.empty() && c.taken.size() + c.dropped >= expected.size() && c.buffer.empty())
            break;
    }
    run.ms = now;
    EXPECT_EQ(c.taken, expected.substr(0, c.taken.size()));
    return run;
}

std::string config(int lines)
{
    std::string s;
    for (int i = 0; i < lines; i++)
        s += "interface FastEthernet0/" + std::to_string(i) + "\r ip address 10.0." +
             std::to_string(i % 250) + ".1 255.255.255.0\r!\r";
    return s;
}

// What a paste meets around it in real consoles, in one table: every key
// arrives, none is dropped, and the paste takes about the console's own time.
TEST(Pacing, PastesMeetRealConsoles)
{
    const std::string body = config(60); // about 3.4 KB, 180 lines
    const std::string ssh = "hostname R1\rip domain-name lab\rcrypto key generate rsa modulus "
                            "2048\rip ssh version 2\r";
    struct {
        const char *what;
        Behaviour behaviour;
        std::string keys;
        long busy_ms;
    } cases[] = {
        {"a plain configuration", {}, "end\r" + body, 0},
        {"a key generation that prints nothing", {.busy_ms = 60000}, ssh + body, 60000},
        {"a key generation that prints lines of its own",
         {.busy_ms = 25000, .lines_while_busy = true},
         ssh + body,
         25000},
        {"a password at the start", {.password = true}, "enable\rs3cret\r" + body, 0},
        {"a console that asks the terminal where the cursor is",
         {.asks_cursor = true},
         "\x1b[24;1R" + body,
         0},
    };
    for (auto &c : cases) {
        const size_t total = c.keys.size();
        Console console(c.behaviour);
        Outcome run = paste(console, c.keys, 600000);
        EXPECT_EQ(console.dropped, 0u) << c.what;
        EXPECT_GE(console.taken.size(), total) << c.what;
        EXPECT_LE(run.most_ahead, PACE_LIMIT + PACE_FREE) << c.what;
        EXPECT_LE(console.most_held, static_cast<size_t>(PACE_LIMIT + PACE_FREE)) << c.what;
        // The console's own time: its rate and the pause after each line.
        long lines = static_cast<long>(std::count(c.keys.begin(), c.keys.end(), '\r'));
        long intake = static_cast<long>(total) / Console::RATE + lines * Console::LINE_MS;
        EXPECT_LE(run.ms, (intake + c.busy_ms) * 12 / 10 + 2 * PACE_GIVEUP_MS) << c.what;
    }
    // The asking console: its buffer never holds more than a window, the
    // terminal's answers that pile up behind the paste included.
    Console asking(Behaviour{.asks_cursor = true});
    EXPECT_LE(paste(asking, body, 600000).most_ahead, PACE_WINDOW);
    EXPECT_LE(asking.most_held, static_cast<size_t>(PACE_WINDOW));

    // A raw reader that echoes nothing is fed at once after a short wait.
    Console raw(Behaviour{.echoes = false});
    Outcome run = paste(raw, std::string(1 << 20, 'x'), 600000);
    EXPECT_EQ(raw.taken.size(), 1u << 20);
    EXPECT_LE(run.ms, 2 * PACE_LEARN_MS);
}

} // namespace
