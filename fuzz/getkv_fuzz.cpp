// The word splitter: the caller's text is left as it was, every word lies in the
// splitter's one buffer, and for texts that fit it (up to 1023 characters) the
// words are exactly those of a plain std::string splitter.
//
// Input: a text, optionally followed by a zero byte and a second text. With a
// second text, the first split is abandoned after a few words (the first byte
// decides how many) and the second must come out whole, as if alone.
#include "fuzz_check.h"
#include "tty/state.h"

#include <cstdint>
#include <cstring>
#include <memory>

namespace
{

// Runs a whole split of text (or its first max_words words) and checks it.
void split_and_check(const std::string &text, size_t max_words)
{
    // Exactly the text's bytes on the heap: any read past them is reported.
    std::unique_ptr<char[]> buf(new char[text.size() + 1]);
    memcpy(buf.get(), text.c_str(), text.size() + 1);

    std::vector<std::string> got;
    const char *first = nullptr;
    const char *prev_end = nullptr;
    for (char *w = getkv(buf.get()); w != nullptr; w = getkv(nullptr)) {
        // The caller's buffer is never where the words are.
        auto at = reinterpret_cast<uintptr_t>(w);
        auto own = reinterpret_cast<uintptr_t>(buf.get());
        FUZZ_CHECK(at < own || at > own + text.size());
        size_t n = strlen(w);
        FUZZ_CHECK(n > 0);
        FUZZ_CHECK(strpbrk(w, " \t") == nullptr);
        if (first == nullptr)
            first = w;
        // Words follow each other in one buffer of TEXT_BUF bytes.
        FUZZ_CHECK(prev_end == nullptr || w > prev_end);
        prev_end = w + n;
        FUZZ_CHECK(prev_end - first < TEXT_BUF);
        got.emplace_back(w, n);
        if (got.size() == max_words)
            break;
    }
    FUZZ_CHECK(memcmp(buf.get(), text.c_str(), text.size() + 1) == 0);
    if (got.size() == max_words)
        return;
    // Once done, it stays done.
    FUZZ_CHECK(getkv(nullptr) == nullptr);
    FUZZ_CHECK(getkv(nullptr) == nullptr);
    if (text.size() < TEXT_BUF)
        FUZZ_CHECK(got == reference_words(text));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);
    std::string::size_type cut = input.find('\0');
    if (cut == std::string::npos) {
        split_and_check(input, SIZE_MAX);
        return 0;
    }
    std::string first = input.substr(0, cut);
    std::string second = input.substr(cut + 1);
    second.resize(strlen(second.c_str()));
    size_t abandon_after = 1 + (first.empty() ? 0 : static_cast<unsigned char>(first[0]) % 4);
    split_and_check(first, abandon_after);
    split_and_check(second, SIZE_MAX);
    return 0;
}
