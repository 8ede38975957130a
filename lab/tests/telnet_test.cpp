/*
 * Drives the telnet decoder with fixed and random byte streams and compares the data it passes on
 * and the replies it produces with what is expected. Small helpers build the streams and feed them
 * to a Telnet object, whole or in pieces. That object carries the decoder's state from one call to
 * the next, so each run starts with a new one. Most tests produce the greeting first, because the
 * right reply depends on what our side has already asked for. Another test lets the decoder and a
 * scripted peer answer each other until nothing is left to say.
 */
#include "telnet.h"

#include <gtest/gtest.h>
#include <random>

using namespace lab;

namespace
{

// Takes ints so that codes above 127 can be listed without a narrowing error. Zeros count as
// ordinary bytes: bytes({IAC, SB, TTYPE, 0}) is four bytes long.
std::string bytes(std::initializer_list<int> v)
{
    std::string s;
    for (int b : v)
        s.push_back(static_cast<char>(b));
    return s;
}

constexpr int IAC = 255, SB = 250, SE = 240, WILL = 251, WONT = 252, DO = 253, DONT = 254;
constexpr int ECHO_ = 1, SGA = 3, TTYPE = 24, NAWS = 31, LINEMODE = 34, TIMING_MARK = 6;

// A split run hands the same two strings to every call, so the comparisons count on telnet_feed
// appending to them, not replacing their content.
struct Decoded {
    std::string data;
    std::string reply;
};

Decoded feed_whole(Telnet &t, std::string_view in)
{
    Decoded d;
    telnet_feed(t, in, d.data, d.reply);
    return d;
}

Decoded feed_bytewise(Telnet &t, std::string_view in)
{
    Decoded d;
    // The view points at the loop variable and is good for one call only, so the decoder has to
    // carry a half-read command in its own state.
    for (char c : in)
        telnet_feed(t, std::string_view(&c, 1), d.data, d.reply);
    return d;
}

Telnet greeted()
{
    Telnet t;
    // The returned bytes are dropped; the call is made for what it changes in t. Afterwards a DO
    // ECHO_ counts as the answer to our WILL ECHO_ and draws no reply.
    telnet_greeting(t);
    return t;
}

TEST(TelnetDecoder, GreetingAsksForTerminalTypeEchoAndCharacterMode)
{
    Telnet t;
    EXPECT_EQ(telnet_greeting(t),
              bytes({IAC, DO, TTYPE, IAC, WILL, ECHO_, IAC, WILL, SGA, IAC, DONT, LINEMODE}));
}

struct Case {
    const char *name;
    std::string in;
    std::string data;
    std::string reply;
};

// Each case starts right after the greeting and is checked both fed whole and
// one byte per call, since the network may split the stream anywhere.
TEST(TelnetDecoder, DecodesDataAndAnswersNegotiation)
{
    // What we send once the client agrees with WILL TTYPE. The client's own message has 0 where
    // this one has 1, as in the subnegotiation cases below.
    const std::string ttype_send = bytes({IAC, SB, TTYPE, 1, IAC, SE});
    // Literals such as "a\xff" "b" are written in two parts because a hex escape takes in every
    // hex digit that follows, and b is one.
    const Case cases[] = {
        {"plain text", "show ver\r\n", "show ver\r\n", ""},
        {"doubled IAC is a data byte", "a" + bytes({IAC, IAC}) + "b",
         "a\xff"
         "b",
         ""},
        {"client accepts our requests", bytes({IAC, DO, ECHO_, IAC, DO, SGA, IAC, WILL, TTYPE}), "",
         ttype_send},
        {"unknown DO refused", bytes({IAC, DO, TIMING_MARK, IAC, DO, NAWS}), "",
         bytes({IAC, WONT, TIMING_MARK, IAC, WONT, NAWS})},
        {"window size and linemode refused", bytes({IAC, WILL, NAWS, IAC, WILL, LINEMODE}), "",
         bytes({IAC, DONT, NAWS, IAC, DONT, LINEMODE})},
        {"agreed option not answered twice", bytes({IAC, DO, ECHO_, IAC, DO, ECHO_}), "", ""},
        {"switching echo off is acknowledged once",
         bytes({IAC, DO, ECHO_, IAC, DONT, ECHO_, IAC, DONT, ECHO_}), "",
         bytes({IAC, WONT, ECHO_})},
        {"refusal of our request is not answered", bytes({IAC, WONT, TTYPE, IAC, DONT, SGA}), "",
         ""},
        {"WONT for an option already off", bytes({IAC, WONT, NAWS}), "", ""},
        {"terminal type subnegotiation consumed",
         "x" + bytes({IAC, SB, TTYPE, 0}) + "xterm" + bytes({IAC, SE}) + "y", "xy", ""},
        {"IAC IAC inside subnegotiation", bytes({IAC, SB, TTYPE, 0, IAC, IAC, 'a', IAC, SE}) + "z",
         "z", ""},
        {"unterminated subnegotiation ends at the next command",
         bytes({IAC, SB, TTYPE, 0, 'a', IAC, DO, NAWS}) + "z", "z", bytes({IAC, WONT, NAWS})},
        {"oversized subnegotiation consumed",
         bytes({IAC, SB, TTYPE, 0}) + std::string(5000, 'q') + bytes({IAC, SE}) + "ok", "ok", ""},
        {"two-byte commands consumed", bytes({IAC, 241, 'a', IAC, 249, IAC, 243, 'b'}), "ab", ""},
        {"are-you-there answered", bytes({IAC, 246}), "", "\r\n[Yes]\r\n"},
        {"stray SE is ignored", bytes({IAC, SE}) + "q", "q", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Telnet whole = greeted();
        const Decoded w = feed_whole(whole, c.in);
        EXPECT_EQ(w.data, c.data);
        EXPECT_EQ(w.reply, c.reply);
        // A second object is needed because the first run has changed the option states, and a
        // repeated request may be answered differently.
        Telnet split = greeted();
        const Decoded s = feed_bytewise(split, c.in);
        EXPECT_EQ(s.data, c.data);
        EXPECT_EQ(s.reply, c.reply);
    }
}

TEST(TelnetDecoder, RemembersTerminalType)
{
    Telnet t = greeted();
    feed_bytewise(t, bytes({IAC, WILL, TTYPE, IAC, SB, TTYPE, 0}) + "XTERM" + bytes({IAC, SE}));
    EXPECT_EQ(t.terminal_type, "XTERM");
}

// Peers that answer every option command they get, agreeing or refusing. The
// exchange must die out, which it only does if our side stops answering.
std::string answer_all(std::string_view from_server, bool agree)
{
    std::string out;
    // Adding to i, not subtracting from size(), keeps the unsigned bound right for strings shorter
    // than three bytes.
    for (std::size_t i = 0; i + 2 < from_server.size(); ++i) {
        // Without the cast, a signed char holding 0xff would compare as -1 and never equal 255.
        if (static_cast<unsigned char>(from_server[i]) != IAC)
            continue;
        const int verb = static_cast<unsigned char>(from_server[i + 1]);
        const int opt = static_cast<unsigned char>(from_server[i + 2]);
        if (verb < WILL)
            continue;                                    // SB bodies hold no option commands here
        const bool asks_us = verb == DO || verb == DONT; // we are asked to perform
        const bool yes = agree && (verb == DO || verb == WILL);
        // For the greeting's IAC DO TTYPE this gives IAC WILL TTYPE when agreeing and IAC WONT
        // TTYPE when refusing. DONT and WONT can only be met with WONT and DONT, whatever agree
        // says.
        out += bytes({IAC, asks_us ? (yes ? WILL : WONT) : (yes ? DO : DONT), opt});
        // Together with the loop's own step this moves past all three bytes, so an option byte is
        // not read as the start of a command.
        i += 2;
    }
    return out;
}

std::string agreeable_peer(std::string_view s)
{
    return answer_all(s, true);
}

std::string refusing_peer(std::string_view s)
{
    return answer_all(s, false);
}

TEST(TelnetDecoder, NegotiationWithAnsweringPeersTerminates)
{
    for (auto peer : {agreeable_peer, refusing_peer}) {
        Telnet t;
        std::string to_peer = telnet_greeting(t);
        // The peer also volunteers options of its own, which we refuse.
        std::string to_server = peer(to_peer) + bytes({IAC, WILL, NAWS, IAC, DO, TIMING_MARK});
        int rounds = 0;
        // The cap turns an endless exchange into a failed check, not a hang. In the first round we
        // answer the volunteered options with DONT NAWS and WONT TIMING_MARK; the peer's WONT and
        // DONT in return must draw nothing from us.
        while (!to_server.empty() && rounds < 10) {
            std::string data;
            // Replies are appended, so without this the peer would answer the previous round's
            // commands again.
            to_peer.clear();
            telnet_feed(t, to_server, data, to_peer);
            EXPECT_EQ(data, "");
            to_server = peer(to_peer);
            ++rounds;
        }
        EXPECT_LT(rounds, 10) << "negotiation did not settle";
    }
}

TEST(TelnetDecoder, ArbitraryBytesDecodeTheSameHoweverSplit)
{
    // The fixed seed gives the same streams on every run, so a failure can be repeated.
    std::mt19937 rng(1234);
    for (int round = 0; round < 50; ++round) {
        std::string in(4000, '\0');
        for (char &c : in) // bias towards protocol bytes so every state is visited
            c = static_cast<char>(rng() % 3 == 0 ? 240 + rng() % 16 : rng() % 256);
        Telnet whole = greeted();
        const Decoded w = feed_whole(whole, in);
        Telnet chunked = greeted();
        Decoded s;
        for (std::size_t i = 0; i < in.size();) {
            // Pieces are 1 to 7 bytes long, never 0, so the loop always advances; with 3 bytes
            // left, a draw of 6 is cut to 3.
            const std::size_t n = std::min<std::size_t>(1 + rng() % 7, in.size() - i);
            telnet_feed(chunked, std::string_view(in).substr(i, n), s.data, s.reply);
            i += n;
        }
        ASSERT_EQ(w.data, s.data);
        ASSERT_EQ(w.reply, s.reply);
        // Decoding removes bytes or folds a doubled IAC into one, so the data cannot outgrow the
        // input.
        EXPECT_LE(w.data.size(), in.size());
        EXPECT_LE(chunked.sb.size(), TELNET_SB_MAX);
    }
}

TEST(TelnetEscape, DoublesIacOnly)
{
    std::string out = "x";
    // The leading x shows that the output is appended to; 0xfe, also a command code, must stay
    // single.
    telnet_escape_append(out, "a\xff"
                              "b\xfe");
    EXPECT_EQ(out, "xa\xff\xff"
                   "b\xfe");
}

} // namespace
