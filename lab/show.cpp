// The factory configuration and the output of the show commands.
#include "router.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>

namespace lab
{

namespace
{

// The two counts set the bulk of every configuration listing: with their separators, header and
// closing entry, append_filler turns them into 300 lines. The route count is also the range of an
// address octet (0 to 95), so it has to stay at 256 or below for the routes to remain valid
// addresses.
constexpr int STATIC_ROUTES = 96;
constexpr int ACL_ENTRIES = 200;

// The header is built with the prefix "interface ", exactly ten characters. count_interfaces and
// show_ip_interface_brief skip those ten characters to reach the name, so the prefix cannot change
// without them. An empty address means that none is configured.
void add_interface(Router &r, const std::string &name, const std::string &address, bool shut,
                   std::vector<std::string> lines)
{
    r.config.push_back(
        {BlockKind::Interface, "interface " + name, std::move(lines), address, shut});
}

void add_line_block(Router &r, const std::string &header, std::vector<std::string> lines)
{
    r.config.push_back({BlockKind::Line, header, std::move(lines), {}, false});
}

// Keeps the low eight bits, so any index yields a number from 0 to 255: 11 gives "11" and 256
// wraps to "0".
std::string octet(int i)
{
    return std::to_string(i & 0xff);
}

// Each unit is a running total, reduced by a modulus only when printed. 90061 seconds are 1501
// minutes, 25 hours and 1 day, which prints "1 day, 1 hour, 1 minute". Because the hours test
// looks at the total, exactly one day still shows "0 hours". Minutes are printed even when zero,
// so the text is never empty.
std::string format_uptime(std::time_t seconds)
{
    const long minutes = static_cast<long>(seconds / 60);
    const long hours = minutes / 60;
    const long days = hours / 24;
    std::string s;
    if (days > 0)
        s += std::to_string(days) + (days == 1 ? " day, " : " days, ");
    if (hours > 0)
        s += std::to_string(hours % 24) + (hours % 24 == 1 ? " hour, " : " hours, ");
    s += std::to_string(minutes % 60) + (minutes % 60 == 1 ? " minute" : " minutes");
    return s;
}

// Matches the type as a prefix of the name that starts at offset 10 of the header. "Ethernet"
// therefore does not count "FastEthernet0/0", whose name begins differently.
int count_interfaces(const Router &r, std::string_view type)
{
    int n = 0;
    for (const ConfigBlock &b : r.config)
        if (b.kind == BlockKind::Interface && b.header.compare(10, type.size(), type) == 0)
            ++n;
    return n;
}

// One pass picks out one kind, so a listing groups blocks by kind while keeping their order in
// r.config within each group. Line blocks get no "!" between them; running_config_lines adds a
// single one after the last.
void append_blocks(const Router &r, BlockKind kind, std::vector<std::string> &out)
{
    for (const ConfigBlock &b : r.config) {
        if (b.kind != kind)
            continue;
        out.push_back(b.header);
        if (kind == BlockKind::Interface)
            out.push_back(b.address.empty() ? " no ip address" : " ip address " + b.address);
        for (const std::string &l : b.lines)
            out.push_back(" " + l);
        if (kind == BlockKind::Interface && b.shutdown)
            out.push_back(" shutdown");
        if (kind != BlockKind::Line)
            out.push_back("!");
    }
}

// Static routes and an access list: the bulk that makes the listing span many screens.
void append_filler(const Router &r, std::vector<std::string> &out)
{
    // The second octet comes from the index, so neighbouring routers list different networks:
    // router 1 uses "10.2.".
    const std::string net = "10." + octet(r.index + 1) + ".";
    for (int k = 0; k < STATIC_ROUTES; ++k)
        out.push_back("ip route " + net + std::to_string(k) + ".0 255.255.255.0 192.168.100.254");
    out.push_back("!");
    out.push_back("ip access-list extended LAB-EDGE-IN");
    constexpr std::array<int, 8> ports = {22, 23, 53, 80, 123, 161, 443, 514};
    for (int k = 0; k < ACL_ENTRIES; ++k)
        out.push_back(std::string(k % 5 == 4 ? " deny   " : " permit ") + "tcp " + net +
                      std::to_string(k / 4) + ".0 0.0.0.255 any eq " +
                      std::to_string(ports[static_cast<std::size_t>(k) % ports.size()]));
    out.push_back(" deny   ip any any log");
    out.push_back("!");
}

// The top-level lines, with the separators a router puts around its host name
// and boot markers.
void append_globals(const Router &r, std::vector<std::string> &out)
{
    // The bare entry "hostname" is a placeholder. The name is filled in from r.hostname at listing
    // time, so it is held in one place and the entry only fixes where the line appears.
    for (const std::string &l : r.globals) {
        if (l == "hostname" || l == "boot-start-marker")
            out.push_back("!");
        out.push_back(l == "hostname" ? "hostname " + r.hostname : l);
        if (l == "boot-end-marker")
            out.push_back("!");
    }
}

// Builds the listing without line endings, so that show_running_config can measure it before
// writing anything.
std::vector<std::string> running_config_lines(const Router &r)
{
    std::vector<std::string> c = {"!", "version 15.2"};
    append_globals(r, c);
    c.push_back("!");
    append_blocks(r, BlockKind::Interface, c);
    append_blocks(r, BlockKind::Other, c);
    append_filler(r, c);
    if (r.unstored_lines > 0)
        c.push_back("! " + std::to_string(r.unstored_lines) +
                    " further configuration lines were accepted but not kept");
    c.push_back("control-plane");
    c.push_back("!");
    append_blocks(r, BlockKind::Line, c);
    c.push_back("!");
    c.push_back("end");
    return c;
}

} // namespace

// The reset comes first because it wipes every field, including the configuration blocks that the
// calls below append to. settings is passed by value, so its copy survives the reset even if the
// caller hands in r.settings.
void router_init(Router &r, int index, std::time_t boot_time, RouterSettings settings)
{
    r = Router{};
    r.index = index;
    r.settings = settings;
    r.hostname = "R" + std::to_string(index);
    r.boot_time = boot_time;
    r.globals = {"service timestamps debug datetime msec",
                 "service timestamps log datetime msec",
                 "no service password-encryption",
                 "hostname",
                 "boot-start-marker",
                 "boot-end-marker",
                 "no aaa new-model",
                 "ip cef",
                 "no ip domain lookup",
                 "ip forward-protocol nd",
                 "no ip http server"};
    add_interface(r, "Loopback0", "10.255.255." + octet(index + 1) + " 255.255.255.255", false, {});
    add_interface(r, "FastEthernet0/0", "192.168.100." + octet(index + 1) + " 255.255.255.0", false,
                  {"duplex auto", "speed auto"});
    add_interface(r, "FastEthernet0/1", "", true, {"duplex auto", "speed auto"});
    for (int s = 0; s < 4; ++s)
        add_interface(r, "Serial1/" + std::to_string(s), "", true, {"serial restart-delay 0"});
    add_line_block(r, "line con 0",
                   {"exec-timeout 0 0", "privilege level 15", "logging synchronous"});
    add_line_block(r, "line aux 0", {"exec-timeout 0 0", "privilege level 15"});
    add_line_block(r, "line vty 0 4", {"login"});
}

// The size stands in the header, ahead of the lines, hence two passes over them. It counts one
// byte for each line end although "\r\n" is sent, and leaves the header out, so it is smaller than
// the returned string.
std::string show_running_config(const Router &r)
{
    const std::vector<std::string> lines = running_config_lines(r);
    std::size_t bytes = 0;
    for (const std::string &l : lines)
        bytes += l.size() + 1;
    std::string out =
        "Building configuration...\r\n\r\nCurrent configuration : " + std::to_string(bytes) +
        " bytes\r\n";
    for (const std::string &l : lines)
        out += l + "\r\n";
    return out;
}

std::string show_version(const Router &r)
{
    // The wall clock can be set back after boot_time was taken; a negative difference is shown as
    // zero uptime.
    const std::time_t up = std::time(nullptr) - r.boot_time;
    return "Lab Router Software, 7200 Software (LAB-ADVENTERPRISEK9-M), Version 15.2(4)M11, "
           "RELEASE SOFTWARE (fc2)\r\n"
           "Technical Support: none, this router is simulated by twik-lab\r\n"
           "Compiled for the twik test lab\r\n"
           "\r\n"
           "ROM: ROMMON Emulation Microcode\r\n"
           "BOOTLDR: 7200 Software (LAB-ADVENTERPRISEK9-M), Version 15.2(4)M11\r\n"
           "\r\n" +
           r.hostname + " uptime is " + format_uptime(up < 0 ? 0 : up) +
           "\r\n"
           "System returned to ROM by power-on\r\n"
           "System image file is \"disk0:lab-adventerprisek9-mz.152-4.M11.bin\"\r\n"
           "\r\n"
           "Lab 7206VXR (NPE400) processor (revision A) with 491520K/32768K bytes of memory.\r\n"
           "Processor board ID 4279256517\r\n" +
           std::to_string(count_interfaces(r, "FastEthernet")) + " FastEthernet interfaces\r\n" +
           std::to_string(count_interfaces(r, "Serial")) +
           " Serial interfaces\r\n"
           "509K bytes of NVRAM.\r\n"
           "\r\n"
           "Configuration register is 0x2102\r\n"
           "\r\n";
}

// strftime has no milliseconds, so the text is made in three pieces and joined: "*14:05:09", then
// ".042", then the zone and date. Both strftime calls use the same reading, so the pieces agree,
// and gmtime_r makes the literal "UTC" true.
std::string show_clock()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    gmtime_r(&ts.tv_sec, &t);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "*%H:%M:%S", &t);
    char rest[48];
    std::strftime(rest, sizeof rest, " UTC %a %b %e %Y", &t);
    char ms[8];
    std::snprintf(ms, sizeof ms, ".%03d", static_cast<int>(ts.tv_nsec / 1000000) % 1000);
    return std::string(buf, n) + ms + rest + "\r\n";
}

