// twik-lab's network input: what a client sends to a console port, through
// the telnet decoder and the router's line handling, with the server's part
// played here (its replies and the router's output, telnet-escaped, in the
// order it sends them). Whatever comes:
//  - every piece sent is well-formed telnet on its own: commands complete
//    (IAC and a command byte, a negotiation with its option, SB ... IAC SE),
//    and its data decodes to exactly what the router printed (every 0xFF
//    doubled);
//  - the line stays within LINE_LIMIT, a held cursor report within its bound,
//    the kept configuration within CONFIG_LINES_MAX;
//  - the router counts every byte it is given or told was dropped, and one
//    line per carriage return it takes;
//  - a password being typed is not echoed, and key generation leaves the
//    router busy only after printing its "non-exportable..." line.
// A router generating keys takes nothing: bytes wait in a 4 KiB buffer (as
// the server's console buffer) and what does not fit is dropped, until the
// input says time has passed. In the differential mode the buffer has no
// limit and the router is compared with one that does not ask for the cursor,
// fed the same bytes with any cursor reports taken out (by a separate rule,
// below) if the first one asked: the two print the same, but for the
// questions and the counts.
//
// Input: one byte of flags (bit 0 --enable-password, bit 1 --ask-cursor,
// bit 2 differential), then operations, each one byte:
//   00nnnnnn  a read of the next n bytes (fewer at the end)
//   01nnnnnn  the key generation time passes, then a read as above
//   10nnnnnn  a read of the next byte (n + 1) * 64 times
//   11xxxxxx  the client hangs up; the next operation is a new connection
#include "fuzz_check.h"
#include "router.h"
#include "telnet.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

using namespace lab;

namespace
{

constexpr std::size_t KEYBOARD_SIZE = 4096; // the server's console input buffer
constexpr unsigned char ESC = 0x1b;
const std::string KEYGEN_STARTED = "keys will be non-exportable...";

// Decodes one piece of what the server sends; false when it is not
// well-formed telnet on its own. Its data bytes go to data.
bool decode_telnet(std::string_view piece, std::string &data)
{
    const std::size_t n = piece.size();
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(piece[i]);
        if (c != tn::IAC) {
            data.push_back(piece[i]);
            continue;
        }
        if (++i == n)
            return false;
        const auto cmd = static_cast<unsigned char>(piece[i]);
        if (cmd == tn::IAC) {
            data.push_back(piece[i]);
        } else if (cmd >= tn::WILL) { // WILL, WONT, DO, DONT: and the option
            if (++i == n)
                return false;
        } else if (cmd == tn::SB) { // the option, a body (IAC doubled), IAC SE
            if (++i == n || static_cast<unsigned char>(piece[i]) == tn::IAC)
                return false;
            for (;;) {
                if (++i == n)
                    return false;
                if (static_cast<unsigned char>(piece[i]) != tn::IAC)
                    continue;
                if (++i == n)
                    return false;
                const auto next = static_cast<unsigned char>(piece[i]);
                if (next == tn::SE)
                    break;
                if (next != tn::IAC)
                    return false;
            }
        } else if (cmd < tn::NOP) { // SE out of place, or no command at all
            return false;
        }
    }
    return true;
}

// Checks a piece the server sends as it would send it.
void check_sent(std::string_view piece)
{
    std::string data;
    FUZZ_CHECK(decode_telnet(piece, data));
}

// A router and the buffer in front of it while it is busy.
struct Console {
    Router r;
    bool bounded = true;   // the buffer holds KEYBOARD_SIZE bytes; the rest is dropped
    std::string held;      // bytes that came while the router was busy
    std::size_t taken = 0; // of held, already given to the router
    // Drops the router has not been told of: {bytes of held before them, how many}.
    std::deque<std::pair<std::size_t, std::uint64_t>> drops;
    std::uint64_t given = 0; // bytes given to the router or reported dropped
    std::uint64_t crs = 0;   // carriage returns given to it
    std::string out;         // printed and not yet sent (the server sends once a turn)
    bool keep_all = false;   // keep everything sent in shown
    std::string shown;
};

