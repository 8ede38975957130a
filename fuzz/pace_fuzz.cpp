// Pacing's answer: after a piece went out, the session's output answers it
// once the visible end of the piece (its printable bytes outside escape
// sequences, at most PACE_TAIL of them, after line ends are stripped) has
// appeared in it, ending no earlier than the piece's count of visible bytes;
// a piece without such an end is answered by any output, unless it is only
// escape sequences, which no output answers. However the output is cut into reads, the
// answer comes with the read that completes the first such match, and never before.
//
// Input: NUL-separated fields: the piece, then the reads of output.
#include "fuzz_check.h"
#include "tty/pace.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

bool printable(unsigned char c)
{
    return c >= 0x20 && c != 0x7f;
}

// Which bytes of a piece belong to escape sequences: they are not echoed as
// typed.
std::vector<bool> escapes(const std::string &piece)
{
    std::vector<bool> esc(piece.size(), false);
    for (const ReferenceSequence &q : reference_sequences(piece)) {
        for (size_t k = q.start; k < q.end; k++)
            esc[k] = true;
    }
    return esc;
}

struct Expected {
    std::string pat;
    size_t need = 0;
    bool quiet = false; // only escape sequences: no output answers it
};

// The end to look for: the last run of visible bytes, with nothing but line
// ends and escape sequences after it, cut to its last PACE_TAIL bytes.
Expected reference(const std::string &piece)
{
    Expected e;
    std::vector<bool> esc = escapes(piece);
    auto visible = [&](size_t k) { return !esc[k] && printable(piece[k]); };
    size_t end = piece.size();
    while (end > 0 && (esc[end - 1] || piece[end - 1] == '\r' || piece[end - 1] == '\n' ||
                       piece[end - 1] == 0))
        end--;
    size_t start = end;
    while (start > 0 && visible(start - 1))
        start--;
    if (end - start > PACE_TAIL)
        start = end - PACE_TAIL;
    e.pat = piece.substr(start, end - start);
    bool any_escape = false;
    for (size_t k = 0; k < piece.size(); k++) {
        e.need += visible(k) ? 1 : 0;
        any_escape = any_escape || esc[k];
    }
    e.quiet = e.need == 0 && any_escape;
    return e;
}

// True when the output so far answers: a match of pat that ends at or after need.
bool answers(const Expected &e, const std::string &out)
{
    if (e.quiet)
        return false;
    if (e.pat.empty())
        return !out.empty();
    for (size_t p = out.find(e.pat); p != std::string::npos; p = out.find(e.pat, p + 1)) {
        if (p + e.pat.size() >= e.need)
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fields f(reinterpret_cast<const char *>(data), size);
    std::string piece = f.next();
    if (piece.empty() || piece.size() > (1 << 16))
        return -1;
    Expected e = reference(piece);
    PACE p;
    pace_reset(&p);
    pace_sent(&p, 1000, piece.data(), static_cast<int>(piece.size()));
    FUZZ_CHECK(p.unanswered == static_cast<int>(piece.size()));
    std::string out;
    bool answered = false;
    while (!f.done()) {
        std::string read = f.next();
        // Exactly the read's bytes on the heap: a look past them is reported.
        std::unique_ptr<char[]> chunk(new char[read.size()]);
        memcpy(chunk.get(), read.data(), read.size());
        bool got = pace_heard(&p, 1000, chunk.get(), static_cast<int>(read.size()));
        out += read;
        bool want = !answered && answers(e, out);
        FUZZ_CHECK(got == want);
        answered = answered || got;
        FUZZ_CHECK((p.unanswered == 0) == answered);
        if (got && !e.pat.empty())
            FUZZ_CHECK(p.mode == PACE_ECHOES);
    }
    return 0;
}