// Lists interfaces in configuration order. Status and protocol both follow the shutdown flag
// alone, so an interface without an address still shows "up" once it is not shut down.
std::string show_ip_interface_brief(const Router &r)
{
    std::string out = "Interface                  IP-Address      OK? Method Status                "
                      "Protocol\r\n";
    char row[160];
    for (const ConfigBlock &b : r.config) {
        if (b.kind != BlockKind::Interface)
            continue;
        const std::string name = b.header.substr(10);
        const std::string ip =
            b.address.empty() ? "unassigned" : b.address.substr(0, b.address.find(' '));
        std::snprintf(row, sizeof row, "%-26s %-15s YES %-6s %-21s %s\r\n", name.c_str(),
                      ip.c_str(), b.address.empty() ? "unset" : "manual",
                      b.shutdown ? "administratively down" : "up", b.shutdown ? "down" : "up");
        out += row;
    }
    return out;
}

// Reads the counters without resetting them, as r is const.
std::string show_lab_counters(const Router &r)
{
    return "bytes received: " + std::to_string(r.bytes_before_line) +
           ", lines received: " + std::to_string(r.lines_received) +
           ", bytes dropped: " + std::to_string(r.dropped_before_line) +
           "\r\nmost bytes waiting: " + std::to_string(r.most_waiting) +
           "\r\nmost output bytes waiting: " + std::to_string(r.most_output_waiting) +
           ", output waited: " + std::to_string(r.output_wait_ms) +
           " ms, longest output wait: " + std::to_string(r.longest_output_wait_ms) +
           " ms, log lines: " + std::to_string(r.log_lines) + "\r\n";
}

