// Trimming of the command line: whatever iKey holds (up to all TEXT_BUF bytes,
// with or without a terminator), trim_key stays inside it and leaves the line
// with its leading and trailing spaces (0x20 only) removed and iKey_p equal to
// the new length.
//
// Input: the bytes of iKey; the rest of it is zero-filled. An input of TEXT_BUF
// bytes without a zero leaves iKey without any terminator.
#include "fuzz_check.h"
#include "tty/console.h"
#include "tty/state.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > TEXT_BUF)
        return -1; // more than the line can hold: not kept in the corpus
    memset(iKey, 0, sizeof iKey);
    memcpy(iKey, data, size);
    iKey_p = -7; // whatever the count was, trim_key sets it

    // The line is at most TEXT_BUF - 1 characters: the last byte is reserved for
    // the terminator, whatever it holds.
    std::string line(iKey, strnlen(iKey, TEXT_BUF - 1));
    std::string::size_type first = line.find_first_not_of(' ');
    std::string want = first == std::string::npos
                           ? std::string()
                           : line.substr(first, line.find_last_not_of(' ') - first + 1);

    trim_key();

    FUZZ_CHECK(memchr(iKey, 0, sizeof iKey) != nullptr);
    FUZZ_CHECK(std::string(iKey) == want);
    FUZZ_CHECK(iKey_p == static_cast<int>(want.size()));
    return 0;
}
