// The command line at the prompt: whatever bytes are typed, at whatever
// width, a terminal fed the bytes the line writes shows exactly the prompt
// and the line, with the cursor where the line has it; the line never
// outgrows its room nor writes past LINE_OUT_MAX, and writes nothing a
// terminal may read in another way (tests/unit/terminal_model.h).
//
// Input: the terminal's width and the prompt's columns (two bytes), then the
// bytes typed. After each Enter the line runs, as at twik's prompt, when it
// has a command, and a new prompt starts. Ctrl+L, which the line ignores,
// stands for session output over the line: the line is drawn again from the
// prompt's first row.
#include "fuzz_check.h"
#include "tests/unit/terminal_model.h"
#include "tty/line.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace
{

void check_shows(const TerminalModel &term, const LINE &l)
{
    FUZZ_CHECK(l.len >= 0 && l.len <= LINE_TEXT_MAX && l.text[l.len] == 0);
    FUZZ_CHECK(l.cursor >= 0 && l.cursor <= l.len);
    TerminalModel want = TerminalModel::showing(l.width, l.prompt_cols,
                                                std::string(l.text, static_cast<size_t>(l.len)),
                                                static_cast<size_t>(l.cursor));
    std::string differs = term.differs(want);
    if (!differs.empty())
        fprintf(stderr, "%s\n", differs.c_str());
    FUZZ_CHECK(differs.empty());
    FUZZ_CHECK(term.row == l.row && term.col == l.col);
}

// Output over the line's rows, then the line drawn again from its first row.
void draw_again(TerminalModel *term, LINE *l, char *out)
{
    term->apply("\r" + std::string(static_cast<size_t>(l->width - 1), 'x'));
    term->row = l->row;
    term->col = l->col;
    term->pending = false;
    int n = line_to_first_row(l, out, LINE_OUT_MAX);
    FUZZ_CHECK(n >= 0 && n < LINE_OUT_MAX);
    term->apply(std::string(out, static_cast<size_t>(n)));
    FUZZ_CHECK(term->row == 0 && term->col == 0);
    n = line_draw(l, ">>>", out, LINE_OUT_MAX);
    FUZZ_CHECK(n >= 0 && n < LINE_OUT_MAX);
    term->apply(std::string(out, static_cast<size_t>(n)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 8192 || size < 2)
        return -1;
    std::unique_ptr<LINE> l(new LINE);
    line_init(l.get());
    line_geometry(l.get(), 2 + data[0] % 100, data[1] % 12);
    line_clear(l.get());
    TerminalModel term(l->width, l->prompt_cols);
    std::vector<char> out(LINE_OUT_MAX);
    for (size_t k = 2; k < size; k++) {
        LINE_OUT r = line_key(l.get(), data[k], out.data(), LINE_OUT_MAX);
        FUZZ_CHECK(r.len >= 0 && r.len < LINE_OUT_MAX);
        term.apply(std::string(out.data(), static_cast<size_t>(r.len)));
        if (data[k] == 0x0c)
            draw_again(&term, l.get(), out.data());
        check_shows(term, *l);
        if (r.enter) {
            line_trim(l.get());
            if (line_command(l.get())[0] != 0)
                line_ran(l.get());
            else
                line_clear(l.get());
            term = TerminalModel(l->width, l->prompt_cols);
        }
    }
    return 0;
}
