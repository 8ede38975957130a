// The command line at the prompt: what each key does to the line and the
// bytes that show it, history browsing, and that a terminal fed those bytes
// shows exactly the line that Enter runs, with the cursor where the line has
// it.
#include "tests/support/wrapped_echo.h"
#include "tests/unit/terminal_model.h"
#include "tty/line.h"
#include "tty/width.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

const std::string E = "\x1b";
const std::string LEFT = E + "[D", RIGHT = E + "[C", UP = E + "[A", DOWN = E + "[B";
const std::string HOME = E + "[H", END = E + "[F", DEL = E + "[3~", BS = "\x7f";
const std::string C_A = "\x01", C_B = "\x02", C_D = "\x04", C_E = "\x05", C_F = "\x06";
const std::string C_K = "\x0b", C_U = "\x15", C_W = "\x17";

// The terminal the line's bytes go to, with the prompt on it: after Enter
// (twik writes a line break, then a new prompt) it starts again.
struct Screen {
    int width, prompt_cols;
    TerminalModel term;

    explicit Screen(int width_ = 80, int prompt_cols_ = 6)
        : width(width_), prompt_cols(prompt_cols_), term(width_, prompt_cols_)
    {
    }

    void apply(const std::string &bytes)
    {
        term.apply(bytes);
        ASSERT_EQ(term.fault, "");
    }

    void new_prompt()
    {
        term = TerminalModel(width, prompt_cols);
    }

    // The screen shows the prompt, the text and nothing after it but blanks,
    // the cursor at the character the line's cursor is before.
    void expect_shows(const LINE &l) const
    {
        TerminalModel want = TerminalModel::showing(width, prompt_cols,
                                                    std::string(l.text, static_cast<size_t>(l.len)),
                                                    static_cast<size_t>(l.cursor));
        EXPECT_EQ(term.differs(want), "");
    }
};

// A line on a terminal of that geometry.
void start(LINE *l, int width = 80, int prompt_cols = 6)
{
    line_init(l);
    line_geometry(l, width, prompt_cols);
    line_clear(l);
}

// What the keys did: the bytes written (with a line feed after each Enter,
// as twik writes one), and the Enters.
struct Typed {
    std::string echo;
    int enters = 0;
};

// Gives one byte to the line as twik does: after an Enter, a line that is
// not empty runs and a new prompt follows.
void key(LINE *l, unsigned char c, Typed *t, Screen *screen = nullptr)
{
    char out[LINE_OUT_MAX];
    LINE_OUT r = line_key(l, c, out, LINE_OUT_MAX);
    ASSERT_TRUE(r.len >= 0 && r.len < LINE_OUT_MAX);
    std::string bytes(out, static_cast<size_t>(r.len));
    if (r.enter) {
        t->enters++;
        line_trim(l);
        if (line_command(l)[0] != 0)
            line_ran(l);
        else
            line_clear(l);
        bytes += "\n";
    }
    t->echo += bytes;
    if (screen != nullptr) {
        screen->apply(std::string(out, static_cast<size_t>(r.len)));
        if (r.enter)
            screen->new_prompt();
        screen->expect_shows(*l);
    }
}

Typed type(LINE *l, const std::string &keys, Screen *screen = nullptr)
{
    Typed t;
    for (char c : keys)
        key(l, static_cast<unsigned char>(c), &t, screen);
    return t;
}

// The line text with '|' where the cursor is.
std::string shown(const LINE &l)
{
    std::string s(l.text, static_cast<size_t>(l.len));
    return s.insert(static_cast<size_t>(l.cursor), "|");
}

struct LineCase {
    const char *what;
    std::string keys;
    std::string line; // the text, '|' at the cursor
    std::string echo;
    int enters;
};

std::string runs(const std::string &cmd)
{
    return cmd + "\n";
}

std::string repeat(const std::string &s, int n)
{
    std::string r;
    for (int k = 0; k < n; k++)
        r += s;
    return r;
}

// Forty commands c0 .. c39, run one after the other.
std::string forty_commands()
{
    std::string keys;
    for (int k = 0; k < 40; k++)
        keys += runs("c" + std::to_string(k));
    return keys;
}

std::string forty_echo()
{
    std::string echo;
    for (int k = 0; k < 40; k++)
        echo += "c" + std::to_string(k) + "\n";
    return echo;
}

const std::string A1023 = repeat("a", 1023), B1023 = repeat("b", 1023);
// From the end of a line of 1023 columns (row 12) to its start.
const std::string UP_TO_START = E + "[12A\r" + E + "[6C";
// Up from cN9 to cN0: one digit redrawn each time.
const std::string TENS = "\b8\b7\b6\b5\b4\b3\b2\b1\b0";

