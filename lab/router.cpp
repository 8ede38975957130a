#include "router.h"

#include <algorithm>
#include <cctype>
#include <span>

namespace lab
{

namespace
{

struct Word {
    std::string_view text;
    std::size_t pos; // offset in the line, for the '^' marker
};

using Words = std::span<const Word>;

constexpr int NO_MATCH = -1;
constexpr int AMBIGUOUS = -2;

constexpr std::string_view USER_CMDS[] = {"enable", "exit", "help",    "logout",
                                          "quit",   "show", "terminal"};
constexpr std::string_view ENABLE_CMDS[] = {"configure", "disable", "enable", "exit",    "help",
                                            "logout",    "quit",    "show",   "terminal"};
// What "do" may run from configuration mode: nothing that changes the mode.
constexpr std::string_view DO_CMDS[] = {"help", "show", "terminal"};
constexpr std::string_view SHOW_CMDS[] = {"clock", "ip", "lab", "running-config", "version"};

std::vector<Word> split_words(std::string_view line)
{
    std::vector<Word> words;
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t') {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t')
            ++end;
        words.push_back({line.substr(i, end - i), i});
        i = end;
    }
    return words;
}

bool iequal_prefix(std::string_view abbrev, std::string_view word)
{
    if (abbrev.empty() || abbrev.size() > word.size())
        return false;
    for (std::size_t i = 0; i < abbrev.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(abbrev[i])) != word[i])
            return false;
    return true;
}

// Index of the keyword w abbreviates (an exact match wins), NO_MATCH or AMBIGUOUS.
int match_keyword(std::string_view w, std::span<const std::string_view> keywords)
{
    int found = NO_MATCH;
    for (std::size_t i = 0; i < keywords.size(); ++i) {
        if (!iequal_prefix(w, keywords[i]))
            continue;
        if (w.size() == keywords[i].size())
            return static_cast<int>(i);
        found = found == NO_MATCH ? static_cast<int>(i) : AMBIGUOUS;
    }
    return found;
}

void invalid_at(std::size_t column, std::string &out)
{
    out.append(column, ' ');
    out += "^\r\n% Invalid input detected at '^' marker.\r\n\r\n";
}

void incomplete(std::string &out)
{
    out += "% Incomplete command.\r\n\r\n";
}

// Resolves w[0] against keywords, reporting failures the way the router does.
std::string_view expect_keyword(Words w, std::span<const std::string_view> keywords,
                                std::size_t col, std::string &out)
{
    if (w.empty()) {
        incomplete(out);
        return {};
    }
    const int k = match_keyword(w[0].text, keywords);
    if (k == AMBIGUOUS) {
        out += "% Ambiguous command:  \"";
        out += w[0].text;
        out += "\"\r\n";
        return {};
    }
    if (k == NO_MATCH) {
        invalid_at(col + w[0].pos, out);
        return {};
    }
    return keywords[static_cast<std::size_t>(k)];
}

// True when nothing follows the command; otherwise marks the first extra word.
bool at_end(Words w, std::size_t col, std::string &out)
{
    if (w.empty())
        return true;
    invalid_at(col + w[0].pos, out);
    return false;
}

void show_help(const Router &r, std::string &out)
{
    out += "Exec commands:\r\n";
    if (r.mode == Mode::Enable)
        out += "  configure  Enter configuration mode\r\n"
               "  disable    Turn off privileged commands\r\n";
    out += "  enable     Turn on privileged commands\r\n"
           "  exit       Exit from the EXEC\r\n"
           "  logout     Exit from the EXEC\r\n"
           "  show       Show running system information\r\n"
           "  terminal   Set terminal line parameters\r\n\r\n";
}

void run_show_ip(const Router &r, Words w, std::size_t col, std::string &out)
{
    constexpr std::string_view IP_CMDS[] = {"interface"};
    constexpr std::string_view IF_CMDS[] = {"brief"};
    if (expect_keyword(w, IP_CMDS, col, out).empty())
        return;
    if (expect_keyword(w.subspan(1), IF_CMDS, col, out).empty())
        return;
    if (at_end(w.subspan(2), col, out))
        out += show_ip_interface_brief(r);
}

