// What the fuzz targets share: a check that ends the run, so that libFuzzer
// keeps the input as a crash, and a reference word splitter.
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