const LineCase cases[] = {
    // Typing and Backspace as the prompt always had them.
    {"a typed byte echoes", "x", "x|", "x", 0},
    {"backspace at the end", "abc" + BS, "ab|", "abc\b \b", 0},
    {"Ctrl+H is backspace too", "ab\x08", "a|", "ab\b \b", 0},
    {"backspace on an empty line", BS + "\x08", "|", "", 0},
    {"text past 1023 bytes is ignored", A1023 + "bc", A1023 + "|", wrapped_echo(A1023), 0},
    {"tab and Ctrl+C do nothing", "a\tb\x03", "ab|", "ab", 0},
    {"other control bytes are dropped", std::string("a\x00\x07\x0e\x0f\x10\x11\x1c\x1f", 9) + "b",
     "ab|", "ab", 0},
    // Enter.
    {"LF is Enter", "ab\n", "|", "ab\n", 1},
    {"CR is Enter", "ab\r", "|", "ab\n", 1},
    {"CR LF is one Enter", "ab\r\nc", "c|", "ab\nc", 1},
    {"LF CR LF is two", "a\n\r\n", "|", "a\n\n", 2},
    {"CR CR is two", "a\r\r", "|", "a\n\n", 2},
    {"an LF later than right after CR is Enter", "a\rb\n", "|", "a\nb\n", 2},
    {"Enter takes the cursor to the end first", "abc" + LEFT + LEFT + "\r", "|", "abc\b\bbc\n", 1},
    // Moving.
    {"left", "abc" + LEFT, "ab|c", "abc\b", 0},
    {"left, left, right", "abc" + LEFT + LEFT + RIGHT, "ab|c", "abc\b\bb", 0},
    {"Ctrl+B and Ctrl+F", "abc" + C_B + C_B + C_F, "ab|c", "abc\b\bb", 0},
    {"left at the start", "a" + LEFT + LEFT, "|a", "a\b", 0},
    {"right at the end", "a" + RIGHT, "a|", "a", 0},
    {"home", "abc" + HOME, "|abc", "abc\b\b\b", 0},
    {"Ctrl+A", "abc" + C_A, "|abc", "abc\b\b\b", 0},
    {"home, then end", "abc" + HOME + END, "abc|", "abc\b\b\babc", 0},
    {"Ctrl+E from the middle", "abc" + LEFT + LEFT + C_E, "abc|", "abc\b\bbc", 0},
    {"keys on an empty line", LEFT + RIGHT + HOME + END + DEL + C_D + C_K + C_U + C_W, "|", "", 0},
    // Inserting.
    {"typing in the middle", "ac" + LEFT + "b", "ab|c", "ac\bbc\b", 0},
    {"typing at the start", "bc" + HOME + "a", "a|bc", "bc\b\babc\b\b", 0},
    {"a full line takes nothing in the middle either", A1023 + HOME + "b", "|" + A1023,
     wrapped_echo(A1023) + UP_TO_START, 0},
    // Erasing.
    {"backspace in the middle", "abc" + LEFT + BS, "a|c", "abc\b\bc \b\b", 0},
    {"backspace at the start", "abc" + HOME + BS, "|abc", "abc\b\b\b", 0},
    {"delete", "abc" + HOME + DEL, "|bc", "abc\b\b\bbc \b\b\b", 0},
    {"delete at the end", "abc" + DEL, "abc|", "abc", 0},
    {"Ctrl+D erases at the cursor", "abc" + LEFT + C_D, "ab|", "abc\b \b", 0},
    {"Ctrl+U from the middle", "abc" + LEFT + C_U, "|c", "abc\b\b\bc\x1b[K\b", 0},
    {"Ctrl+U at the end", "ab" + C_U, "|", "ab\b\b\x1b[K", 0},
    {"Ctrl+U at the start", "ab" + HOME + C_U, "|ab", "ab\b\b", 0},
    {"Ctrl+K from the second character", "abc" + HOME + RIGHT + C_K, "a|", "abc\b\b\ba\x1b[K", 0},
    {"Ctrl+K of one character", "abc" + LEFT + C_K, "ab|", "abc\b \b", 0},
    {"Ctrl+K at the end", "abc" + C_K, "abc|", "abc", 0},
    {"Ctrl+W: the word before the cursor", "show ip route" + C_W, "show ip |",
     "show ip route\b\b\b\b\b\x1b[K", 0},
    {"Ctrl+W: spaces and the word before them", "show ip  " + C_W, "show |",
     "show ip  \b\b\b\b\x1b[K", 0},
    {"Ctrl+W in the middle of a word", "a bc" + LEFT + C_W, "a |c", "a bc\b\bc \b\b", 0},
    {"Ctrl+W to the start", "a b" + LEFT + C_W, "|b", "a b\b\b\bb\x1b[K\b", 0},
    {"Ctrl+W at the start", "ab" + HOME + C_W, "|ab", "ab\b\b", 0},
    // Characters of several bytes.
    {"a character of two bytes", "\xc3\xa9", "\xc3\xa9|", "\xc3\xa9", 0},
    {"backspace erases a whole character", "a\xc3\xa9" + BS, "a|", "a\xc3\xa9\b \b", 0},
    {"left over characters of 2, 3 and 4 bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" + LEFT,
     "\xc3\xa9\xe2\x82\xac|\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\b\b", 0},
    {"left twice, right",
     "a\xc3\xa9"
     "b" +
         LEFT + LEFT + RIGHT,
     "a\xc3\xa9|b",
     "a\xc3\xa9"
     "b\b\b\xc3\xa9",
     0},
    {"a character typed in the middle", "ab" + LEFT + "\xe2\x82\xac", "a\xe2\x82\xac|b",
     "ab\b\xe2\x82\xac"
     "b\b",
     0},
    {"delete before a character",
     "a\xc3\xa9"
     "b" +
         LEFT + LEFT + DEL,
     "a|b",
     "a\xc3\xa9"
     "b\b\bb \b\b",
     0},
    {"Ctrl+W over characters",
     "\xc3\xa7"
     "a va" +
         C_W,
     "\xc3\xa7"
     "a |",
     "\xc3\xa7"
     "a va\b\b\x1b[K",
     0},
    {"a character cut short is dropped",
     "a\xc3"
     "b\xa9\xe2\x82" +
         LEFT,
     "a|b", "ab\b", 0},
    {"bytes that start no character are dropped",
     "\xc3\xa9\xa9\xa9\xc0\xff\xf8"
     "b",
     "\xc3\xa9"
     "b|",
     "\xc3\xa9"
     "b",
     0},
    {"a private marker or an intermediate makes no key",
     "ab" + LEFT + E + "[?3~" + E + "[>1D" + E + "[1 D" + E + "[?H", "a|b", "ab\b", 0},
    {"a character that does not fit whole is ignored", repeat("a", 1022) + "\xc3\xa9",
     repeat("a", 1022) + "|", wrapped_echo(repeat("a", 1022)), 0},
    {"a character that just fits", repeat("a", 1021) + "\xc3\xa9", repeat("a", 1021) + "\xc3\xa9|",
     wrapped_echo(repeat("a", 1021)) + "\xc3\xa9", 0},
    // History.
    {"up: the newest line that ran", runs("one") + runs("two") + UP, "two|", "one\ntwo\ntwo", 2},
    {"up, up", runs("one") + runs("two") + UP + UP, "one|", "one\ntwo\ntwo\b\b\bone", 2},
    {"up past the oldest stays", runs("one") + UP + UP + UP, "one|", "one\none", 1},
    {"up with no history", UP + "a" + UP, "a|", "a", 0},
    {"down past the newest brings the typed line back", runs("one") + runs("two") + "x" + UP + DOWN,
     "x|", "one\ntwo\nx\btwo\b\b\bx\x1b[K", 2},
    {"down on the typed line does nothing", runs("one") + "x" + DOWN, "x|", "one\nx", 1},
    {"an empty typed line comes back empty", runs("one") + UP + DOWN, "|", "one\none\b\b\b\x1b[K",
     1},
    {"only what differs is redrawn", runs("show ip") + runs("show run") + UP + UP, "show ip|",
     "show ip\nshow run\nshow run\b\b\bip \b", 2},
    {"lines that differ inside a character", runs("\xc3\xa9") + runs("\xc3\xa8") + UP + UP,
     "\xc3\xa9|", "\xc3\xa9\n\xc3\xa8\n\xc3\xa8\b\xc3\xa9", 2},
    {"SS3 up and down", runs("one") + "x" + E + "OA" + E + "OB", "x|", "one\nx\bone\b\b\bx\x1b[K",
     1},
    {"a line run twice in a row is kept once", runs("a") + runs("b") + runs("b") + UP + UP, "a|",
     "a\nb\nb\nb\ba", 3},
    {"a browsed line that runs becomes the newest", runs("one") + runs("two") + UP + UP + "\r" + UP,
     "one|", "one\ntwo\ntwo\b\b\bone\none", 3},
    {"a browsed line edited then run", runs("one") + UP + "!" + "\r" + UP + UP, "one|",
     "one\none!\none!\b \b", 2},
    {"32 lines are kept: the oldest 8 of 40 are gone", forty_commands() + repeat(UP, 40), "c8|",
     forty_echo() + "c39" + TENS + "\b\b29" + TENS + "\b\b19" + TENS + "\b\b9 \b\b8", 40},
    {"long lines", runs(A1023) + B1023 + HOME + UP, A1023 + "|",
     wrapped_echo(A1023) + "\n" + wrapped_echo(B1023) + UP_TO_START + A1023, 1},
    // Sequences that are no text: answers, keys with no use here, strings.
    {"a cursor position report", "a" + E + "[5;1Rb", "ab|", "ab", 0},
    {"focus in and out", "a" + E + "[I" + E + "[Ob", "ab|", "ab", 0},
    {"device attributes", "a" + E + "[?62;22c" + E + "[>0;95;0cb", "ab|", "ab", 0},
    {"a mode report", "a" + E + "[?2004;2$yb", "ab|", "ab", 0},
    {"OSC ended by BEL", "a" + E + "]11;rgb:0000/0000/0000\x07" + "b", "ab|", "ab", 0},
    {"OSC ended by ESC backslash", "a" + E + "]10;rgb:ffff/ffff/ffff" + E + "\\b", "ab|", "ab", 0},
    {"DCS", "a" + E + "P1$r0m" + E + "\\b", "ab|", "ab", 0},
    {"APC", "a" + E + "_Gi=1;OK" + E + "\\b", "ab|", "ab", 0},
    {"CAN ends a string", "a" + E + "]0;t\x18" + "b", "ab|", "ab", 0},
    {"kitty keys", "a" + E + "[97;5u" + E + "[13u" + E + "[97;5:3ub", "ab|", "ab", 0},
    {"modifyOtherKeys keys", "a" + E + "[27;5;97~" + E + "[27;2;13~b", "ab|", "ab", 0},
    {"function keys, insert, shift+tab", "a" + E + "[15~" + E + "OP" + E + "[2~" + E + "[Zb", "ab|",
     "ab", 0},
    {"Alt and a letter", "a" + E + "xb", "ab|", "ab", 0},
    {"Alt and backspace", "ab" + E + BS, "ab|", "ab", 0},
    {"bracketed paste: the text between the markers", "a" + E + "[200~xy" + E + "[201~b", "axyb|",
     "axyb", 0},
    {"a lone ESC, then left", "ab" + E + E + "[D", "a|b", "ab\b", 0},
    {"a lone ESC, then Enter", "ab" + E + "\r", "|", "ab\n", 1},
    {"a lone ESC, then a character", "a" + E + "\xc3\xa9", "a\xc3\xa9|", "a\xc3\xa9", 0},
    {"a control byte ends a sequence and acts", "ab" + E + "[1" + BS, "a|", "ab\b \b", 0},
    {"a control byte ends a string and acts", "ab" + E + "]0;x\x08", "a|", "ab\b \b", 0},
    {"modified arrows move", "abc" + E + "[1;5D" + E + "[1;2D" + E + "[1;3C", "ab|c", "abc\b\bb",
     0},
};

