// The terminal modes a session's output leaves on, however the output is cut
// into reads, are those a simple reading of the whole output finds. Leaving
// puts every mode back; returning turns on the same modes again, so that
// leaving after it writes the same bytes. Line ends found one at a time end
// in the same place. A hold of any size keeps the newest output, from a
// place outside escape sequences, with the modes that bring it to the end.
//
// Input: the hold's size (first byte), then the reads of output, separated
// by NUL bytes.
#include "fuzz_check.h"
#include "tty/hold.h"
#include "tty/modes.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

struct Reference {
    unsigned on = 0;
    int mouse = 0, alt = 0;
    char charset = 0;
    int top = 0, bottom = 0;

    void set(unsigned bit, bool away)
    {
        on = away ? on | bit : on & ~bit;
    }

    void defaults(bool keep_screen)
    {
        unsigned keep = keep_screen ? on & MODE_ALT_SCREEN : 0;
        int keep_alt = keep_screen ? alt : 0;
        *this = Reference();
        on = keep;
        alt = keep_alt;
    }

    void dec(int n, bool h)
    {
        switch (n) {
        case 1:
            set(MODE_CURSOR_KEYS, h);
            break;
        case 5:
            set(MODE_REVERSE, h);
            break;
        case 6:
            set(MODE_ORIGIN, h);
            break;
        case 7:
            set(MODE_NO_WRAP, !h);
            break;
        case 25:
            set(MODE_HIDDEN_CURSOR, !h);
            break;
        case 1004:
            set(MODE_FOCUS, h);
            break;
        case 1005:
            set(MODE_MOUSE_UTF8, h);
            break;
        case 1006:
            set(MODE_MOUSE_SGR, h);
            break;
        case 1015:
            set(MODE_MOUSE_URXVT, h);
            break;
        case 1016:
            set(MODE_MOUSE_PIXELS, h);
            break;
        case 2004:
            set(MODE_PASTE, h);
            break;
        case 9:
        case 1000:
        case 1001:
        case 1002:
        case 1003:
            set(MODE_MOUSE, h);
            mouse = h ? n : 0;
            break;
        case 47:
        case 1047:
        case 1049:
            set(MODE_ALT_SCREEN, h);
            alt = h ? n : 0;
            break;
        default:
            break;
        }
    }

    // body: the bytes between ESC [ and the final byte.
    void csi(const std::string &body, char final)
    {
        size_t k = 0;
        char lead = 0;
        if (!body.empty() && body[0] >= 0x3c && body[0] <= 0x3f)
            lead = body[k++];
        size_t inter_at = body.find_first_of(std::string(" !\"#$%&'()*+,-./"), k);
        std::string params =
            body.substr(k, inter_at == std::string::npos ? std::string::npos : inter_at - k);
        std::string inters = inter_at == std::string::npos ? "" : body.substr(inter_at);
        if (params.find_first_not_of("0123456789;:") != std::string::npos ||
            inters.find_first_not_of(" !\"#$%&'()*+,-./") != std::string::npos)
            return;
        char inter = inters.empty() ? 0 : inters.back();
        std::vector<int> v;
        if (!params.empty()) {
            size_t from = 0;
            for (;;) {
                size_t semi = params.find(';', from);
                std::string p = params.substr(from, semi == std::string::npos ? std::string::npos
                                                                              : semi - from);
                long value = 0;
                for (char c : p.substr(0, p.find(':')))
                    value = std::min(65535L, value * 10 + (c - '0'));
                if (v.size() < ESC_PARAMS)
                    v.push_back(static_cast<int>(value));
                if (semi == std::string::npos)
                    break;
                from = semi + 1;
            }
        }
        if (lead == '?' && inter == 0 && (final == 'h' || final == 'l')) {
            for (int n : v)
                dec(n, final == 'h');
        } else if (lead == 0 && inter == '!' && final == 'p') {
            defaults(true);
        } else if (lead == 0 && inter == 0 && (final == 'h' || final == 'l')) {
            for (int n : v)
                if (n == 4)
                    set(MODE_INSERT, final == 'h');
        } else if (lead == 0 && inter == 0 && final == 'r') {
            int t = v.size() > 0 ? v[0] : 0, b = v.size() > 1 ? v[1] : 0;
            bool whole = t <= 1 && b == 0;
            top = whole ? 0 : t;
            bottom = whole ? 0 : b;
            set(MODE_REGION, !whole);
        } else if (lead == 0 && inter == 0 && final == 'm') {
            bool left_on = false;
            for (size_t i = 0; i < v.size(); i++) {
                left_on = v[i] != 0;
                if ((v[i] == 38 || v[i] == 48 || v[i] == 58) && i + 1 < v.size())
                    i += v[i + 1] == 5 ? 2 : v[i + 1] == 2 ? 4 : 0;
            }
            set(MODE_RENDITION, left_on);
        }
    }
};

