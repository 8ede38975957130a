// A terminal as the command line's bytes drive it, for the editor's unit
// tests and its fuzz target: rows of cells from the prompt's first row down,
// the cursor, the pending wrap at the right edge (a character written in the
// last column leaves the cursor there until the next character wraps it),
// characters of two columns and marks of none (their widths from twik's own
// table). It reads printable characters, BS, CR, LF, ESC [ n A, B, C and D,
// ESC [ K and ESC [ J as a terminal does. Anything else is a fault, and so is
// what terminals disagree on: a BS at the left margin or at a pending wrap, a
// cursor move past the margins, above the prompt's row or below the rows
// written, a mark with no character before it.
#pragma once

#include "tty/width.h"

#include <string>
#include <vector>

struct TerminalModel {
    // The right half of a character of two columns.
    static constexpr const char *RIGHT_HALF = "\x01";

    int width;
    std::vector<std::vector<std::string>> rows; // " " for a blank cell
    int row = 0, col = 0;
    bool pending = false;
    std::string fault; // the first fault seen, empty while there is none

    // A terminal of `width` columns with a prompt of prompt_cols written on
    // it, the cursor after it (at the next row's start, as line_draw leaves
    // it, when the prompt fills its rows).
    TerminalModel(int width_, int prompt_cols) : width(width_)
    {
        for (int k = 0; k < prompt_cols; k++)
            print(">", 1);
        if (pending)
            apply("\r\n");
    }

    std::string &cell(int r, int c)
    {
        if (static_cast<int>(rows.size()) <= r)
            rows.resize(static_cast<size_t>(r) + 1);
        std::vector<std::string> &cells = rows[static_cast<size_t>(r)];
        if (static_cast<int>(cells.size()) <= c)
            cells.resize(static_cast<size_t>(width), " ");
        return cells[static_cast<size_t>(c)];
    }

    std::string shown(int r, int c) const
    {
        if (r >= static_cast<int>(rows.size()) || c >= static_cast<int>(rows[r].size()))
            return " ";
        return rows[static_cast<size_t>(r)][static_cast<size_t>(c)];
    }

    void fail(const std::string &what)
    {
        if (fault.empty())
            fault = what + " (row " + std::to_string(row) + ", column " + std::to_string(col) + ")";
    }

    // Writing over half of a character of two columns blanks the other half.
    void overwrite(int r, int c)
    {
        if (cell(r, c) == RIGHT_HALF && c > 0)
            cell(r, c - 1) = " ";
        if (c + 1 < width && cell(r, c + 1) == RIGHT_HALF)
            cell(r, c + 1) = " ";
    }

    void print(const std::string &ch, int w)
    {
        if (w == 0) {
            int c = pending ? col : col - 1;
            if (c >= 0 && cell(row, c) == RIGHT_HALF)
                c--;
            if (c < 0)
                return fail("a mark with no character before it");
            cell(row, c) += ch;
            return;
        }
        if (pending) {
            row++;
            col = 0;
            pending = false;
        }
        if (col + w > width) {
            row++;
            col = 0;
        }
        for (int k = 0; k < w; k++)
            overwrite(row, col + k);
        cell(row, col) = ch;
        if (w == 2)
            cell(row, col + 1) = RIGHT_HALF;
        col += w;
        if (col >= width) {
            col = width - 1;
            pending = true;
        }
    }

    void erase_row_from(int r, int c)
    {
        if (cell(r, c) == RIGHT_HALF && c > 0)
            cell(r, c - 1) = " ";
        for (int k = c; k < width; k++)
            cell(r, k) = " ";
    }

    // ESC [ n and a final byte at bytes[k]; the index of its last byte.
    size_t sequence(const std::string &bytes, size_t k)
    {
        size_t at = k + 1;
        if (at >= bytes.size() || bytes[at] != '[') {
            fail("ESC without [");
            return bytes.size();
        }
        int n = 0;
        bool digits = false;
        for (at++; at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9'; at++) {
            n = n * 10 + (bytes[at] - '0');
            digits = true;
        }
        if (at >= bytes.size()) {
            fail("a sequence cut short");
            return at;
        }
        if (!digits)
            n = 1;
        char final = bytes[at];
        if (final == 'K' || final == 'J') {
            if (digits)
                fail("a parameter to an erase");
            erase_row_from(row, col);
            for (int r = row + 1; final == 'J' && r < static_cast<int>(rows.size()); r++)
                erase_row_from(r, 0);
            return at;
        }
        pending = false;
        if (final == 'A' && row - n >= 0)
            row -= n;
        else if (final == 'B' && row + n < static_cast<int>(rows.size()))
            row += n;
        else if (final == 'C' && col + n < width)
            col += n;
        else if (final == 'D' && col - n >= 0)
            col -= n;
        else
            fail(std::string("the sequence ESC [ ") + std::to_string(n) + final);
        return at;
    }

    void apply(const std::string &bytes)
    {
        for (size_t k = 0; k < bytes.size() && fault.empty(); k++) {
            unsigned char c = static_cast<unsigned char>(bytes[k]);
            if (c == '\b') {
                if (pending || col == 0)
                    fail(pending ? "a backspace at a pending wrap" : "a backspace at the margin");
                else
                    col--;
            } else if (c == '\r') {
                col = 0;
                pending = false;
            } else if (c == '\n') {
                row++;
                cell(row, 0);
                pending = false;
            } else if (c == 0x1b) {
                k = sequence(bytes, k);
            } else if (c < 0x20 || c == 0x7f || (c & 0xc0) == 0x80) {
                fail("the byte " + std::to_string(c));
            } else {
                int len;
                int w = char_columns(
                    utf8_char(bytes.data() + k, static_cast<int>(bytes.size() - k), &len));
                print(bytes.substr(k, static_cast<size_t>(len)), w);
                k += static_cast<size_t>(len) - 1;
            }
        }
    }

    // Empty when this terminal shows what `want` shows, cells and cursor,
    // the cursor never at a pending wrap; otherwise what differs.
    std::string differs(const TerminalModel &want) const
    {
        if (!fault.empty())
            return fault;
        size_t n = rows.size() > want.rows.size() ? rows.size() : want.rows.size();
        for (int r = 0; r < static_cast<int>(n); r++)
            for (int c = 0; c < width; c++)
                if (shown(r, c) != want.shown(r, c))
                    return "row " + std::to_string(r) + " column " + std::to_string(c) +
                           " shows '" + shown(r, c) + "', not '" + want.shown(r, c) + "'";
        if (pending)
            return "the cursor is left at a pending wrap";
        if (row != want.row || col != want.col)
            return "the cursor is at row " + std::to_string(row) + " column " +
                   std::to_string(col) + ", not row " + std::to_string(want.row) + " column " +
                   std::to_string(want.col);
        return "";
    }

    // The screen a line should leave: the prompt, then text, the cursor
    // before byte `cursor` (at the next row's start where a row filled up).
    static TerminalModel showing(int width, int prompt_cols, const std::string &text, size_t cursor)
    {
        TerminalModel t(width, prompt_cols);
        t.apply(text.substr(0, cursor));
        int r = t.row, c = t.col;
        if (t.pending) {
            r++;
            c = 0;
        }
        t.apply(text.substr(cursor));
        t.row = r;
        t.col = c;
        t.pending = false;
        return t;
    }
};
