// The command line at the prompt: what each key does to the line and the
// bytes that show it, history browsing, and that a terminal fed those bytes
// shows exactly the line that Enter runs, with the cursor where the line has
// it.
#include "tty/line.h"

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

bool continuation(unsigned char c)
{
    return (c & 0xc0) == 0x80;
}

// The characters of UTF-8 text, one string each.
std::vector<std::string> characters(const std::string &s)
{
    std::vector<std::string> chars;
    for (char c : s) {
        if (continuation(static_cast<unsigned char>(c)) && !chars.empty())
            chars.back() += c;
        else
            chars.emplace_back(1, c);
    }
    return chars;
}

// One row of a terminal after the prompt, a column per character: printing
// writes at the cursor and moves right, BS moves left, ESC [ K clears from
// the cursor on, and a line feed (the caller's, after Enter) starts a new
// row. Any other byte is a fault: the line writes nothing else.
struct Screen {
    std::vector<std::string> cells;
    size_t col = 0;

    void apply(const std::string &bytes)
    {
        for (size_t k = 0; k < bytes.size(); k++) {
            unsigned char c = static_cast<unsigned char>(bytes[k]);
            if (c == '\b') {
                ASSERT_GT(col, 0u) << "a backspace into the prompt";
                col--;
            } else if (c == '\n') {
                cells.clear();
                col = 0;
            } else if (bytes.compare(k, 3, E + "[K") == 0) {
                cells.resize(std::min(col, cells.size()));
                k += 2;
            } else {
                ASSERT_TRUE(c >= 0x20 && c != 0x7f && !continuation(c))
                    << "an unexpected byte " << int(c) << " at " << k;
                size_t end = k + 1;
                while (end < bytes.size() && continuation(static_cast<unsigned char>(bytes[end])))
                    end++;
                if (cells.size() <= col)
                    cells.resize(col + 1, " ");
                cells[col++] = bytes.substr(k, end - k);
                k = end - 1;
            }
        }
    }

    // The row shows text and nothing after it but blanks, the cursor at the
    // character the line's cursor is before.
    void expect_shows(const LINE &l) const
    {
        std::vector<std::string> want = characters(std::string(l.text, static_cast<size_t>(l.len)));
        std::vector<std::string> shown = cells;
        if (shown.size() < want.size())
            shown.resize(want.size(), " ");
        for (size_t k = want.size(); k < shown.size(); k++)
            EXPECT_EQ(shown[k], " ") << "left over at column " << k;
        shown.resize(want.size());
        EXPECT_EQ(shown, want);
        EXPECT_EQ(col, characters(std::string(l.text, static_cast<size_t>(l.cursor))).size());
    }
};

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
        screen->apply(bytes);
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
// Up from cN9 to cN0: one digit redrawn each time.
const std::string TENS = "\b8\b7\b6\b5\b4\b3\b2\b1\b0";

const LineCase cases[] = {
    // Typing and Backspace as the prompt always had them.
    {"a typed byte echoes", "x", "x|", "x", 0},
    {"backspace at the end", "abc" + BS, "ab|", "abc\b \b", 0},
    {"Ctrl+H is backspace too", "ab\x08", "a|", "ab\b \b", 0},
    {"backspace on an empty line", BS + "\x08", "|", "", 0},
    {"text past 1023 bytes is ignored", A1023 + "bc", A1023 + "|", A1023, 0},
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
     A1023 + repeat("\b", 1023), 0},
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
     "\xc3\xa9\xe2\x82\xac|\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\b", 0},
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
     repeat("a", 1022) + "|", repeat("a", 1022), 0},
    {"a character that just fits", repeat("a", 1021) + "\xc3\xa9", repeat("a", 1021) + "\xc3\xa9|",
     repeat("a", 1021) + "\xc3\xa9", 0},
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
     A1023 + "\n" + B1023 + repeat("\b", 1023) + A1023, 1},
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
        line_init(&l);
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
        line_init(&a);
        line_init(&b);
        Typed ta = type(&a, before + f.form + "q");
        Typed tb = type(&b, before + f.key + "q");
        EXPECT_EQ(shown(a), shown(b));
        EXPECT_EQ(ta.echo, tb.echo);
        EXPECT_EQ(ta.enters, tb.enters);
    }
}

// What a terminal shows of the bytes written is the line, cursor included,
// after every byte of every case.
TEST(Line, TheScreenShowsTheLine)
{
    for (const LineCase &c : cases) {
        SCOPED_TRACE(trace(c));
        LINE l;
        line_init(&l);
        Screen screen;
        type(&l, c.keys, &screen);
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
        line_init(&plain);
        Typed want = type(&plain, c.keys);
        for (size_t at = 0; at <= c.keys.size(); at++) {
            LINE l;
            line_init(&l);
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
        line_init(&l);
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
        for (const std::string &cell : screen.cells)
            row += cell;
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
        line_init(&l);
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
    line_init(&l);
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
        line_init(&l);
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