void run_show(const Router &r, Words w, std::size_t col, std::string &out)
{
    const std::string_view what = expect_keyword(w, SHOW_CMDS, col, out);
    if (what == "ip") {
        run_show_ip(r, w.subspan(1), col, out);
        return;
    }
    if (what == "lab") {
        constexpr std::string_view LAB_CMDS[] = {"counters"};
        if (!expect_keyword(w.subspan(1), LAB_CMDS, col, out).empty() &&
            at_end(w.subspan(2), col, out))
            out += show_lab_counters(r);
        return;
    }
    if (what.empty() || !at_end(w.subspan(1), col, out))
        return;
    if (what == "clock")
        out += show_clock();
    else if (what == "running-config")
        out += show_running_config(r);
    else if (what == "version")
        out += show_version(r);
}

// With enable_password, from user mode, the next line is the password.
void enable(Router &r, std::string &out)
{
    if (r.mode == Mode::User && r.settings.enable_password) {
        out += "Password: ";
        r.reading_password = true;
    } else {
        r.mode = Mode::Enable;
    }
}

void run_exec(Router &r, Words w, std::span<const std::string_view> cmds, std::size_t col,
              std::string &out)
{
    const std::string_view cmd = expect_keyword(w, cmds, col, out);
    if (cmd == "show") {
        run_show(r, w.subspan(1), col, out);
        return;
    }
    if (cmd == "terminal") { // "terminal length 0" and friends: accepted, no effect
        if (w.size() < 2)
            incomplete(out);
        return;
    }
    if (cmd == "configure") {
        constexpr std::string_view CONF_CMDS[] = {"terminal"};
        if (w.size() > 1 && (expect_keyword(w.subspan(1), CONF_CMDS, col, out).empty() ||
                             !at_end(w.subspan(2), col, out)))
            return;
        r.mode = Mode::Config;
        out += "Enter configuration commands, one per line.  End with CNTL/Z.\r\n";
        return;
    }
    if (cmd.empty() || !at_end(w.subspan(1), col, out))
        return;
    if (cmd == "enable")
        enable(r, out);
    else if (cmd == "disable")
        r.mode = Mode::User;
    else if (cmd == "help")
        show_help(r, out);
    else // exit, logout, quit
        r.closed = true;
}

// Counts a configuration line against the per-session limit.
bool keep_line(Router &r)
{
    if (r.stored_lines < CONFIG_LINES_MAX) {
        ++r.stored_lines;
        return true;
    }
    ++r.unstored_lines;
    return false;
}

std::string join_words(Words w)
{
    std::string s;
    for (const Word &x : w) {
        if (!s.empty())
            s.push_back(' ');
        s += x.text;
    }
    return s;
}

std::string lower(std::string_view s)
{
    std::string l(s);
    for (char &c : l)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return l;
}

// Settings that hold one value, by the words that name them (lower case, as
// setting_words gives them): a line that starts with them replaces the line
// before it that did.
constexpr std::string_view ONE_VALUE[] = {
    "auto-summary",
    "bandwidth",
    "banner motd",
    "clock rate",
    "clock timezone",
    "delay",
    "description",
    "duplex",
    "enable password",
    "enable secret",
    "encapsulation",
    "exec-timeout",
    "ip default-gateway",
    "ip domain-name",
    "ip ospf cost",
    "ip ospf network",
    "keepalive",
    "length",
    "logging buffered",
    "logging console",
    "logging synchronous",
    "login",
    "mtu",
    "password",
    "privilege level",
    "router-id",
    "serial restart-delay",
    "service timestamps debug",
    "service timestamps log",
    "speed",
    "transport input",
    "transport output",
    "width",
};

// On/off settings that the configuration lists either way, "no X" when off.
constexpr std::string_view SWITCHES[] = {
    "aaa new-model",         "cdp run",        "ip cef",     "ip domain-lookup",
    "ip http secure-server", "ip http server", "ip routing", "service password-encryption",
};