const std::string A20 = repeat("a", 20);
const std::string CJK = "\xe4\xb8\xad", CJK2 = "\xe6\x96\x87"; // two ideographs
const std::string ACUTE = "\xcc\x81";                          // a combining mark

// On 20 columns with a prompt of 6: the first row holds 14 columns of text.
const LineCase wrapping_cases[] = {
    {"typing to the right edge", repeat("a", 14), repeat("a", 14) + "|", repeat("a", 14) + "\r\n",
     0},
    {"typing past it", repeat("a", 15), repeat("a", 15) + "|", repeat("a", 14) + "\r\na", 0},
    {"backspace at the right edge, then a letter", repeat("a", 14) + BS + "Z",
     repeat("a", 13) + "Z|", repeat("a", 14) + "\r\n" + E + "[1A\r" + E + "[19C" + E + "[JZ\r\n",
     0},
    {"left over the margin", repeat("a", 15) + LEFT + LEFT, repeat("a", 13) + "|aa",
     repeat("a", 14) + "\r\na\b" + E + "[1A\r" + E + "[19C", 0},
    {"Ctrl+A on two rows", A20 + C_A, "|" + A20,
     repeat("a", 14) + "\r\n" + repeat("a", 6) + E + "[1A\r" + E + "[6C", 0},
    {"insertion at the start of two rows", A20 + C_A + "X", "X|" + A20,
     repeat("a", 14) + "\r\n" + repeat("a", 6) + E + "[1A\r" + E + "[6CX" + A20 + E + "[1A\r" + E +
         "[7C",
     0},
    {"insertion that fills the second row", repeat("a", 33) + C_A + "X", "X|" + repeat("a", 33),
     repeat("a", 14) + "\r\n" + repeat("a", 19) + E + "[1A\r" + E + "[6CX" + repeat("a", 33) +
         "\r\n" + E + "[2A\r" + E + "[7C",
     0},
    {"Ctrl+U on two rows", A20 + C_U, "|",
     repeat("a", 14) + "\r\n" + repeat("a", 6) + E + "[1A\r" + E + "[6C" + E + "[J", 0},
    {"Ctrl+K from the first row", A20 + C_A + RIGHT + C_K, "a|",
     repeat("a", 14) + "\r\n" + repeat("a", 6) + E + "[1A\r" + E + "[6Ca" + E + "[J", 0},
    {"up to a line of one row, down to two", runs("show") + A20 + UP + DOWN, A20 + "|",
     "show\n" + repeat("a", 14) + "\r\n" + repeat("a", 6) + E + "[1A\r" + E + "[6Cshow" + E + "[J" +
         "\b\b\b\b" + A20,
     1},
    {"down from two rows to an empty line", runs(A20) + UP + DOWN, "|",
     repeat("a", 14) + "\r\n" + repeat("a", 6) + "\n" + A20 + E + "[1A\r" + E + "[6C" + E + "[J",
     1},
    {"a wide character that does not fit", repeat("a", 13) + CJK, repeat("a", 13) + CJK + "|",
     repeat("a", 13) + E + "[K" + CJK, 0},
    {"a wide character that just fits", repeat("a", 12) + CJK, repeat("a", 12) + CJK + "|",
     repeat("a", 12) + CJK + "\r\n", 0},
    {"home over wide characters, and an insertion", "ab" + CJK + CJK2 + "cd" + HOME + "X",
     "X|ab" + CJK + CJK2 + "cd",
     "ab" + CJK + CJK2 + "cd\b\b\b\b\b\b\b\bXab" + CJK + CJK2 + "cd\b\b\b\b\b\b\b\b", 0},
    {"an insertion pushes a wide character to the next row",
     repeat("a", 12) + CJK + "b" + HOME + "X", "X|" + repeat("a", 12) + CJK + "b",
     repeat("a", 12) + CJK + "\r\nb" + E + "[1A\r" + E + "[6CX" + repeat("a", 12) + E + "[K" + CJK +
         "b" + E + "[1A\r" + E + "[7C",
     0},
    // A mark is written with its character again: alone, at the start of a
    // row, it would go on nothing.
    {"a mark goes with its character", "e" + ACUTE + "x" + LEFT + LEFT + DEL, "|x",
     "e\be" + ACUTE + "x\b\bx \b\b", 0},
    {"backspace takes the mark and its character", "ae" + ACUTE + BS, "a|",
     "ae\be" + ACUTE + "\b \b", 0},
    {"a mark typed after a character", "ab" + LEFT + ACUTE, "a" + ACUTE + "|b",
     "ab\b\ba" + ACUTE + "b\b", 0},
    {"a mark with no character before it is dropped", ACUTE + "a", "a|", "a", 0},
};

