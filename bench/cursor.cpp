// The cursor of the outer terminal: where a terminal would have it after the
// output it was shown, and its answers to the requests for its position.
#include "bench/bench.h"

#include <algorithm>

namespace bench
{

void Cursor::move_to(long row, long col)
{
    row_ = static_cast<int>(std::clamp<long>(row, 1, rows_));
    col_ = static_cast<int>(std::clamp<long>(col, 1, cols_));
    wrap_ = false;
}

void Cursor::print_run(size_t k)
{
    while (k > 0) {
        if (wrap_)
            move_to(row_ + 1, 1);
        const size_t room = static_cast<size_t>(cols_ - col_ + 1); // columns up to the margin
        const size_t take = std::min(k, room);
        k -= take;
        if (take == room) {
            col_ = cols_;
            wrap_ = true;
        } else {
            col_ += static_cast<int>(take);
        }
    }
}

void Cursor::csi(char final, std::string &answers)
{
    // Numeric parameters, 0 when left out; a private marker (?, >) makes the
    // sequence one that does not move the cursor.
    if (!params_.empty() && (params_[0] < '0' || params_[0] > ';'))
        return;
    long p[2] = {0, 0};
    size_t k = 0;
    for (char c : params_) {
        if (c == ';')
            k++;
        else if (k < 2 && c >= '0' && c <= '9')
            p[k] = std::min(p[k] * 10 + (c - '0'), 100000L);
    }
    const long n = std::max(p[0], 1L);
    switch (final) {
    case 'n':
        if (params_ == "6")
            answers += "\x1b[" + std::to_string(row_) + ";" + std::to_string(col_) + "R";
        break;
    case 'H':
    case 'f':
        move_to(std::max(p[0], 1L), std::max(p[1], 1L));
        break;
    case 'A':
        move_to(row_ - n, col_);
        break;
    case 'B':
    case 'e':
        move_to(row_ + n, col_);
        break;
    case 'C':
    case 'a':
        move_to(row_, col_ + n);
        break;
    case 'D':
        move_to(row_, col_ - n);
        break;
    case 'E':
        move_to(row_ + n, 1);
        break;
    case 'F':
        move_to(row_ - n, 1);
        break;
    case 'G':
    case '`':
        move_to(row_, n);
        break;
    case 'd':
        move_to(n, col_);
        break;
    case 's':
        saved_row_ = row_;
        saved_col_ = col_;
        break;
    case 'u':
        move_to(saved_row_, saved_col_);
        break;
    default:
        break;
    }
}

void Cursor::feed(const char *p, size_t n, std::string &answers)
{
    for (size_t i = 0; i < n; i++) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        switch (state_) {
        case NORMAL:
            if (c >= 0x20 && c < 0x7f) {
                size_t j = i; // plain text is the bulk of every stream: a run at a time
                while (j < n && static_cast<unsigned char>(p[j]) >= 0x20 &&
                       static_cast<unsigned char>(p[j]) < 0x7f)
                    j++;
                print_run(j - i);
                i = j - 1;
            } else if (c >= 0xc0) {
                print_run(1); // the first byte of a UTF-8 character; the others take no column
            } else if (c == 0x1b) {
                state_ = ESC;
            } else if (c == '\r') {
                move_to(row_, 1);
            } else if (c == '\n' || c == 0x0b || c == 0x0c) {
                move_to(row_ + 1, col_);
            } else if (c == 0x08) {
                move_to(row_, col_ - 1);
            } else if (c == '\t') {
                move_to(row_, ((col_ - 1) / 8 + 1) * 8 + 1);
            }
            break;
        case ESC:
            state_ = NORMAL;
            if (c == '[') {
                state_ = CSI;
                params_.clear();
            } else if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
                state_ = STR;
            } else if (c == '(' || c == ')' || c == '*' || c == '+' || c == '#' || c == '%') {
                state_ = CHARSET;
            } else if (c == 'D') {
                move_to(row_ + 1, col_);
            } else if (c == 'E') {
                move_to(row_ + 1, 1);
            } else if (c == 'M') {
                move_to(row_ - 1, col_);
            } else if (c == '7') {
                saved_row_ = row_;
                saved_col_ = col_;
            } else if (c == '8') {
                move_to(saved_row_, saved_col_);
            } else if (c == 'c') {
                move_to(1, 1);
            }
            break;
        case CSI:
            if (c >= 0x40 && c <= 0x7e) {
                csi(static_cast<char>(c), answers);
                state_ = NORMAL;
            } else if (c < 0x20 || c > 0x7e || params_.size() >= 32) {
                state_ = NORMAL; // not a sequence after all
            } else {
                params_.push_back(static_cast<char>(c));
            }
            break;
        case STR: // a string (title, device control): ends with BEL or ESC backslash
            if (c == 0x07)
                state_ = NORMAL;
            else if (c == 0x1b)
                state_ = STR_ESC;
            break;
        case STR_ESC:
            state_ = c == '\\' ? NORMAL : STR;
            break;
        case CHARSET:
            state_ = NORMAL;
            break;
        }
    }
}

} // namespace bench
