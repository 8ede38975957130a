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

// kitty's keyboard flags of one screen, every entry kept: whether its flags
// are still known (the newest KEY_STACK_KEPT entries are) and what they are.
struct RefStack {
    int base = 0;
    std::vector<std::pair<int, bool>> entries; // flags, known

    bool away() const
    {
        return base != 0 || !entries.empty();
    }
    void push(int f)
    {
        entries.push_back({f & 0x7f, true});
        if (entries.size() > KEY_STACK_KEPT)
            entries[entries.size() - KEY_STACK_KEPT - 1].second = false;
    }
    void pop(int n)
    {
        if (static_cast<size_t>(n) > entries.size())
            *this = RefStack();
        else
            entries.resize(entries.size() - static_cast<size_t>(n));
    }
    void set(int f, int how)
    {
        int *cur = &base;
        if (!entries.empty()) {
            if (!entries.back().second)
                entries.back() = {0, true};
            cur = &entries.back().first;
        }
        f &= 0x7f;
        if (how == 1)
            *cur = f;
        else if (how == 2)
            *cur |= f;
        else if (how == 3)
            *cur &= ~f;
    }
    // The same as the room's, entry for entry.
    bool same(const KEY_STACK &k) const
    {
        size_t known = 0;
        while (known < entries.size() && entries[entries.size() - 1 - known].second)
            known++;
        if (k.depth != entries.size() || k.base != base || k.kept != known)
            return false;
        for (size_t i = 0; i < known; i++)
            if (k.flags[i] != entries[entries.size() - known + i].first)
                return false;
        return true;
    }
};

struct Reference {
    unsigned on = 0;
    char charset = 0, g1 = 0;
    int top = 0, bottom = 0, cursor_style = 0, other_keys = 0, alt_screen = 0;
    RefStack keys[2]; // the main screen's, the alternate screen's

    void set(unsigned bit, bool away)
    {
        on = away ? on | bit : on & ~bit;
    }

    bool alt() const
    {
        return (on & MODE_ALT_SCREEN) != 0;
    }

    // xterm's soft reset: the DEC list of modes; its own additions stay.
    void soft_reset()
    {
        on &= ~(MODE_CURSOR_KEYS | MODE_KEYPAD | MODE_INSERT | MODE_ORIGIN | MODE_NO_WRAP |
                MODE_HIDDEN_CURSOR | MODE_REGION | MODE_CHARSET | MODE_G1_CHARSET | MODE_SHIFT_OUT |
                MODE_RENDITION);
        charset = g1 = 0;
        top = bottom = 0;
    }