// The router's output as the server sends it: escaped, and decoding to itself.
void send_out(Console &c)
{
    std::string sent;
    telnet_escape_append(sent, c.out);
    std::string data;
    FUZZ_CHECK(decode_telnet(sent, data));
    FUZZ_CHECK(data == c.out);
    if (c.keep_all)
        c.shown += c.out;
    c.out.clear();
}

void start(Console &c, int index, std::time_t boot, RouterSettings settings, bool bounded,
           bool keep_all)
{
    c = Console{};
    c.bounded = bounded;
    c.keep_all = keep_all;
    router_init(c.r, index, boot, settings);
    c.out = router_welcome(c.r);
    send_out(c);
}

void give(Console &c, char ch)
{
    Router &r = c.r;
    const bool password = r.reading_password;
    const std::size_t before = c.out.size();
    router_feed(r, ch, c.out);
    const std::string_view out = std::string_view(c.out).substr(before);
    ++c.given;
    if (ch == '\r')
        ++c.crs;
    FUZZ_CHECK(r.bytes_received == c.given);
    FUZZ_CHECK(r.lines_received == c.crs);
    FUZZ_CHECK(r.line.size() <= LINE_LIMIT);
    FUZZ_CHECK(r.report.size() <= 2 + REPORT_PARAMS_MAX);
    FUZZ_CHECK(r.stored_lines <= CONFIG_LINES_MAX);
    FUZZ_CHECK(r.bytes_before_line <= r.bytes_received);
    FUZZ_CHECK(r.dropped_before_line <= r.bytes_before_line);
    FUZZ_CHECK(r.dropped_before_line <= r.bytes_dropped);
    if (password && ch != '\r')
        FUZZ_CHECK(out.empty());
    if (r.busy) {
        FUZZ_CHECK(ch == '\r');
        FUZZ_CHECK(out.size() >= KEYGEN_STARTED.size() &&
                   out.substr(out.size() - KEYGEN_STARTED.size()) == KEYGEN_STARTED);
    }
}

// Gives the router what its buffer holds, telling it of drops where they
// came, until it is busy again or the buffer is empty.
void drain(Console &c)
{
    while (!c.r.busy && !c.r.closed) {
        while (!c.drops.empty() && c.drops.front().first <= c.taken) {
            router_dropped(c.r, c.drops.front().second);
            c.given += c.drops.front().second;
            c.drops.pop_front();
        }
        if (c.taken == c.held.size())
            break;
        give(c, c.held[c.taken++]);
    }
    if (c.taken == c.held.size() && c.drops.empty()) {
        c.held.clear();
        c.taken = 0;
    }
}

// Data bytes read from the client: typed at once, or into the buffer while
// the router is busy (or has bytes waiting there).
void receive(Console &c, std::string_view data)
{
    for (char ch : data) {
        if (c.r.closed)
            return; // the server hangs up; the rest is never read
        if (!c.r.busy && c.held.empty()) {
            give(c, ch);
            continue;
        }
        if (!c.bounded || c.held.size() - c.taken < KEYBOARD_SIZE) {
            c.held.push_back(ch);
            continue;
        }
        if (!c.drops.empty() && c.drops.back().first == c.held.size())
            ++c.drops.back().second;
        else
            c.drops.emplace_back(c.held.size(), 1);
    }
}

void time_passes(Console &c)
{
    if (!c.r.busy)
        return;
    router_resume(c.r, 0, c.out);
    FUZZ_CHECK(!c.r.busy);
    drain(c);
}

// The client is gone: the router finishes, as the server lets it, what it
// had been given.
void finish(Console &c)
{
    drain(c);
    while (c.r.busy)
        time_passes(c);
    send_out(c);
}

