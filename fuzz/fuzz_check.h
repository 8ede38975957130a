// What the fuzz targets share: a check that ends the run, so that libFuzzer
// keeps the input as a crash, and a reference word splitter.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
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