// A line's words in lower case, single-spaced, without a leading "no" (no
// tells whether there was one), and with "ip domain name" and "ip domain
// lookup" spelled as their other forms, which name the same settings.
std::string setting_words(std::string_view line, bool &no)
{
    std::vector<std::string> w;
    for (const Word &x : split_words(line))
        w.push_back(lower(x.text));
    no = !w.empty() && w[0] == "no";
    if (no)
        w.erase(w.begin());
    if (w.size() >= 3 && w[0] == "ip" && w[1] == "domain" && (w[2] == "name" || w[2] == "lookup")) {
        w[1] = "domain-" + w[2];
        w.erase(w.begin() + 2);
    }
    std::string s;
    for (const std::string &x : w) {
        if (!s.empty())
            s.push_back(' ');
        s += x;
    }
    return s;
}

bool is_switch(std::string_view name)
{
    return std::find(std::begin(SWITCHES), std::end(SWITCHES), name) != std::end(SWITCHES);
}

// The name of the setting that words (from setting_words) give: a one-value
// setting's or a switch's name, or else the words themselves, so that only the
// same line again replaces it (a router may have many routes or networks).
std::string setting_name(const std::string &words)
{
    for (std::string_view n : ONE_VALUE)
        if (words.starts_with(n) && (words.size() == n.size() || words[n.size()] == ' '))
            return std::string(n);
    return words;
}

// Enters the section named header (creating it), in submode sub.
void enter_section(Router &r, BlockKind kind, const std::string &header, const char *sub)
{
    auto it = std::find_if(r.config.begin(), r.config.end(),
                           [&](const ConfigBlock &b) { return b.header == header; });
    if (it == r.config.end() && keep_line(r)) {
        // A new interface is shut down until told otherwise, but for a
        // loopback, which is up from the start.
        const bool shut = kind == BlockKind::Interface && !header.starts_with("interface Loopback");
        r.config.push_back({kind, header, {}, {}, shut});
        it = r.config.end() - 1;
    }
    r.mode = Mode::ConfigSub;
    r.sub_prompt = sub;
    r.sub_block = it == r.config.end() ? SIZE_MAX : static_cast<std::size_t>(it - r.config.begin());
}

void enter_interface(Router &r, Words w, std::size_t col, std::string &out)
{
    if (w.empty()) {
        incomplete(out);
        return;
    }
    const std::string name = canonical_interface(join_words(w));
    if (name.empty()) {
        invalid_at(col + w[0].pos, out);
        return;
    }
    enter_section(r, BlockKind::Interface, "interface " + name, "config-if");
}

// Address and shutdown state live in the block itself, so show commands see them.
bool interface_setting(ConfigBlock &b, const std::vector<Word> &w)
{
    const std::string first = lower(w[0].text);
    const bool no = first == "no";
    const std::size_t i = no ? 1 : 0;
    if (w.size() > i && lower(w[i].text) == "shutdown" && w.size() == i + 1) {
        b.shutdown = !no;
        return true;
    }
    if (w.size() > i + 1 && lower(w[i].text) == "ip" && lower(w[i + 1].text) == "address") {
        if (no)
            b.address.clear();
        else if (w.size() == i + 4)
            b.address = std::string(w[2].text) + " " + std::string(w[3].text);
        else
            return false;
        return true;
    }
    return false;
}

void store_config_line(Router &r, const std::vector<Word> &w)
{
    ConfigBlock *b = r.mode == Mode::ConfigSub && r.sub_block < r.config.size()
                         ? &r.config[r.sub_block]
                         : nullptr;
    if (b && b->kind == BlockKind::Interface && interface_setting(*b, w))
        return;
    if (r.mode == Mode::ConfigSub && !b) { // the section itself was over the limit
        ++r.unstored_lines;
        return;
    }
    const Change c =
        apply_setting(b ? b->lines : r.globals, join_words(w), r.stored_lines < CONFIG_LINES_MAX);
    if (c == Change::Added)
        keep_line(r);
    else if (c == Change::Full)
        ++r.unstored_lines;
}

