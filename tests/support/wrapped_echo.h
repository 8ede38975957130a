// The echo of ASCII text typed a key at a time on an 80-column terminal, as
// the end-to-end and the command line's tests expect it.
#pragma once

#include <string>

// From column col (by default the end of the prompt "TWIK> "): CR LF after
// each row the text fills. (Text written in one go wraps as the terminal
// wraps it.)
inline std::string wrapped_echo(const std::string &text, int col = 6)
{
    std::string out;
    for (char c : text) {
        out += c;
        if (++col == 80) {
            out += "\r\n";
            col = 0;
        }
    }
    return out;
}
