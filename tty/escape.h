// The escape-sequence scanner: tells, byte by byte, which bytes of a stream
// belong to a terminal control sequence, and what a finished sequence was.
// A stream may be split anywhere: the scanner carries its state across.
// Pure: no I/O, no globals.
#pragma once

constexpr int ESC_PARAMS = 32;       // parameters kept of one sequence; later ones are dropped
constexpr int ESC_PARAM_MAX = 65535; // a larger number is kept as this

// Where the scanner stands.
constexpr unsigned char ESC_GROUND = 0; // plain text
constexpr unsigned char ESC_ESC = 1;    // after ESC
constexpr unsigned char ESC_INTER = 2;  // ESC and intermediates: ESC ( 0
constexpr unsigned char ESC_CSI = 3;    // ESC [ parameters, intermediates
constexpr unsigned char ESC_SS3 = 4;    // ESC O and one byte (a cursor key)
constexpr unsigned char ESC_STRING = 5; // OSC, DCS, APC, PM, SOS: up to BEL or ESC backslash

// What a byte was.
constexpr int ESC_TEXT = 0; // not part of a sequence
constexpr int ESC_PART = 1; // part of a sequence that goes on
constexpr int ESC_DONE = 2; // the last byte of a sequence: the scanner describes it
// CAN or SUB inside a sequence: the sequence ends unfinished and means
// nothing, and the byte itself is consumed with it (it is not text).
constexpr int ESC_CANCEL = 3;

struct ESCSCAN {
    unsigned char state;
    // The sequence in progress, or the one that just ended:
    unsigned char kind;    // '[' for CSI, '(' etc. for ESC + intermediate, 0 for ESC + final
    unsigned char lead;    // CSI: a private marker such as '?' before the parameters, or 0
    unsigned char inter;   // CSI: the last intermediate byte such as '!', or 0
    unsigned char final;   // the final byte
    bool sub;              // in a sub-parameter after ':' (not a parameter of its own)
    bool bad;              // a byte out of place: the sequence means nothing
    int params;            // parameters seen (up to ESC_PARAMS)
    int param[ESC_PARAMS]; // their values; an empty one is 0
};

void esc_reset(ESCSCAN *s);
// Takes one byte of the stream: ESC_TEXT, ESC_PART, ESC_DONE or ESC_CANCEL.
int esc_feed(ESCSCAN *s, unsigned char c);
// True when the scanner is in plain text, between sequences.
inline bool esc_ground(const ESCSCAN *s)
{
    return s->state == ESC_GROUND;
}