// "no interface X" removes a virtual interface (physical ones stay), "no
// router ..." a routing process. False when the line is neither.
bool remove_section(Router &r, Words w)
{
    if (w.empty())
        return false;
    const std::string first = lower(w[0].text);
    std::string header;
    if (first.size() >= 3 && iequal_prefix(first, "interface")) {
        const std::string name = canonical_interface(join_words(w.subspan(1)));
        for (std::string_view v : {"Loopback", "Tunnel", "Port-channel", "Vlan"})
            if (name.starts_with(v))
                header = "interface " + name;
        if (header.empty())
            return !name.empty(); // a physical interface: nothing to remove
    } else if (first == "router" && w.size() > 1) {
        header = "router " + join_words(w.subspan(1));
    } else {
        return false;
    }
    std::erase_if(r.config, [&](const ConfigBlock &b) { return b.header == header; });
    return true;
}

// The domain the keys are named in: the "ip domain-name" (or "ip domain
// name") configured, else the lab's own.
std::string domain_name(const Router &r)
{
    for (const std::string &line : r.globals) {
        const std::vector<Word> w = split_words(line);
        if (w.size() == 3 && lower(w[0].text) == "ip" && lower(w[1].text) == "domain-name")
            return std::string(w[2].text);
        if (w.size() == 4 && lower(w[0].text) == "ip" && lower(w[1].text) == "domain" &&
            lower(w[2].text) == "name")
            return std::string(w[3].text);
    }
    return "lab";
}

