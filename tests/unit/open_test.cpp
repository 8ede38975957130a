// Sessions to any host and port: the open line's words and every refusal,
// the command column, and the window title that names a session.
#include "tty/open.h"

#include <gtest/gtest.h>
#include <string>

namespace
{

// Checks how an open line is parsed into an OPEN_LINE, what is answered when it is refused, how
// host and port are fitted into a fixed-width column, and which name is taken from the window
// titles in a session's output. The word tests parse a line and compare either the fields or the
// refusal text made from the same OPEN_LINE. The title tests feed a stream to a TITLE until it
// yields a name, once whole and once in single bytes. Cases are independent of one another.
const std::string kUsage = "usage: open HOST PORT [name], open HOST FIRST-LAST";
const std::string kBadRange = "open: a range is FIRST-LAST with FIRST <= LAST, at most ten ports";

// open_refusal works from the parsed line alone, so open_parse has to keep the offending word in
// it. The 254-character host must come back uncut, which the buffer has to allow for.
std::string refusal(const OPEN_LINE &o)
{
    char out[TEXT_BUF + 64];
    open_refusal(&o, out, sizeof out);
    return out;
}

// The words may be parted by runs of spaces and tabs, and words after the name are ignored.
// Leading zeros are accepted in a port: 05000 is read as 5000, and 065534-65535 as 65534 to 65535.
TEST(OpenWords, GoodForms)
{
    // 253 characters is the longest host that passes; the refusal test uses 254, so the two
    // together fix the limit from both sides.
    const std::string host253(253, 'h');
    struct {
        std::string line;
        OPEN_VERB verb;
        std::string host;
        // For a single port both fields hold the same number. 5000-5000 gives the same pair, so
        // only the verb tells a range of one from a plain port.
        int first, last;
        // Empty when no name was given. A longer one is cut rather than refused: 200 letters go in
        // and 127 come out.
        std::string name;
    } cases[] = {
        {"open localhost 5000", OPEN_ONE, "localhost", 5000, 5000, ""},
        {"open localhost 5003 core", OPEN_ONE, "localhost", 5003, 5003, "core"},
        {"open\tlab-1.example.net \t 23  edge more words", OPEN_ONE, "lab-1.example.net", 23, 23,
         "edge"},
        {"open 192.168.1.10 32769", OPEN_ONE, "192.168.1.10", 32769, 32769, ""},
        {"open ::1 5000", OPEN_ONE, "::1", 5000, 5000, ""},
        {"open fe80::1%eth0 5003", OPEN_ONE, "fe80::1%eth0", 5003, 5003, ""},
        {"open clab-lab_r1 5000", OPEN_ONE, "clab-lab_r1", 5000, 5000, ""},
        {"open localhost 05000", OPEN_ONE, "localhost", 5000, 5000, ""},
        {"open localhost 1", OPEN_ONE, "localhost", 1, 1, ""},
        {"open localhost 65535", OPEN_ONE, "localhost", 65535, 65535, ""},
        {"open " + host253 + " 5000", OPEN_ONE, host253, 5000, 5000, ""},
        {"open localhost 5000 " + std::string(200, 'N'), OPEN_ONE, "localhost", 5000, 5000,
         std::string(127, 'N')},
        {"open localhost 5000-5004", OPEN_RANGE, "localhost", 5000, 5004, ""},
        {"open localhost 5000-5009", OPEN_RANGE, "localhost", 5000, 5009, ""},
        {"open localhost 5000-5000", OPEN_RANGE, "localhost", 5000, 5000, ""},
        {"open ::1 065534-65535", OPEN_RANGE, "::1", 65534, 65535, ""},
    };
    for (const auto &c : cases) {
        OPEN_LINE o;
        open_parse(c.line.c_str(), &o);
        EXPECT_EQ(o.verb, c.verb) << c.line;
        EXPECT_EQ(o.host, c.host) << c.line;
        EXPECT_EQ(o.first, c.first) << c.line;
        EXPECT_EQ(o.last, c.last) << c.line;
        EXPECT_EQ(o.name, c.name) << c.line;
    }
}

// The refusal depends on which check fails first. For x-5003 the text before the dash is judged as
// a port, so the answer quotes only x, and 5000-70000 quotes only 70000. A side that is empty, as
// in 5000- or -5000, or a second dash makes it a bad range instead.
TEST(OpenWords, EveryRefusalHasItsLine)
{
    const std::string host254(254, 'h');
    struct {
        std::string line;
        OPEN_VERB verb;
        // The whole answer, character for character. Where a word is at fault it is quoted as
        // typed, so 00000 is not shortened to 0. Both ends of a range count: 5000-5009 is ten
        // ports and passes, 5000-5010 is eleven and gets the range line.
        std::string answer;
    } cases[] = {
        {"open", OPEN_USAGE, kUsage},
        {"open localhost", OPEN_USAGE, kUsage},
        {"open \t ", OPEN_USAGE, kUsage},
        {"open -lroot 23", OPEN_BAD_HOST, "open: not a host name: -lroot"},
        {"open a;b 23", OPEN_BAD_HOST, "open: not a host name: a;b"},
        {"open $(id) 23", OPEN_BAD_HOST, "open: not a host name: $(id)"},
        {"open `id` 23", OPEN_BAD_HOST, "open: not a host name: `id`"},
        {"open a|b 23", OPEN_BAD_HOST, "open: not a host name: a|b"},
        {"open host/x 23", OPEN_BAD_HOST, "open: not a host name: host/x"},
        {"open [::1] 23", OPEN_BAD_HOST, "open: not a host name: [::1]"},
        {"open " + host254 + " 23", OPEN_BAD_HOST, "open: not a host name: " + host254},
        // The host is looked at before the port.
        {"open -x 0", OPEN_BAD_HOST, "open: not a host name: -x"},
        {"open localhost 0", OPEN_BAD_PORT, "open: a port is 1 to 65535: 0"},
        {"open localhost 00000", OPEN_BAD_PORT, "open: a port is 1 to 65535: 00000"},
        {"open localhost 65536", OPEN_BAD_PORT, "open: a port is 1 to 65535: 65536"},
        {"open localhost 99999999999999999999", OPEN_BAD_PORT,
         "open: a port is 1 to 65535: 99999999999999999999"},
        {"open localhost telnet", OPEN_BAD_PORT, "open: a port is 1 to 65535: telnet"},
        {"open localhost +23", OPEN_BAD_PORT, "open: a port is 1 to 65535: +23"},
        {"open localhost 23;id", OPEN_BAD_PORT, "open: a port is 1 to 65535: 23;id"},
        {"open localhost x-5003", OPEN_BAD_PORT, "open: a port is 1 to 65535: x"},
        {"open localhost 5000-70000", OPEN_BAD_PORT, "open: a port is 1 to 65535: 70000"},
        {"open localhost 0-3", OPEN_BAD_PORT, "open: a port is 1 to 65535: 0"},
        {"open localhost 5004-5000", OPEN_BAD_RANGE, kBadRange},
        {"open localhost 5000-5010", OPEN_BAD_RANGE, kBadRange},
        {"open localhost 5000-", OPEN_BAD_RANGE, kBadRange},
        {"open localhost -5000", OPEN_BAD_RANGE, kBadRange},
        {"open localhost 5000-5002-5004", OPEN_BAD_RANGE, kBadRange},
        {"open localhost 5000-5004 core", OPEN_RANGE_NAME, "open: a range takes no name"},
    };
    for (const auto &c : cases) {
        OPEN_LINE o;
        open_parse(c.line.c_str(), &o);
        EXPECT_EQ(o.verb, c.verb) << c.line;
        EXPECT_EQ(refusal(o), c.answer) << c.line;
    }
}

// The match is exact, including case, and only on the first word: neither a shortened ope nor a
// longer openx counts, and in "r1 open" the word comes too late. OPEN_NOT differs from OPEN_USAGE,
// which a bare "open" gets.
TEST(OpenWords, OnlyTheWholeWordOpen)
{
    for (const char *line : {"o localhost 5000", "ope localhost 5000", "openx localhost 5000",
                             "Open localhost 5000", "r1 open", "show"}) {
        OPEN_LINE o;
        open_parse(line, &o);
        EXPECT_EQ(o.verb, OPEN_NOT) << line;
    }
}

TEST(OpenColumn, PortAloneOnTheLocalHostHostAndPortElsewhere)
{
    const std::string long_name = std::string(40, 'a') + ".example.net";
    const std::string long_v6 = "2001:db8:1111:2222:3333:4444:5555:6666";
    // The host gives way, never the brackets or the port. ":65535" takes 6 of the 31 characters
    // and leaves 25 for a plain name; with brackets ":32769" takes 8 and leaves 23, while ":7"
    // takes 4 and leaves 27.
    struct {
        std::string host;
        int port;
        std::string column;
    } cases[] = {
        {"localhost", 5003, "5003"},
        {"LocalHost", 5003, "5003"},
        {"127.0.0.1", 5003, "5003"},
        {"::1", 5003, "5003"},
        {"127.0.0.2", 5003, "127.0.0.2:5003"},
        {"lab", 23, "lab:23"},
        {"fe80::1%eth0", 5003, "[fe80::1%eth0]:5003"},
        // Cut at the host's end to 31 characters; the port always shows.
        {long_name, 65535, std::string(25, 'a') + ":65535"},
        {long_v6, 32769, "[" + long_v6.substr(0, 23) + "]:32769"},
        {long_v6, 7, "[" + long_v6.substr(0, 27) + "]:7"},
    };
    for (const auto &c : cases) {
        char out[KEY_FIELD];
        open_column(out, c.host.c_str(), c.port);
        EXPECT_EQ(out, c.column) << c.host;
        // One byte of the field is for the terminating zero, hence KEY_FIELD - 1.
        EXPECT_LE(std::string(out).size(), static_cast<size_t>(KEY_FIELD - 1));
    }
}

// What a title feed makes of a stream: the name, or "" for none.
std::string name_of(const std::string &stream, size_t piece = 0)
{
    // One TITLE lives across all the pieces; it is what carries a half-read title from one feed to
    // the next.
    TITLE t;
    title_reset(&t);
    // Filled with a marker, so that a title_feed that reports a title without writing the name
    // shows up as "unchanged" rather than as an empty string.
    char name[LABEL_BUF] = "unchanged";
    // 0 stands for the whole stream in one feed. An empty stream gets 1, which keeps the loop's
    // step from being zero.
    if (piece == 0)
        piece = stream.size() == 0 ? 1 : stream.size();
    for (size_t k = 0; k < stream.size(); k += piece) {
        std::string part = stream.substr(k, piece);
        // Stops at the first name, so the rest of the stream is not fed. In the case with two
        // titles it is the whole-stream run that tests title_feed itself: both are in one chunk
        // and it must return the first.
        if (title_feed(&t, part.data(), static_cast<int>(part.size()), name))
            return name;
    }
    return "";
}

// A title counts only when it is properly ended, by BEL or ST, and has something left after
// cleaning. Bytes outside printable ASCII are dropped and not replaced, so R, é, a tab, 3, a
// control byte and x become R3x; spaces are then trimmed at the ends and kept inside. An empty
// result does not end the search, and the next title is used.
TEST(WindowTitle, WhatNamesASession)
{
    struct {
        const char *label;
        std::string stream;
        std::string name;
    } cases[] = {
        {"OSC 0, BEL", "\x1b]0;R3\x07", "R3"},
        {"OSC 2, ST", "boot\r\n\x1b]2;core-1\x1b\\more", "core-1"},
        {"after other sequences", "\x1b[1;31mred\x1b[0m\x1b(B\x1b]0;edge\x07", "edge"},
        {"the first title wins", "\x1b]0;first\x07\x1b]0;second\x07", "first"},
        {"an icon name is no title", "\x1b]1;icon\x07\x1b]2;title\x07", "title"},
        {"a colour is no title", "\x1b]4;1;rgb:ff/00/00\x07\x1b]0;R1\x07", "R1"},
        {"OSC 02", "\x1b]02;two\x07", "two"},
        {"printable ASCII only", "\x1b]0;R\xc3\xa9\t3\x01x\x07", "R3x"},
        {"spaces around dropped", "\x1b]0;  R 3  \x07", "R 3"},
        {"cut to 127", "\x1b]0;" + std::string(300, 'T') + "\x07", std::string(127, 'T')},
        {"an empty one is passed over", "\x1b]0;\x07\x1b]0;R5\x07", "R5"},
        {"spaces alone are passed over", "\x1b]0;   \x07\x1b]0;R6\x07", "R6"},
        {"cut by CAN", "\x1b]0;bad\x18\x1b]0;R7\x07", "R7"},
        {"cut by SUB",
         "\x1b]0;bad\x1a"
         "R8\x07",
         ""},
        {"cut by ESC", "\x1b]0;bad\x1b[m\x07", ""},
        {"cut by ESC, then one whole", "\x1b]0;bad\x1b]0;R9\x07", "R9"},
        {"inside a DCS string", "\x1bP]0;no\x07", ""},
        {"ESC ends a DCS string", "\x1bPq\x1b]0;R14\x07", "R14"},
        {"after a DCS string", "\x1bPq#0\x1b\\\x1b]0;R10\x07", "R10"},
        {"OSC without a number", "\x1b];x\x07\x1b]0;R11\x07", "R11"},
        {"unfinished", "\x1b]0;R12", ""},
        {"plain text", "]0;R13\x07", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(name_of(c.stream), c.name) << c.label;
        // The same split into single bytes: state carries across chunks.
        EXPECT_EQ(name_of(c.stream, 1), c.name) << c.label << ", byte by byte";
    }
}

} // namespace