// Expands an abbreviated name by splitting it into letters and number and matching the letters, in
// any case, against the start of each known type. "fa 0/1" becomes "fa" and "0/1", giving
// "FastEthernet0/1". An empty string means the name was not recognised.
std::string canonical_interface(std::string_view name)
{
    constexpr std::array<std::string_view, 8> types = {
        "Ethernet",     "FastEthernet", "GigabitEthernet", "Loopback",
        "Port-channel", "Serial",       "Tunnel",          "Vlan"};
    std::string compact;
    for (char c : name)
        if (c != ' ' && c != '\t')
            compact.push_back(c);
    std::size_t split = 0;
    while (split < compact.size() &&
           (std::isalpha(static_cast<unsigned char>(compact[split])) || compact[split] == '-'))
        ++split;
    // Both views point into compact, which must not be modified from here on.
    const std::string_view type(compact.data(), split);
    const std::string_view number = std::string_view(compact).substr(split);
    // Checks only the length, the first digit and the character set, not how the slashes, dots and
    // colons are arranged.
    if (type.empty() || number.empty() || number.size() > 16 ||
        !std::isdigit(static_cast<unsigned char>(number[0])) ||
        number.find_first_not_of("0123456789/.:") != std::string_view::npos)
        return {};
    // The first match wins. The eight types start with different letters, so one letter is enough
    // today; a new type sharing an initial would make the order of the table matter.
    for (std::string_view t : types) {
        // Letters longer than the full type name cannot abbreviate it, and skipping them keeps
        // t[i] below within bounds.
        if (type.size() > t.size())
            continue;
        bool same = true;
        for (std::size_t i = 0; i < type.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(type[i])) ==
                   std::tolower(static_cast<unsigned char>(t[i]));
        if (same)
            return std::string(t) + std::string(number);
    }
    return {};
}

} // namespace lab
