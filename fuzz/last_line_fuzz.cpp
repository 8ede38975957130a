// The pump's last line: for a chunk of 0..TEXT_BUF bytes, the stored text is
// the chunk's last line, found by looking from the end for a line feed (not in
// the first position) that is followed by something other than a zero byte,
// where the byte after the chunk counts as zero; the line feed belongs to the
// line, and without one the whole chunk is the line. A zero byte ends the text.
// Only the chunk's bytes are read and only the destination row is written.
//
// Input: the destination row (first byte, mod 10), then the chunk (cut to
// TEXT_BUF bytes).
#include "fuzz_check.h"
#include "tty/pump.h"
#include "tty/session.h"
#include "tty/state.h"
#include "tty/view.h"

#include <cstdint>
#include <cstring>
#include <memory>

namespace
{

// Where the last line starts, with the chunk as a string that carries the
// zero byte that follows it.
size_t reference_start(const std::string &chunk_and_zero)
{
    size_t len = chunk_and_zero.size() - 1;
    if (len < 2)
        return 0;
    for (size_t p = chunk_and_zero.rfind('\n', len - 1); p != std::string::npos && p >= 1;
         p = chunk_and_zero.rfind('\n', p - 1)) {
        if (chunk_and_zero[p + 1] != '\0')
            return p;
    }
    return 0;
}

constexpr char fill_of(int row)
{
    return static_cast<char>(0xA0 + row);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return -1;
    int row = data[0] % SLOT_COUNT;
    size_t len = std::min(size - 1, static_cast<size_t>(TEXT_BUF));
    // Exactly the chunk's bytes on the heap: a read past them is reported.
    std::unique_ptr<char[]> chunk(new char[len]);
    memcpy(chunk.get(), data + 1, len);
    for (int i = 0; i < SLOT_COUNT; i++)
        memset(cmd_last_line[i], fill_of(i), sizeof cmd_last_line[i]);

    std::string with_zero(chunk.get(), len);
    with_zero.push_back('\0');
    size_t want_start = reference_start(with_zero);
    std::string want(with_zero.c_str() + want_start);

    FUZZ_CHECK(last_line_start(chunk.get(), static_cast<int>(len)) == static_cast<int>(want_start));
    store_last_line(cmd_last_line[row], chunk.get(), static_cast<int>(len));

    FUZZ_CHECK(memcmp(cmd_last_line[row], want.c_str(), want.size() + 1) == 0);
    for (int i = 0; i < SLOT_COUNT; i++) {
        if (i == row)
            continue;
        for (char c : cmd_last_line[i])
            FUZZ_CHECK(c == fill_of(i));
    }
    FUZZ_CHECK(memcmp(chunk.get(), data + 1, len) == 0);
    return 0;
}