// A key modulus in bits, 360..4096, written in decimal digits only.
bool parse_modulus(std::string_view s, int &bits)
{
    if (s.empty() || s.size() > 4 || s.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    int v = 0;
    for (char c : s)
        v = v * 10 + (c - '0');
    if (v < RSA_MODULUS_MIN || v > RSA_MODULUS_MAX)
        return false;
    bits = v;
    return true;
}

// "crypto key generate rsa [modulus N]", w starting after "crypto key": prints
// what the router prints before it starts and leaves it busy.
void generate_keys(Router &r, Words w, std::size_t col, std::string &out)
{
    constexpr std::string_view KEY_CMDS[] = {"generate"};
    constexpr std::string_view ALGORITHMS[] = {"rsa"};
    constexpr std::string_view RSA_OPTIONS[] = {"modulus"};
    if (expect_keyword(w, KEY_CMDS, col, out).empty() ||
        expect_keyword(w.subspan(1), ALGORITHMS, col, out).empty())
        return;
    int bits = RSA_MODULUS_DEFAULT;
    const Words options = w.subspan(2);
    if (!options.empty()) {
        if (expect_keyword(options, RSA_OPTIONS, col, out).empty())
            return;
        if (options.size() < 2) {
            incomplete(out);
            return;
        }
        if (!parse_modulus(options[1].text, bits)) {
            invalid_at(col + options[1].pos, out);
            return;
        }
        if (!at_end(options.subspan(2), col, out))
            return;
    }
    const std::string n = std::to_string(bits);
    out += "The name for the keys will be: " + r.hostname + "." + domain_name(r) + "\r\n";
    out += "% The key modulus size is " + n + " bits\r\n";
    out += "% Generating " + n + " bit RSA keys, keys will be non-exportable...";
    r.busy = true;
}

// "crypto key ..." (at least "cry" and "k"); other crypto lines are configuration.
bool is_crypto_key(const std::string &first, const std::vector<Word> &w)
{
    constexpr std::string_view KEY[] = {"key"};
    return first.size() >= 3 && iequal_prefix(first, "crypto") && w.size() > 1 &&
           match_keyword(w[1].text, KEY) == 0;
}

void run_config(Router &r, const std::vector<Word> &w, std::size_t col, std::string &out)
{
    const std::string first = lower(w[0].text);
    const Words rest = Words(w).subspan(1);
    if (first == "end") {
        r.mode = Mode::Enable;
    } else if (first == "exit") {
        r.mode = r.mode == Mode::ConfigSub ? Mode::Config : Mode::Enable;
    } else if (first == "do") {
        run_exec(r, rest, DO_CMDS, col, out);
    } else if (first.starts_with('!')) {
        // a comment: nothing to keep
    } else if (first == "no" && !rest.empty() && lower(rest[0].text) == "hostname") {
        r.hostname = "Router";
    } else if (first == "no" && remove_section(r, rest)) {
        // done
    } else if (first == "hostname") {
        if (rest.empty())
            incomplete(out);
        else if (rest.size() > 1)
            invalid_at(col + rest[1].pos, out);
        else if (rest[0].text.size() > 63)
            invalid_at(col + rest[0].pos + 63, out);
        else
            r.hostname = rest[0].text;
    } else if (first.size() >= 3 && iequal_prefix(first, "interface")) {
        enter_interface(r, rest, col, out);
    } else if (first == "router" && !rest.empty()) {
        enter_section(r, BlockKind::Other, "router " + join_words(rest), "config-router");
    } else if (first == "line" && !rest.empty()) {
        enter_section(r, BlockKind::Line, "line " + join_words(rest), "config-line");
    } else if (is_crypto_key(first, w)) {
        generate_keys(r, rest.subspan(1), col, out);
    } else {
        store_config_line(r, w);
    }
    if (r.mode != Mode::ConfigSub)
        r.sub_block = SIZE_MAX;
}

void execute(Router &r, std::string_view text, std::string &out)
{
    const std::vector<Word> words = split_words(text);
    if (words.empty())
        return;
    const std::size_t col = router_prompt(r).size();
    if (words.size() == 1 && words[0].text == "?") {
        show_help(r, out);
        return;
    }
    if (r.mode == Mode::Config || r.mode == Mode::ConfigSub)
        run_config(r, words, col, out);
    else
        run_exec(r, words,
                 r.mode == Mode::Enable ? std::span<const std::string_view>(ENABLE_CMDS)
                                        : std::span<const std::string_view>(USER_CMDS),
                 col, out);
}

// The prompt, and with ask_cursor the question where the cursor now is.
void put_prompt(const Router &r, std::string &out)
{
    out += router_prompt(r);
    if (r.settings.ask_cursor)
        out += "\x1b[6n";
}

// The line that answers "Password: ": any password will do, but there must be one.
void check_password(Router &r, const std::string &password, std::string &out)
{
    r.reading_password = false;
    if (password.empty())
        out += "% Bad secrets\r\n\r\n";
    else
        r.mode = Mode::Enable;
}

void end_line(Router &r, std::string &out)
{
    out += "\r\n";
    const std::string text = std::move(r.line);
    r.line.clear();
    if (r.reading_password)
        check_password(r, text, out);
    else
        execute(r, text, out);
    ++r.lines_received;
    r.line_started = false;
    // A busy router prompts when it is done; "Password: " is a prompt itself.
    if (!r.closed && !r.busy && !r.reading_password)
        put_prompt(r, out);
}

void erase_char(Router &r, std::string &out)
{
    if (r.line.empty())
        return;
    r.line.pop_back();
    if (!r.reading_password)
        out += "\b \b";
}

// A printable byte joins the line and is echoed; past the limit it rings the
// bell instead. A password is taken unseen, and cut silently.
void type_char(Router &r, char ch, std::string &out)
{
    if (r.line.size() >= LINE_LIMIT) {
        if (!r.reading_password)
            out.push_back('\a');
        return;
    }
    r.line.push_back(ch);
    if (!r.reading_password)
        out.push_back(ch);
}

// Ctrl-Z leaves configuration mode, discarding the line being typed.
void ctrl_z(Router &r, std::string &out)
{
    if (r.mode != Mode::Config && r.mode != Mode::ConfigSub)
        return;
    r.line.clear();
    r.line_started = false;
    r.mode = Mode::Enable;
    r.sub_block = SIZE_MAX;
    out += "^Z\r\n";
    put_prompt(r, out);
}

// A byte the router takes: at is its offset in the input and dropped the
// bytes dropped before it, for the counters of the line it may begin.
void take_byte(Router &r, unsigned char c, std::uint64_t at, std::uint64_t dropped,
               std::string &out)
{
    if (c == '\n' || c == 0) // a CR alone ends a line; CR LF and CR NUL count once
        return;
    if (!r.line_started) {
        r.line_started = true;
        r.bytes_before_line = at;
        r.dropped_before_line = dropped;
    }
    if (c == '\r')
        end_line(r, out);
    else if (c == 0x08 || c == 0x7f)
        erase_char(r, out);
    else if (c == 0x1a)
        ctrl_z(r, out);
    else if (c >= 0x20) // other control characters do nothing at this console
        type_char(r, static_cast<char>(c), out);
}

// Holds back what may be the terminal's answer to ESC [ 6 n, ESC [ row ; col R,
// and swallows it whole: not echoed, not part of the line, wherever it comes.
// Bytes held that turn out to be something else are taken as typed, where
// they came. True when c was held or swallowed.
bool cursor_report(Router &r, unsigned char c, std::uint64_t at, std::string &out)
{
    constexpr unsigned char ESC = 0x1b;
    if (!r.report.empty()) {
        const bool params = r.report.size() > 1;
        if (!params ? c == '['
                    : (std::isdigit(c) || c == ';') && r.report.size() < 2 + REPORT_PARAMS_MAX) {
            r.report.push_back(static_cast<char>(c));
            return true;
        }
        if (params && c == 'R') {
            r.report.clear();
            return true;
        }
        const std::string held = std::move(r.report);
        r.report.clear();
        for (char h : held)
            take_byte(r, static_cast<unsigned char>(h), r.report_at, r.report_dropped, out);
    }
    if (c != ESC)
        return false;
    r.report.push_back(static_cast<char>(c));
    r.report_at = at;
    r.report_dropped = r.bytes_dropped;
    return true;
}

} // namespace