std::string trace(const LineCase &c)
{
    return c.what;
}

} // namespace

TEST(Line, KeysEditTheLineAndEchoTheChange)
{
    for (const LineCase &c : cases) {
        SCOPED_TRACE(trace(c));
        LINE l;
        start(&l);
        Typed t = type(&l, c.keys);
        EXPECT_EQ(shown(l), c.line);
        EXPECT_EQ(t.echo, c.echo);
        EXPECT_EQ(t.enters, c.enters);
    }
}

// Every form a terminal sends a key in acts as the key.
TEST(Line, KeysInEveryForm)
{
    const struct {
        std::string form, key;
    } forms[] = {
        {E + "OD", LEFT},    {E + "OC", RIGHT},    {E + "OH", HOME},    {E + "OF", END},
        {E + "[1~", HOME},   {E + "[7~", HOME},    {E + "[4~", END},    {E + "[8~", END},
        {E + "[1;5D", LEFT}, {E + "[1;5C", RIGHT}, {E + "[1;2H", HOME}, {C_B, LEFT},
        {C_F, RIGHT},        {C_A, HOME},          {C_E, END},          {C_D, DEL},
        {"\x08", BS},        {"\n", "\r"},         {E + "OA", UP},      {E + "OB", DOWN},
        {E + "[3;5~", DEL},
    };
    // A line with history, characters of several bytes and the cursor inside.
    const std::string before = runs("first") + "x\xc3\xa9y\xe2\x82\xacz" + LEFT + LEFT;
    for (const auto &f : forms) {
        SCOPED_TRACE(f.form);
        LINE a, b;
        start(&a);
        start(&b);
        Typed ta = type(&a, before + f.form + "q");
        Typed tb = type(&b, before + f.key + "q");
        EXPECT_EQ(shown(a), shown(b));
        EXPECT_EQ(ta.echo, tb.echo);
        EXPECT_EQ(ta.enters, tb.enters);
    }
}