    void dec(int n, bool h)
    {
        static const struct {
            int n;
            unsigned bit;
        } modes[] = {{1, MODE_CURSOR_KEYS},     {5, MODE_REVERSE},       {6, MODE_ORIGIN},
                     {9, MODE_MOUSE_9},         {1000, MODE_MOUSE_1000}, {1001, MODE_MOUSE_1001},
                     {1002, MODE_MOUSE_1002},   {1003, MODE_MOUSE_1003}, {1004, MODE_FOCUS},
                     {1005, MODE_MOUSE_UTF8},   {1006, MODE_MOUSE_SGR},  {1015, MODE_MOUSE_URXVT},
                     {1016, MODE_MOUSE_PIXELS}, {2004, MODE_PASTE}};
        if (n == 47 || n == 1047 || n == 1049) {
            // One alternate screen: entered by any from the main screen, left by any.
            alt_screen = !h ? 0 : alt() ? alt_screen : n;
            set(MODE_ALT_SCREEN, h);
            return;
        }
        if (n == 7 || n == 25) {
            set(n == 7 ? MODE_NO_WRAP : MODE_HIDDEN_CURSOR, !h);
            return;
        }
        for (const auto &d : modes)
            if (d.n == n)
                set(d.bit, h);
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
        auto arg = [&](size_t i, int absent) { return i < v.size() ? v[i] : absent; };
        if (lead == '?' && inter == 0 && (final == 'h' || final == 'l')) {
            for (int n : v)
                dec(n, final == 'h');
        } else if (inter == 0 && final == 'u' && (lead == '>' || lead == '<' || lead == '=')) {
            RefStack &ks = keys[alt() ? 1 : 0];
            if (lead == '>')
                ks.push(arg(0, 0));
            else if (lead == '<')
                ks.pop(std::max(1, arg(0, 1)));
            else
                ks.set(arg(0, 0), arg(1, 1) == 0 ? 1 : arg(1, 1));
        } else if (lead == '>' && inter == 0 && final == 'm' && (v.empty() || v[0] == 4)) {
            other_keys = arg(1, 0);
            set(MODE_OTHER_KEYS, other_keys != 0);
        } else if (lead == '>' && inter == 0 && final == 'n' && arg(0, -1) == 4) {
            other_keys = 0;
            set(MODE_OTHER_KEYS, false);
        } else if (lead == 0 && inter == '!' && final == 'p') {
            soft_reset();
        } else if (lead == 0 && inter == ' ' && final == 'q') {
            cursor_style = arg(0, 0);
            set(MODE_CURSOR_STYLE, cursor_style != 0);
        } else if (lead == 0 && inter == 0 && (final == 'h' || final == 'l')) {
            for (int n : v)
                if (n == 4)
                    set(MODE_INSERT, final == 'h');
        } else if (lead == 0 && inter == 0 && final == 'r') {
            int t = arg(0, 0), b = arg(1, 0);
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

    void sequence(const ReferenceSequence &q)
    {
        if (q.kind == '[') {
            csi(q.body, static_cast<char>(q.final));
        } else if (q.kind == '(' || q.kind == ')') {
            char &designator = q.kind == '(' ? charset : g1;
            designator = q.final != 'B' ? static_cast<char>(q.final) : 0;
            set(q.kind == '(' ? MODE_CHARSET : MODE_G1_CHARSET, q.final != 'B');
        } else if (q.kind == 0 && q.final == 'c') {
            *this = Reference();
        } else if (q.kind == 0 && (q.final == '=' || q.final == '>')) {
            set(MODE_KEYPAD, q.final == '=');
        }
        set(MODE_KITTY_KEYS, keys[0].away() || (alt() && keys[1].away()));
    }

    // SO and SI in text.
    void text(const std::string &t)
    {
        for (char c : t)
            if (c == 0x0e || c == 0x0f)
                set(MODE_SHIFT_OUT, c == 0x0e);
    }
};

Reference read_whole(const std::string &s)
{
    Reference r;
    size_t at = 0;
    for (const ReferenceSequence &q : reference_sequences(s)) {
        r.text(s.substr(at, q.start - at));
        at = q.end;
        if (q.final != 0)
            r.sequence(q);
    }
    r.text(s.substr(at));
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
    FUZZ_CHECK(m.charset == ref.charset && m.g1 == ref.g1);
    FUZZ_CHECK(m.top == ref.top && m.bottom == ref.bottom);
    FUZZ_CHECK(m.cursor_style == ref.cursor_style && m.other_keys == ref.other_keys);
    FUZZ_CHECK(m.alt_screen == ref.alt_screen);
    FUZZ_CHECK(ref.keys[0].same(m.keys[0]) && ref.keys[1].same(m.keys[1]));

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
        // Returning pushes the kitty entries whose flags are known; those
        // deeper are only counted, and the other screen's are not in use.
        MODES want = m;
        bool alt = (m.on & MODE_ALT_SCREEN) != 0;
        if (!alt)
            want.keys[1] = KEY_STACK{};
        for (KEY_STACK &k : want.keys)
            k.depth = k.kept;
        bool kitty = want.keys[0].depth > 0 || want.keys[0].base != 0 || want.keys[1].depth > 0 ||
                     want.keys[1].base != 0;
        want.on = kitty ? want.on | MODE_KITTY_KEYS : want.on & ~MODE_KITTY_KEYS;
        MODES returned;
        modes_reset(&returned);
        feed(&returned, back(m));
        FUZZ_CHECK(returned.on == (want.on & ~MODE_RENDITION));
        FUZZ_CHECK(leave(returned, MODE_ALL) == leave(want, MODE_ALL & ~MODE_RENDITION));
        for (int s = 0; s < 2; s++) {
            const KEY_STACK &r = returned.keys[s], &w = want.keys[s];
            FUZZ_CHECK(r.depth == w.depth && r.base == w.base && r.kept == w.kept &&
                       memcmp(r.flags, w.flags, w.kept) == 0);
        }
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