std::string router_prompt(const Router &r)
{
    switch (r.mode) {
    case Mode::User:
        return r.hostname + ">";
    case Mode::Enable:
        return r.hostname + "#";
    case Mode::Config:
        return r.hostname + "(config)#";
    case Mode::ConfigSub:
        break;
    }
    return r.hostname + "(" + r.sub_prompt + ")#";
}

std::string router_welcome(const Router &r)
{
    std::string out = "\r\n" + r.hostname + " console, twik-lab simulated router\r\n\r\n";
    put_prompt(r, out);
    return out;
}

void router_feed(Router &r, char ch, std::string &out)
{
    if (r.closed || r.busy)
        return;
    const auto c = static_cast<unsigned char>(ch);
    const std::uint64_t at = r.bytes_received++;
    if (r.settings.ask_cursor && cursor_report(r, c, at, out))
        return;
    take_byte(r, c, at, r.bytes_dropped, out);
}

void router_resume(Router &r, int elapsed_seconds, std::string &out)
{
    if (!r.busy)
        return;
    r.busy = false;
    out += "\r\n[OK] (elapsed time was " + std::to_string(elapsed_seconds) + " seconds)\r\n";
    put_prompt(r, out);
}

void router_dropped(Router &r, std::uint64_t n)
{
    r.bytes_received += n;
    r.bytes_dropped += n;
}

Change apply_setting(std::vector<std::string> &lines, std::string_view line, bool may_add)
{
    bool no = false;
    const std::string words = setting_words(line, no);
    const std::string name = setting_name(words);
    if (words.empty())
        return Change::Unchanged;
    const auto name_of = [](const std::string &l) {
        bool negated = false;
        return setting_name(setting_words(l, negated));
    };
    if (no && !is_switch(name)) {
        const std::size_t removed = std::erase_if(lines, [&](const std::string &l) {
            bool negated = false;
            const std::string w = setting_words(l, negated);
            return !negated && (setting_name(w) == name || w.starts_with(words + " "));
        });
        return removed > 0 ? Change::Removed : Change::Unchanged;
    }
    const std::string text(line);
    const auto it = std::find_if(lines.begin(), lines.end(),
                                 [&](const std::string &l) { return name_of(l) == name; });
    if (it != lines.end()) {
        *it = text;
        return Change::Replaced;
    }
    if (!may_add)
        return Change::Full;
    lines.push_back(text);
    return Change::Added;
}

} // namespace lab