Reference read_whole(const std::string &s)
{
    Reference r;
    for (const ReferenceSequence &q : reference_sequences(s)) {
        if (q.final == 0)
            continue;
        if (q.kind == '[') {
            r.csi(q.body, static_cast<char>(q.final));
        } else if (q.kind == '(') {
            r.set(MODE_CHARSET, q.final != 'B');
            r.charset = q.final != 'B' ? static_cast<char>(q.final) : 0;
        } else if (q.kind == 0 && q.final == 'c') {
            r.defaults(false);
        } else if (q.kind == 0 && (q.final == '=' || q.final == '>')) {
            r.set(MODE_KEYPAD, q.final == '=');
        }
    }
    return r;
}

std::string leave(const MODES &m, unsigned mask)
{
    char buf[MODES_SEQ_MAX];
    int n = modes_leave(&m, mask, buf);
    FUZZ_CHECK(n >= 0 && n <= MODES_SEQ_MAX);
    return std::string(buf, static_cast<size_t>(n));
}

std::string back(const MODES &m)
{
    char buf[MODES_SEQ_MAX];
    int n = modes_return(&m, buf);
    FUZZ_CHECK(n >= 0 && n <= MODES_SEQ_MAX);
    return std::string(buf, static_cast<size_t>(n));
}

void feed(MODES *m, const std::string &s)
{
    modes_feed(m, s.data(), static_cast<int>(s.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > (1 << 16))
        return -1;
    const int cap = 1 + data[0];
    Fields f(reinterpret_cast<const char *>(data + 1), size - 1);
    std::vector<std::string> reads;
    std::string whole;
    while (!f.done()) {
        reads.push_back(f.next());
        whole += reads.back();
    }

    MODES m;
    modes_reset(&m);
    std::unique_ptr<char[]> storage(new char[static_cast<size_t>(cap)]);
    HOLD h;
    hold_init(&h, storage.get(), cap);
    for (const std::string &r : reads) {
        // Exactly the read's bytes on the heap: a look past them is reported.
        std::unique_ptr<char[]> chunk(new char[r.size() + 1]);
        memcpy(chunk.get(), r.data(), r.size());
        MODES before = m;
        modes_feed(&m, chunk.get(), static_cast<int>(r.size()));
        hold_append(&h, &before, chunk.get(), static_cast<int>(r.size()));
    }

    Reference ref = read_whole(whole);
    FUZZ_CHECK(m.on == ref.on);
    FUZZ_CHECK(m.mouse == ref.mouse && m.alt == ref.alt);
    FUZZ_CHECK(m.charset == ref.charset);
    FUZZ_CHECK(m.top == ref.top && m.bottom == ref.bottom);

    // Line ends one at a time: the same state, each just after a line feed.
    MODES lines;
    modes_reset(&lines);
    int pos = 0;
    for (;;) {
        int took =
            modes_feed_line(&lines, whole.data() + pos, static_cast<int>(whole.size()) - pos);
        if (took < 0)
            break;
        FUZZ_CHECK(took > 0 && whole[static_cast<size_t>(pos + took - 1)] == '\n');
        FUZZ_CHECK(esc_ground(&lines.scan));
        pos += took;
    }
    FUZZ_CHECK(lines.on == m.on && lines.scan.state == m.scan.state);

    if (esc_ground(&m.scan)) {
        MODES left = m;
        feed(&left, leave(m, MODE_ALL));
        FUZZ_CHECK(left.on == 0);
        MODES returned;
        modes_reset(&returned);
        feed(&returned, back(m));
        FUZZ_CHECK(returned.on == (m.on & ~MODE_RENDITION));
        FUZZ_CHECK(leave(returned, MODE_ALL) == leave(m, MODE_ALL & ~MODE_RENDITION));
    }

    // The hold: the newest bytes, everything else counted as let go, and its
    // modes bring the kept bytes to where the session is.
    const char *piece[2];
    int piece_len[2];
    std::string kept;
    for (int k = 0, n = hold_pieces(&h, piece, piece_len); k < n; k++)
        kept.append(piece[k], static_cast<size_t>(piece_len[k]));
    FUZZ_CHECK(static_cast<int>(kept.size()) <= cap);
    FUZZ_CHECK(static_cast<long long>(kept.size()) + h.dropped ==
               static_cast<long long>(whole.size()));
    FUZZ_CHECK(whole.compare(whole.size() - kept.size(), kept.size(), kept) == 0);
    if (!kept.empty() && h.dropped > 0)
        FUZZ_CHECK(esc_ground(&h.start.scan));
    MODES replay = h.start;
    feed(&replay, kept);
    FUZZ_CHECK(replay.on == m.on && replay.scan.state == m.scan.state);
    return 0;
}
