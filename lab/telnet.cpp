#include "telnet.h"

namespace lab
{

namespace
{

void put_cmd(std::string &reply, unsigned char verb, unsigned char opt)
{
    reply.push_back(static_cast<char>(tn::IAC));
    reply.push_back(static_cast<char>(verb));
    reply.push_back(static_cast<char>(opt));
}

// What this end agrees to perform: it echoes and never sends go-aheads.
bool we_support(unsigned char opt)
{
    return opt == tn::OPT_ECHO || opt == tn::OPT_SGA;
}

// What the client may perform; everything else (NAWS, LINEMODE, ...) is refused.
bool client_may(unsigned char opt)
{
    return opt == tn::OPT_TTYPE || opt == tn::OPT_SGA;
}

void client_enabled(unsigned char opt, std::string &reply)
{
    if (opt != tn::OPT_TTYPE)
        return;
    reply += std::string{static_cast<char>(tn::IAC),       static_cast<char>(tn::SB),
                         static_cast<char>(tn::OPT_TTYPE), static_cast<char>(tn::TTYPE_SEND),
                         static_cast<char>(tn::IAC),       static_cast<char>(tn::SE)};
}

// WILL/WONT from the client. Only a change of state is answered, so a peer
// that echoes every request back cannot start a loop.
void on_will(Telnet &t, unsigned char opt, bool will, std::string &reply)
{
    OptState &s = t.him[opt];
    if (!will) {
        if (s == OptState::Yes)
            put_cmd(reply, tn::DONT, opt);
        s = OptState::No;
        return;
    }
    switch (s) {
    case OptState::No:
        if (client_may(opt)) {
            s = OptState::Yes;
            put_cmd(reply, tn::DO, opt);
            client_enabled(opt, reply);
        } else {
            put_cmd(reply, tn::DONT, opt);
        }
        break;
    case OptState::WantYes:
        s = OptState::Yes;
        client_enabled(opt, reply);
        break;
    case OptState::WantNo: // a WILL answering our DONT: the option stays off
        s = OptState::No;
        break;
    case OptState::Yes:
        break;
    }
}

// DO/DONT from the client, about options this end performs.
void on_do(Telnet &t, unsigned char opt, bool want, std::string &reply)
{
    OptState &s = t.us[opt];
    if (!want) {
        if (s == OptState::Yes)
            put_cmd(reply, tn::WONT, opt);
        s = OptState::No;
        return;
    }
    switch (s) {
    case OptState::No:
        if (we_support(opt)) {
            s = OptState::Yes;
            put_cmd(reply, tn::WILL, opt);
        } else {
            put_cmd(reply, tn::WONT, opt);
        }
        break;
    case OptState::WantYes:
        s = OptState::Yes;
        break;
    case OptState::WantNo:
        s = OptState::No;
        break;
    case OptState::Yes:
        break;
    }
}

void on_verb(Telnet &t, unsigned char verb, unsigned char opt, std::string &reply)
{
    if (verb == tn::WILL || verb == tn::WONT)
        on_will(t, opt, verb == tn::WILL, reply);
    else
        on_do(t, opt, verb == tn::DO, reply);
}

void sb_append(Telnet &t, unsigned char c)
{
    if (t.sb.size() < TELNET_SB_MAX)
        t.sb.push_back(static_cast<char>(c));
    else
        t.sb_truncated = true;
}

// A complete IAC SB ... IAC SE. Only TTYPE IS is of interest.
void sb_done(Telnet &t)
{
    const std::string &b = t.sb;
    if (!t.sb_truncated && b.size() >= 2 && static_cast<unsigned char>(b[0]) == tn::OPT_TTYPE &&
        static_cast<unsigned char>(b[1]) == tn::TTYPE_IS) {
        t.terminal_type.clear();
        for (char c : b.substr(2))
            if (c > ' ' && c < 0x7f)
                t.terminal_type.push_back(c);
    }
    t.sb.clear();
    t.sb_truncated = false;
}

// The byte after an IAC outside a subnegotiation.
void on_command(Telnet &t, unsigned char c, std::string &data, std::string &reply)
{
    t.parse = TnParse::Data;
    switch (c) {
    case tn::IAC:
        data.push_back(static_cast<char>(c));
        break;
    case tn::WILL:
    case tn::WONT:
    case tn::DO:
    case tn::DONT:
        t.verb = c;
        t.parse = TnParse::Verb;
        break;
    case tn::SB:
        t.sb.clear();
        t.sb_truncated = false;
        t.parse = TnParse::Sb;
        break;
    case tn::AYT:
        reply += "\r\n[Yes]\r\n";
        break;
    default: // NOP, DM, BRK, IP, AO, EC, EL, GA, SE out of place, or junk
        break;
    }
}

void feed_byte(Telnet &t, unsigned char c, std::string &data, std::string &reply)
{
    switch (t.parse) {
    case TnParse::Data:
        if (c == tn::IAC)
            t.parse = TnParse::Iac;
        else
            data.push_back(static_cast<char>(c));
        break;
    case TnParse::Iac:
        on_command(t, c, data, reply);
        break;
    case TnParse::Verb:
        on_verb(t, t.verb, c, reply);
        t.parse = TnParse::Data;
        break;
    case TnParse::Sb:
        if (c == tn::IAC)
            t.parse = TnParse::SbIac;
        else
            sb_append(t, c);
        break;
    case TnParse::SbIac:
        if (c == tn::IAC) {
            sb_append(t, c);
            t.parse = TnParse::Sb;
        } else if (c == tn::SE) {
            sb_done(t);
            t.parse = TnParse::Data;
        } else {
            // An unterminated subnegotiation: drop it and take IAC c as a command.
            t.sb.clear();
            t.sb_truncated = false;
            on_command(t, c, data, reply);
        }
        break;
    }
}

} // namespace

std::string telnet_greeting(Telnet &t)
{
    std::string out;
    put_cmd(out, tn::DO, tn::OPT_TTYPE);
    put_cmd(out, tn::WILL, tn::OPT_ECHO);
    put_cmd(out, tn::WILL, tn::OPT_SGA);
    put_cmd(out, tn::DONT, tn::OPT_LINEMODE);
    t.him[tn::OPT_TTYPE] = OptState::WantYes;
    t.us[tn::OPT_ECHO] = OptState::WantYes;
    t.us[tn::OPT_SGA] = OptState::WantYes;
    return out;
}

void telnet_feed(Telnet &t, std::string_view in, std::string &data, std::string &reply)
{
    for (char c : in)
        feed_byte(t, static_cast<unsigned char>(c), data, reply);
}

void telnet_escape_append(std::string &out, std::string_view data)
{
    for (char c : data) {
        out.push_back(c);
        if (static_cast<unsigned char>(c) == tn::IAC)
            out.push_back(c);
    }
}

} // namespace lab
