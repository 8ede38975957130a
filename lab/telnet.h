// Server side of the telnet protocol as a router console port speaks it:
// a byte-at-a-time decoder that splits the client's stream into data bytes and
// the replies our option negotiation owes the client.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace lab
{

namespace tn
{
constexpr unsigned char SE = 240;
constexpr unsigned char NOP = 241;
constexpr unsigned char AYT = 246;
constexpr unsigned char SB = 250;
constexpr unsigned char WILL = 251;
constexpr unsigned char WONT = 252;
constexpr unsigned char DO = 253;
constexpr unsigned char DONT = 254;
constexpr unsigned char IAC = 255;

constexpr unsigned char OPT_ECHO = 1;
constexpr unsigned char OPT_SGA = 3;
constexpr unsigned char OPT_TTYPE = 24;
constexpr unsigned char OPT_NAWS = 31;
constexpr unsigned char OPT_LINEMODE = 34;

constexpr unsigned char TTYPE_IS = 0;
constexpr unsigned char TTYPE_SEND = 1;
} // namespace tn

// State of one side of one option (the "Q method" without its queue bit):
// WANTYES/WANTNO mark a request of ours still waiting for its answer, which
// is what keeps the two ends from answering each other forever.
enum class OptState : std::uint8_t { No, Yes, WantNo, WantYes };

enum class TnParse : std::uint8_t { Data, Iac, Verb, Sb, SbIac };

// Longest subnegotiation we keep; the rest of a longer one is consumed unseen.
constexpr std::size_t TELNET_SB_MAX = 64;

struct Telnet {
    TnParse parse = TnParse::Data;
    unsigned char verb = 0;
    std::array<OptState, 256> us{};  // options this end performs (WILL/WONT)
    std::array<OptState, 256> him{}; // options the client performs (DO/DONT)
    std::string sb;                  // body of the subnegotiation being read
    bool sb_truncated = false;
    std::string terminal_type; // from TTYPE IS, when the client sent one
};

// The bytes a console port sends on accept: DO TTYPE, WILL ECHO, WILL SGA,
// DONT LINEMODE. Marks those requests as pending in t.
std::string telnet_greeting(Telnet &t);

// Decodes in; data bytes are appended to data, protocol replies to reply.
// Any byte sequence is accepted, and it may be split anywhere between calls.
void telnet_feed(Telnet &t, std::string_view in, std::string &data, std::string &reply);

// Data bytes ready to send: every 0xFF doubled so the client reads it as data.
void telnet_escape_append(std::string &out, std::string_view data);

} // namespace lab
