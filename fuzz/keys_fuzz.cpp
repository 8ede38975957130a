// Key translation: however the keyboard's bytes are cut into reads (each
// read holding what may still become one of twik's keys, the rest given back
// at the end), the result is what a simple reading of the whole stream gives:
// each of twik's keys in an encoding becomes its byte, its release goes, and
// every other byte passes unchanged and in order. The held bytes are the
// start of a single sequence, shorter than KEYS_HELD_MAX.
//
// Input: the reads, separated by NUL bytes.
#include "fuzz_check.h"
#include "tty/keys.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> parts;
    std::string::size_type from = 0;
    for (;;) {
        std::string::size_type at = s.find(sep, from);
        parts.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos)
            return parts;
        from = at + 1;
    }
}

bool all_digits(const std::string &s)
{
    return s.find_first_not_of("0123456789") == std::string::npos;
}

// A number written the usual way: digits, no leading zero, at most 7.
bool number(const std::string &s, int *v)
{
    if (s.empty() || s.size() > 7 || !all_digits(s) || (s[0] == '0'))
        return false;
    *v = std::stoi(s);
    return true;
}

// Code points: digits or nothing, each at most 7.
bool code_points(const std::vector<std::string> &parts)
{
    for (const std::string &p : parts) {
        if (p.size() > 7 || !all_digits(p))
            return false;
    }
    return true;
}

// The byte of one of twik's keys: code, modifiers and event as they came.
// -1: not one of them; 0: a release.
int judge(int code, int mods, int event)
{
    static const struct {
        int lower, upper;
        char plain;
    } twik[] = {{'x', 'X', 0x18}, {'p', 'P', 0x10}, {'z', 'Z', 0x1a}, {'c', 'C', 0x03}};
    if (mods < 1 || mods > 256 || event < 1 || event > 3)
        return -1;
    int bits = mods - 1;
    bool ctrl = (bits & 4) != 0;
    bool other = (bits & (2 | 8 | 16 | 32)) != 0;
    for (const auto &t : twik) {
        if (ctrl && !other && (code == t.lower || code == t.upper))
            return event == 3 ? 0 : t.plain;
    }
    return -1;
}

// What CSI body final stands for, by judge's rule.
int key_of(const std::string &body, char final)
{
    std::vector<std::string> fields = split(body, ';');
    int code = 0, mods = 0, event = 1;
    if (final == 'u') {
        if (fields.size() < 2 || fields.size() > 3)
            return -1;
        std::vector<std::string> c = split(fields[0], ':');
        std::vector<std::string> m = split(fields[1], ':');
        if (c.size() > 3 || !number(c[0], &code) ||
            !code_points(std::vector<std::string>(c.begin() + 1, c.end())))
            return -1;
        if (m.size() > 2 || !number(m[0], &mods) || (m.size() == 2 && !number(m[1], &event)))
            return -1;
        if (fields.size() == 3 && !code_points(split(fields[2], ':')))
            return -1;
        return judge(code, mods, event);
    }
    if (final == '~') {
        if (fields.size() != 3 || body.find(':') != std::string::npos || fields[0] != "27" ||
            !number(fields[1], &mods) || !number(fields[2], &code))
            return -1;
        return judge(code, mods, event);
    }
    return -1;
}

std::string reference(const std::string &in)
{
    std::string out;
    size_t i = 0;
    while (i < in.size()) {
        if (in[i] != '\x1b' || i + 1 >= in.size() || in[i + 1] != '[') {
            out += in[i++];
            continue;
        }
        size_t end = in.find_first_not_of("0123456789;:", i + 2);
        int key = -1;
        if (end != std::string::npos && end + 1 - i <= KEYS_HELD_MAX)
            key = key_of(in.substr(i + 2, end - i - 2), in[end]);
        if (key < 0) {
            out += in[i++];
            continue;
        }
        if (key > 0)
            out += static_cast<char>(key);
        i = end + 1;
    }
    return out;
}

void check_held(const KEYSCAN &k)
{
    FUZZ_CHECK(k.len >= 0 && k.len < KEYS_HELD_MAX);
    if (k.len > 0) {
        FUZZ_CHECK(k.held[0] == '\x1b');
        FUZZ_CHECK(memchr(k.held + 1, '\x1b', static_cast<size_t>(k.len - 1)) == nullptr);
    }
}

// Translates the reads one after the other, holding, then gives back what is
// still held.
std::string translate(const std::vector<std::string> &reads)
{
    KEYSCAN k;
    keys_reset(&k);
    std::string out;
    for (const std::string &r : reads) {
        // Exactly the read's bytes and the room promised on the heap: a look
        // past them is reported.
        const size_t n = r.size();
        std::unique_ptr<char[]> in(new char[n + 1]);
        memcpy(in.get(), r.data(), n);
        std::unique_ptr<char[]> buf(new char[n + KEYS_HELD_MAX]);
        int got = keys_translate(&k, in.get(), static_cast<int>(n), buf.get(), true);
        FUZZ_CHECK(got >= 0 && got <= static_cast<int>(n) + KEYS_HELD_MAX);
        out.append(buf.get(), static_cast<size_t>(got));
        check_held(k);
    }
    std::unique_ptr<char[]> rest(new char[KEYS_HELD_MAX]);
    out.append(rest.get(), static_cast<size_t>(keys_release(&k, rest.get())));
    FUZZ_CHECK(!keys_holding(&k));
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1 << 16))
        return -1;
    Fields f(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> reads;
    std::string whole;
    while (!f.done()) {
        reads.push_back(f.next());
        whole += reads.back();
    }
    const std::string expected = reference(whole);

    // Whole, in one read that holds nothing back.
    KEYSCAN k;
    keys_reset(&k);
    std::unique_ptr<char[]> buf(new char[whole.size() + KEYS_HELD_MAX]);
    int got = keys_translate(&k, whole.data(), static_cast<int>(whole.size()), buf.get(), false);
    FUZZ_CHECK(!keys_holding(&k));
    FUZZ_CHECK(std::string(buf.get(), static_cast<size_t>(got)) == expected);

    // In the reads given, and a byte at a time.
    FUZZ_CHECK(translate(reads) == expected);
    std::vector<std::string> bytes;
    for (char c : whole)
        bytes.push_back(std::string(1, c));
    FUZZ_CHECK(translate(bytes) == expected);
    return 0;
}
