// One console session of a simulated router: the line editor of the console
// port and the small exec/config command set behind it. Pure functions of the
// bytes fed in; the server owns the sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace lab
{

constexpr std::size_t LINE_LIMIT = 1024;       // longer input lines are cut (with a bell)
constexpr std::size_t CONFIG_LINES_MAX = 4000; // configuration lines kept per session
// "crypto key generate rsa modulus N": the sizes accepted, and N when not given.
constexpr int RSA_MODULUS_MIN = 360;
constexpr int RSA_MODULUS_MAX = 4096;
constexpr int RSA_MODULUS_DEFAULT = 1024;
// The longest row;col part of a cursor position report the console swallows.
constexpr std::size_t REPORT_PARAMS_MAX = 16;

enum class Mode : std::uint8_t { User, Enable, Config, ConfigSub };

enum class BlockKind : std::uint8_t { Interface, Other, Line };

// What twik-lab's flags change in every console.
struct RouterSettings {
    bool enable_password = false; // "enable" asks for a password, taken without echo
    // Each prompt is followed by ESC [ 6 n, a cursor position request, and the
    // terminal's answers (ESC [ row ; col R) are taken unseen.
    bool ask_cursor = false;
};

// An interface, router or line section of the configuration.
struct ConfigBlock {
    BlockKind kind = BlockKind::Interface;
    std::string header;             // "interface Serial1/0", "router ospf 1", ...
    std::vector<std::string> lines; // body lines, without the leading space
    std::string address;            // interfaces: "A.B.C.D M.M.M.M", or empty
    bool shutdown = true;           // interfaces only
};

struct Router {
    int index = 0;
    RouterSettings settings;
    std::string hostname;
    Mode mode = Mode::User;
    std::string sub_prompt;           // "config-if" and the like in ConfigSub
    std::size_t sub_block = SIZE_MAX; // block that body lines go to; SIZE_MAX: none
    // Top-level lines, the factory's first, each where its setting was first
    // given; the entry "hostname" stands for the current host name.
    std::vector<std::string> globals;
    std::vector<ConfigBlock> config; // the sections

    std::size_t stored_lines = 0;     // configuration lines entered and kept
    std::uint64_t unstored_lines = 0; // entered after the limit was reached
    std::time_t boot_time = 0;

    std::string line;              // the line being typed
    bool line_started = false;     // a byte of the current line has arrived
    bool reading_password = false; // the line being typed answers "Password: "
    // ask_cursor: what may be a cursor position report, held back until it is
    // complete (swallowed) or turns out to be something else (typed); and
    // where in the input, with how many drops before it, it began.
    std::string report;
    std::uint64_t report_at = 0;
    std::uint64_t report_dropped = 0;
    std::uint64_t bytes_received = 0; // typed or dropped (see router_dropped)
    std::uint64_t bytes_dropped = 0;
    std::uint64_t lines_received = 0;
    std::uint64_t bytes_before_line = 0;   // bytes_received when the current line began
    std::uint64_t dropped_before_line = 0; // bytes_dropped when the current line began
    // The most bytes that waited at once in the console's input buffer, not
    // yet taken by the router; the server notes it as bytes arrive.
    std::uint64_t most_waiting = 0;
    // What the server notes of the console's output: the most bytes that
    // waited unread at once (queued in the lab and in the socket's send
    // queue), how long the console waited for the client to take its output
    // (waits that have ended: in all, and the longest), and the log lines
    // written.
    std::uint64_t most_output_waiting = 0;
    std::uint64_t output_wait_ms = 0;
    std::uint64_t longest_output_wait_ms = 0;
    std::uint64_t log_lines = 0;
    bool closed = false; // exit/logout: the server hangs up
    // Generating keys: the router takes no input until router_resume (the
    // server keeps its bytes in the console's buffer meanwhile).
    bool busy = false;
};

// A router named R<index> in user exec mode with its factory configuration.
void router_init(Router &r, int index, std::time_t boot_time, RouterSettings settings = {});

// What a client sees on connecting: banner line, blank line, prompt.
std::string router_welcome(const Router &r);

std::string router_prompt(const Router &r);

// One data byte typed by the client; echo and command output are appended to out.
// A busy or closed router takes nothing.
void router_feed(Router &r, char c, std::string &out);

// Ends the busy time that key generation began, elapsed_seconds after it
// began: the router reports it done and shows its prompt again.
void router_resume(Router &r, int elapsed_seconds, std::string &out);

// n bytes that the console port received but threw away (its input buffer was
// full) before the next byte fed: counted as received and as dropped.
void router_dropped(Router &r, std::uint64_t n);

// Output of the show commands (each line ends in CR LF).
std::string show_version(const Router &r);
std::string show_running_config(const Router &r);
std::string show_clock();
std::string show_ip_interface_brief(const Router &r);
std::string show_lab_counters(const Router &r);

// "fa0/0" -> "FastEthernet0/0"; empty when the type is unknown or the number is malformed.
std::string canonical_interface(std::string_view name);

// What a configuration line does to the lines of a section (or the top-level
// lines): a setting given again replaces the line that gave it before, where
// that line was; "no" and a setting's name removes it, and "no" and the start
// of other lines (a route without its next hop) every line that starts so.
// On/off switches that the configuration lists either way ("no service
// password-encryption") are replaced by "X" and "no X" alike. A line that
// would be added only when may_add is set; then Full is returned.
enum class Change : std::uint8_t { Added, Replaced, Removed, Unchanged, Full };
Change apply_setting(std::vector<std::string> &lines, std::string_view line, bool may_add = true);

} // namespace lab
