// What the fuzz targets share: a check that ends the run, so that libFuzzer
// keeps the input as a crash, a reference word splitter and a reference
// reading of escape sequences.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);               \
            abort();                                                                               \
        }                                                                                          \
    } while (0)

// The words of text: the runs of characters other than space and tab.
inline std::vector<std::string> reference_words(const std::string &text)
{
    std::vector<std::string> words;
    std::string::size_type pos = 0;
    for (;;) {
        pos = text.find_first_not_of(" \t", pos);
        if (pos == std::string::npos)
            return words;
        std::string::size_type end = text.find_first_of(" \t", pos);
        words.push_back(text.substr(pos, end - pos));
        if (end == std::string::npos)
            return words;
        pos = end;
    }
}

// The fuzz input cut into NUL-separated fields, one after the other.
class Fields
{
  public:
    Fields(const char *p, size_t n) : p_(p), n_(n) {}
    std::string next()
    {
        std::string_view rest(p_ + pos_, n_ - pos_);
        std::string_view::size_type end = rest.find('\0');
        std::string f(rest.substr(0, end));
        pos_ = end == std::string_view::npos ? n_ : pos_ + end + 1;
        return f;
    }
    bool done() const
    {
        return pos_ >= n_;
    }

  private:
    const char *p_;
    size_t n_;
    size_t pos_ = 0;
};

// One escape sequence of a text, read the simple way: bytes start..end-1.
struct ReferenceSequence {
    size_t start = 0, end = 0;
    unsigned char kind = 0;  // '[', 'O', ']', 'P', 'X', '^', '_', an intermediate, or 0
    std::string body;        // CSI: the bytes between ESC [ and the final byte
    unsigned char final = 0; // 0: the sequence never ended
};

// The escape sequences of text. ESC [ parameters and intermediates, then a
// final byte; ESC O and one byte; ESC ] P X ^ _ and a string up to BEL; ESC,
// intermediates and a final byte; ESC and a final byte. ESC and DEL right
// after ESC are skipped. CAN or SUB anywhere in a sequence cancels it: the
// sequence ends there unfinished, the byte with it. Another control byte that
// does not fit ends the sequence and is not part of it; ESC inside one starts
// the next.
inline std::vector<ReferenceSequence> reference_sequences(const std::string &text)
{
    auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    auto in = [](unsigned char c, int lo, int hi) { return c >= lo && c <= hi; };
    auto cancels = [&](size_t k) { return k < text.size() && (at(k) == 0x18 || at(k) == 0x1a); };
    std::vector<ReferenceSequence> seqs;
    size_t i = 0;
    while (i < text.size()) {
        if (at(i) != 0x1b) {
            i++;
            continue;
        }
        ReferenceSequence q;
        q.start = i;
        size_t j = i + 1;
        while (j < text.size() && (at(j) == 0x1b || at(j) == 0x7f))
            j++;
        if (cancels(j)) {
            j++;
        } else if (j < text.size()) {
            unsigned char c = at(j);
            if (c == '[') {
                q.kind = c;
                size_t k = j + 1;
                while (k < text.size() && in(at(k), 0x20, 0x3f))
                    k++;
                q.body = text.substr(j + 1, k - j - 1);
                if (cancels(k))
                    k++;
                else if (k < text.size() && in(at(k), 0x40, 0x7e))
                    q.final = at(k++);
                j = k;
            } else if (c == 'O') {
                q.kind = c;
                if (j + 1 < text.size() && !cancels(j + 1))
                    q.final = at(j + 1);
                j += j + 1 < text.size() ? 2 : 1;
            } else if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
                q.kind = c;
                size_t k = j + 1;
                while (k < text.size() && at(k) != 0x07 && at(k) != 0x1b && !cancels(k))
                    k++;
                if (cancels(k))
                    k++;
                else if (k < text.size() && at(k) == 0x07)
                    q.final = at(k++);
                j = k;
            } else if (in(c, 0x20, 0x2f)) {
                q.kind = c;
                size_t k = j;
                while (k < text.size() && in(at(k), 0x20, 0x2f))
                    k++;
                if (cancels(k))
                    k++;
                else if (k < text.size() && in(at(k), 0x30, 0x7e))
                    q.final = at(k++);
                j = k;
            } else if (in(c, 0x30, 0x7e)) {
                q.final = c;
                j++;
            }
        }
        q.end = j;
        seqs.push_back(q);
        i = j;
    }
    return seqs;
}