// What a terminal shows of the bytes written is the line, cursor included,
// after every byte of every case.
// At every width, down to rows narrower than the prompt and rows of two
// columns, where every wide character is a row of its own.
TEST(Line, TheScreenShowsTheLine)
{
    const struct {
        int width, prompt_cols;
    } geometries[] = {{80, 6}, {20, 6}, {9, 6}, {7, 6}, {4, 6}, {3, 0}, {2, 0}};
    for (const auto &g : geometries) {
        SCOPED_TRACE(std::to_string(g.width) + " columns, a prompt of " +
                     std::to_string(g.prompt_cols));
        const auto typed_on_screen = [&g](const LineCase &c) {
            SCOPED_TRACE(trace(c));
            LINE l;
            start(&l, g.width, g.prompt_cols);
            Screen screen(g.width, g.prompt_cols);
            type(&l, c.keys, &screen);
        };
        for (const LineCase &c : cases)
            typed_on_screen(c);
        for (const LineCase &c : wrapping_cases)
            typed_on_screen(c);
    }
}

// The bytes on a line of several rows (20 columns, the prompt takes 6): rows
// are changed with ESC [ n A, CR and ESC [ n C, never a backspace across the
// margin, and a row filled to its edge is followed by CR LF.
TEST(Line, WrappedLinesMoveBetweenRows)
{
    for (const LineCase &c : wrapping_cases) {
        SCOPED_TRACE(trace(c));
        LINE l;
        start(&l, 20, 6);
        Screen screen(20, 6);
        Typed t = type(&l, c.keys, &screen);
        EXPECT_EQ(shown(l), c.line);
        EXPECT_EQ(t.echo, c.echo);
        EXPECT_EQ(t.enters, c.enters);
    }
}