// The cursor position reports in data, taken out: ESC [, up to
// REPORT_PARAMS_MAX digits and semicolons, R; and at the end what may still
// become one.
std::string without_reports(const std::string &data)
{
    std::string kept;
    std::size_t i = 0;
    while (i < data.size()) {
        if (static_cast<unsigned char>(data[i]) == ESC) {
            std::size_t j = i + 1;
            if (j == data.size())
                break;
            if (data[j] == '[') {
                ++j;
                while (j < data.size() && j - i - 2 < REPORT_PARAMS_MAX &&
                       ((data[j] >= '0' && data[j] <= '9') || data[j] == ';'))
                    ++j;
                if (j == data.size())
                    break;
                if (data[j] == 'R') {
                    i = j + 1;
                    continue;
                }
            }
        }
        kept.push_back(data[i++]);
    }
    return kept;
}

// Output compared across the differential pair: without the cursor questions
// and without digits (byte counts differ by the reports; clocks move).
std::string comparable(const std::string &shown)
{
    std::string s;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown.compare(i, 4, "\x1b[6n") == 0) {
            i += 3;
            continue;
        }
        if (shown[i] < '0' || shown[i] > '9')
            s.push_back(shown[i]);
    }
    return s;
}

struct Session {
    RouterSettings settings;
    bool differential = false;
    std::time_t boot = 0;
    Telnet telnet;
    Console console;
    std::string data; // all data bytes decoded, for the differential run
    std::uint64_t read_bytes = 0, reply_bytes = 0;
};

void connect(Session &s)
{
    s.telnet = Telnet{};
    check_sent(telnet_greeting(s.telnet));
    start(s.console, 1, s.boot, s.settings, !s.differential, s.differential);
    s.data.clear();
}

// The connection ends. In the differential mode a router without the cursor
// questions, given the same bytes less the reports (if the router asked for
// any), must have said the same.
void hang_up(Session &s)
{
    finish(s.console);
    if (!s.differential)
        return;
    Console plain;
    RouterSettings settings = s.settings;
    settings.ask_cursor = false;
    start(plain, 1, s.boot, settings, false, true);
    receive(plain, s.settings.ask_cursor ? without_reports(s.data) : s.data);
    finish(plain);
    FUZZ_CHECK(comparable(s.console.shown) == comparable(plain.shown));
}

// One read from the client: decoded, the replies sent, the data typed.
void read_client(Session &s, std::string_view bytes)
{
    std::string data, reply;
    telnet_feed(s.telnet, bytes, data, reply);
    FUZZ_CHECK(data.size() <= bytes.size());
    // No reply without a request: at most IAC DO TTYPE IAC SB TTYPE SEND IAC
    // SE, or the answer to AYT, for every two or three bytes read.
    s.read_bytes += bytes.size();
    s.reply_bytes += reply.size();
    FUZZ_CHECK(s.reply_bytes <= 5 * s.read_bytes);
    FUZZ_CHECK(s.telnet.sb.size() <= TELNET_SB_MAX);
    FUZZ_CHECK(s.telnet.terminal_type.size() <= TELNET_SB_MAX);
    for (char c : s.telnet.terminal_type)
        FUZZ_CHECK(c > ' ' && c < 0x7f);
    check_sent(reply);
    if (s.differential)
        s.data += data;
    receive(s.console, data);
    send_out(s.console);
    if (s.console.r.closed) { // logged out: the server hangs up
        hang_up(s);
        connect(s);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return -1;
    Session s;
    s.settings.enable_password = (data[0] & 1) != 0;
    s.settings.ask_cursor = (data[0] & 2) != 0;
    s.differential = (data[0] & 4) != 0;
    s.boot = std::time(nullptr);
    connect(s);
    const char *p = reinterpret_cast<const char *>(data);
    std::size_t i = 1;
    while (i < size) {
        const auto op = static_cast<unsigned char>(p[i++]);
        const std::size_t n = op & 0x3f;
        switch (op >> 6) {
        case 1:
            time_passes(s.console);
            send_out(s.console);
            [[fallthrough]];
        case 0: {
            const std::size_t len = std::min(n, size - i);
            read_client(s, std::string_view(p + i, len));
            i += len;
            break;
        }
        case 2:
            if (i < size)
                read_client(s, std::string((n + 1) * 64, p[i++]));
            break;
        default:
            hang_up(s);
            connect(s);
            break;
        }
    }
    hang_up(s);
    return 0;
}
