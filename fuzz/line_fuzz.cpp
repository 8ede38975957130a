// The command line at the prompt: whatever bytes are typed, a terminal fed
// the bytes the line writes shows exactly the line, with the cursor where the
// line has it; the line never outgrows its room nor writes past LINE_OUT_MAX,
// and writes nothing but printable characters, BS and ESC [ K.
//
// Input: the bytes typed. After each Enter the line runs, as at twik's prompt,
// when it has a command, and a new row starts.
#include "fuzz_check.h"
#include "tty/line.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace
{

bool continuation(unsigned char c)
{
    return (c & 0xc0) == 0x80;
}

// One row of a terminal after the prompt, a character per column.
struct Row {
    std::vector<std::string> cells;
    size_t col = 0;

    void apply(const char *p, int n)
    {
        for (int k = 0; k < n; k++) {
            unsigned char c = static_cast<unsigned char>(p[k]);
            if (c == '\b') {
                FUZZ_CHECK(col > 0);
                col--;
            } else if (c == 0x1b) {
                FUZZ_CHECK(k + 2 < n && p[k + 1] == '[' && p[k + 2] == 'K');
                cells.resize(std::min(col, cells.size()));
                k += 2;
            } else {
                FUZZ_CHECK(c >= 0x20 && c != 0x7f && !continuation(c));
                int end = k + 1;
                while (end < n && continuation(static_cast<unsigned char>(p[end])))
                    end++;
                if (cells.size() <= col)
                    cells.resize(col + 1, " ");
                cells[col++] = std::string(p + k, static_cast<size_t>(end - k));
                k = end - 1;
            }
        }
    }

    void check_shows(const LINE &l) const
    {
        FUZZ_CHECK(l.len >= 0 && l.len <= LINE_TEXT_MAX && l.text[l.len] == 0);
        FUZZ_CHECK(l.cursor >= 0 && l.cursor <= l.len);
        std::vector<std::string> want;
        size_t cursor_col = 0;
        for (int k = 0; k < l.len; k++) {
            if (continuation(static_cast<unsigned char>(l.text[k])) && !want.empty()) {
                want.back() += l.text[k];
                continue;
            }
            want.emplace_back(1, l.text[k]);
            cursor_col += k < l.cursor ? 1 : 0;
        }
        FUZZ_CHECK(col == cursor_col);
        for (size_t k = 0; k < cells.size() || k < want.size(); k++) {
            std::string shown = k < cells.size() ? cells[k] : " ";
            FUZZ_CHECK(shown == (k < want.size() ? want[k] : " "));
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 8192)
        return -1;
    std::unique_ptr<LINE> l(new LINE);
    line_init(l.get());
    Row row;
    std::vector<char> out(LINE_OUT_MAX);
    for (size_t k = 0; k < size; k++) {
        LINE_OUT r = line_key(l.get(), data[k], out.data(), LINE_OUT_MAX);
        FUZZ_CHECK(r.len >= 0 && r.len < LINE_OUT_MAX);
        row.apply(out.data(), r.len);
        row.check_shows(*l);
        if (r.enter) {
            line_trim(l.get());
            if (line_command(l.get())[0] != 0)
                line_ran(l.get());
            else
                line_clear(l.get());
            row = Row();
        }
    }
    return 0;
}