// A whole redraw: from where the editor left the cursor to the prompt's
// first row, then the prompt and the line, over whatever the screen showed
// there (session output), the cursor where the line has it.
TEST(Line, DrawnAgainFromThePromptsFirstRow)
{
    const struct {
        const char *what;
        std::string keys;
        std::string to_first_row, draw;
        std::string to_last_row; // from where the cursor was, before the output
    } cases[] = {
        {"an empty line", "", "\r", E + "[J>>>>>>", ""},
        {"one row, the cursor inside", "show" + LEFT, "\r", E + "[J>>>>>>show\b", ""},
        {"two rows, the cursor on the first", A20 + HOME + RIGHT, "\r",
         E + "[J>>>>>>" + A20 + E + "[1A\r" + E + "[7C", "\r" + E + "[1B"},
        {"two rows, the cursor on the second", A20, "\r" + E + "[1A", E + "[J>>>>>>" + A20, ""},
        {"a row filled to the edge", repeat("a", 14), "\r" + E + "[1A",
         E + "[J>>>>>>" + repeat("a", 14) + "\r\n", ""},
        {"a wide character that does not fit", repeat("a", 13) + CJK + HOME, "\r",
         E + "[J>>>>>>" + repeat("a", 13) + E + "[K" + CJK + E + "[1A\r" + E + "[6C",
         "\r" + E + "[1B"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LINE l;
        start(&l, 20, 6);
        Screen screen(20, 6);
        type(&l, c.keys, &screen);
        char last[LINE_OUT_MAX];
        EXPECT_EQ(std::string(last, static_cast<size_t>(line_to_last_row(&l, last, LINE_OUT_MAX))),
                  c.to_last_row);
        // Session output over the line's rows, the cursor left where it was.
        screen.term.apply("\r" + repeat("x", 19) + "\b\r\n" + repeat("y", 19));
        screen.term.row = l.row;
        screen.term.col = l.col;
        screen.term.pending = false;
        char out[LINE_OUT_MAX];
        std::string to(out, static_cast<size_t>(line_to_first_row(&l, out, LINE_OUT_MAX)));
        std::string draw(out, static_cast<size_t>(line_draw(&l, ">>>>>>", out, LINE_OUT_MAX)));
        EXPECT_EQ(to, c.to_first_row);
        EXPECT_EQ(draw, c.draw);
        screen.apply(to + draw);
        screen.expect_shows(l);
        // The editor goes on from there.
        type(&l, "q" + HOME + C_K, &screen);
    }
    // The prompt given is counted, whatever it was before.
    LINE l;
    start(&l, 20, 6);
    type(&l, "ab");
    char out[LINE_OUT_MAX];
    std::string draw(out, static_cast<size_t>(line_draw(&l, "R1> ", out, LINE_OUT_MAX)));
    EXPECT_EQ(draw, E + "[JR1> ab");
    EXPECT_EQ(l.prompt_cols, 4);
    EXPECT_EQ(l.col, 6);
}

// A new width: the line is drawn again only when the screen no longer shows
// it where the editor believes (it took more than one row, under either
// width, or the prompt's columns changed); 0 counts as 80.
TEST(Line, ANewWidthSaysWhenTheLineMustBeDrawnAgain)
{
    const struct {
        const char *what;
        std::string keys;
        int width, prompt_cols;
        bool again;
        int row, col; // the cursor the arithmetic has after the change
    } cases[] = {
        {"a short line, narrower", "show", 20, 6, false, 0, 10},
        {"a short line, wider", "show", 200, 6, false, 0, 10},
        {"a width of 0 is 80", "show", 0, 6, false, 0, 10},
        {"a line that no longer fits", repeat("a", 30), 20, 6, true, 1, 16},
        {"a line of two rows that now fits in one", repeat("a", 80), 120, 6, true, 0, 86},
        {"another prompt", "show", 80, 4, true, 0, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LINE l;
        start(&l);
        type(&l, c.keys);
        EXPECT_EQ(line_geometry(&l, c.width, c.prompt_cols), c.again);
        EXPECT_EQ(l.width, c.width == 0 ? 80 : c.width);
        EXPECT_EQ(l.row, c.row);
        EXPECT_EQ(l.col, c.col);
        if (!c.again)
            continue;
        // Drawn again on a new row, the line shows right at the new width.
        Screen screen(l.width, 0);
        char out[LINE_OUT_MAX];
        screen.apply(std::string(out, static_cast<size_t>(line_draw(&l, "", out, LINE_OUT_MAX))));
        Screen want(l.width, 0);
        want.apply(c.keys);
        EXPECT_EQ(screen.term.differs(want.term), "");
    }
}

// Columns as a terminal counts them, whatever the locale.
TEST(Line, ColumnsOfCharacters)
{
    const struct {
        const char *text;
        int columns;
    } cases[] = {
        {"abc", 3},
        {"\xc3\xa9", 1},                 // é
        {"e\xcc\x81", 1},                // e and a combining acute accent
        {"\xe4\xb8\xad\xe6\x96\x87", 4}, // two ideographs
        {"\xef\xbc\xa1", 2},             // a fullwidth A
        {"\xf0\x9f\x98\x80", 2},         // an emoji
        {"\xe2\x80\x8b", 0},             // a zero-width space
        {"\xea\xb0\x80", 2},             // a Hangul syllable
        {"\xe2\x82\xac", 1},             // the euro sign
        {"\xe0\x80\x80", 3},             // an overlong form: three bytes of their own
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(text_columns(c.text, static_cast<int>(strlen(c.text))), c.columns);
    }
}

// A terminal's answer may come between any two keys (a late cursor report,
// focus, a colour answer): it changes nothing.
TEST(Line, AnswersBetweenKeysChangeNothing)
{
    const std::string answers[] = {E + "[12;40R", E + "[I", E + "]11;rgb:0/0/0\x07",
                                   E + "P1$r0m" + E + "\\", E + "[?1;2c"};
    for (const LineCase &c : cases) {
        if (c.keys.size() > 200)
            continue; // the long lines add time, not cases
        SCOPED_TRACE(trace(c));
        LINE plain;
        start(&plain);
        Typed want = type(&plain, c.keys);
        for (size_t at = 0; at <= c.keys.size(); at++) {
            LINE l;
            start(&l);
            Typed t = type(&l, c.keys.substr(0, at));
            // Only between keys: not inside a sequence, a character, or CR LF.
            if (l.keys.state != 0 || l.keys.utf8_len != 0 || l.keys.after_cr)
                continue;
            const std::string &answer = answers[at % std::size(answers)];
            Typed rest = type(&l, answer + c.keys.substr(at));
            SCOPED_TRACE("an answer after byte " + std::to_string(at));
            EXPECT_EQ(shown(l), shown(plain));
            EXPECT_EQ(t.echo + rest.echo, want.echo);
            EXPECT_EQ(t.enters + rest.enters, want.enters);
        }
    }
}

// A line twik declined stays, trimmed of its spaces; the screen still shows
// them, and the next key that writes steps back over the trailing ones.
TEST(Line, ADeclinedLineGoesOnTrimmed)
{
    const struct {
        const char *what;
        std::string shown; // what was typed before Enter
        std::string then;  // keys after the trim
        std::string line;
        std::string echo; // of the keys after the trim
        std::string screen;
    } cases[] = {
        {"a trailing space", "k ", "2", "k2|", "\b2", "k2"},
        {"spaces both sides", "  k  ", "2", "k2|", "\b\b2", "  k2"},
        {"backspace", "k ", BS, "|", "\b\b \b", ""},
        {"a key that writes nothing keeps them", "k ", RIGHT + C_K + "2", "k2|", "\b2", "k2"},
        {"left", "k  ", LEFT + "x", "x|k", "\b\b\bxk\b", "xk"},
        {"Enter again", "k ", "\r2", "k2|", "\b2", "k2"},
        {"no spaces", "k", "2", "k2|", "2", "k2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LINE l;
        start(&l);
        Screen screen;
        for (char ch : c.shown + "\r") {
            char out[LINE_OUT_MAX];
            screen.apply(std::string(
                out, static_cast<size_t>(
                         line_key(&l, static_cast<unsigned char>(ch), out, LINE_OUT_MAX).len)));
        }
        line_trim(&l);
        EXPECT_STREQ(line_command(&l), "k");
        std::string echo;
        for (char ch : c.then) {
            char out[LINE_OUT_MAX];
            LINE_OUT r = line_key(&l, static_cast<unsigned char>(ch), out, LINE_OUT_MAX);
            echo.append(out, static_cast<size_t>(r.len));
            if (r.enter)
                line_trim(&l);
        }
        screen.apply(echo);
        EXPECT_EQ(shown(l), c.line);
        EXPECT_EQ(echo, c.echo);
        std::string row;
        for (int c = 6; c < 80; c++)
            row += screen.term.shown(0, c);
        EXPECT_EQ(row.substr(0, row.find_last_not_of(' ') + 1), c.screen);
    }
}

// After a command ran, Enter with nothing typed runs it again; anything that
// changes the line starts a new one, and a new prompt forgets it.
TEST(Line, EnterWithNothingTypedRunsTheLastCommandAgain)
{
    const struct {
        const char *what;
        std::string keys; // after "show" ran
        bool clear;       // a new prompt came (back from a session)
        const char *runs;
    } cases[] = {
        {"nothing typed", "", false, "show"},
        {"keys that change nothing", LEFT + RIGHT + HOME + END + BS + DEL + C_U + C_K + C_W + "\t",
         false, "show"},
        {"an answer from the terminal", E + "[5;1R", false, "show"},
        {"a typed line", "x", false, "x"},
        {"a line typed then erased", "x" + BS, false, ""},
        {"a line from the history", UP, false, "show"},
        {"a new prompt", "", true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LINE l;
        start(&l);
        type(&l, "show\r");
        if (c.clear)
            line_clear(&l);
        std::string echo;
        for (char ch : c.keys + "\r") {
            char out[LINE_OUT_MAX];
            LINE_OUT r = line_key(&l, static_cast<unsigned char>(ch), out, LINE_OUT_MAX);
            echo.append(out, static_cast<size_t>(r.len));
        }
        line_trim(&l);
        EXPECT_STREQ(line_command(&l), c.runs);
        // It runs again as often as Enter comes, without filling the history.
        line_ran(&l);
        EXPECT_STREQ(line_command(&l), c.runs);
    }
    LINE l;
    start(&l);
    Typed t = type(&l, "show\r\r\r" + UP + UP);
    EXPECT_EQ(t.enters, 3);
    EXPECT_EQ(shown(l), "show|");
    EXPECT_EQ(t.echo, "show\n\n\nshow");
}

// The bytes written never go past the room given, however little.
TEST(Line, TheEchoStaysInItsRoom)
{
    const std::string keys = runs(A1023) + B1023 + HOME + UP + "x" + C_U + DOWN;
    for (int cap : {0, 1, 2, 7, 100}) {
        SCOPED_TRACE(cap);
        LINE l;
        start(&l);
        std::vector<char> out(static_cast<size_t>(cap) + 16, '#');
        for (char ch : keys) {
            LINE_OUT r = line_key(&l, static_cast<unsigned char>(ch), out.data(), cap);
            ASSERT_LE(r.len, cap);
            ASSERT_EQ(std::string(out.begin() + cap, out.end()), std::string(16, '#'));
            if (r.enter)
                line_ran(&l);
        }
        EXPECT_EQ(l.len, 1023);
    }
}
