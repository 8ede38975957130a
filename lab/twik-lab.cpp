// twik-lab: a lab of simulated router consoles on localhost ports, for trying
// twik (and testing it) without real emulated routers.
#include "server.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

namespace
{

constexpr int EXIT_USAGE = 2;

// Goes to stdout when asked for with --help and to stderr after a bad argument. The ranges quoted
// here are enforced by INT_OPTIONS and the defaults come from LabOptions, so a change there has to
// be repeated in this text.
void usage(std::FILE *to)
{
    // Printed with fputs, not as a format string, so the "%r" in the text comes out as written.
    std::fputs("usage: twik-lab [--base-port N] [--count N] [--log FILE]\n"
               "                [--console-rate N] [--line-time MS] [--lossless]\n"
               "                [--keygen-time SECONDS] [--enable-password] [--ask-cursor]\n"
               "                [--log-rate LINES_PER_SECOND] [--log-flood]\n"
               "\n"
               "Serves the telnet consoles of COUNT simulated routers R0, R1, ... on\n"
               "127.0.0.1 and ::1, router i on port BASE+i.\n"
               "\n"
               "Like an emulator's console port, each console reads its connection\n"
               "eagerly into a 4 KiB buffer and drops the bytes that find it full; the\n"
               "router takes bytes out at the console rate, echoing each, and pauses for\n"
               "the line time after each line it runs.\n"
               "\n"
               "  --base-port N     first port (default 2000)\n"
               "  --count N         number of routers, 1..100 (default 10)\n"
               "  --log FILE        append every data byte the console keeps (all bytes\n"
               "                    received, less those dropped) to FILE; a \"%r\" in\n"
               "                    FILE becomes the router name (one file per router)\n"
               "  --console-rate N  bytes the router takes a second, 0..1000000, 0 for\n"
               "                    no limit (default 3000)\n"
               "  --line-time MS    pause after each line, 0..10000 ms (default 5)\n"
               "  --lossless        never drop: stop reading while the buffer is full\n"
               "                    and type what arrives at once (no rate, no line time)\n"
               "  --keygen-time SECONDS\n"
               "                    how long \"crypto key generate rsa\" keeps the router\n"
               "                    from taking input, 0..3600 (default 20); its buffer\n"
               "                    fills meanwhile, and what does not fit is dropped\n"
               "                    (with --lossless: the console stops reading)\n"
               "  --enable-password \"enable\" asks \"Password: \" and takes the next line\n"
               "                    unechoed: any password but an empty one will do\n"
               "  --ask-cursor      follow each prompt with ESC [ 6 n, asking the terminal\n"
               "                    where its cursor is, and take its answers, ESC [ row ;\n"
               "                    col R, unseen (counted and logged as received)\n"
               "  --log-rate LINES_PER_SECOND\n"
               "                    write console log lines, each ending in \"seq N\", to\n"
               "                    every connection at this rate, 0..100000 (default 0:\n"
               "                    none); a client that does not read holds the writer up\n"
               "  --log-flood       write console log lines as fast as each connection\n"
               "                    takes them (instead of --log-rate)\n"
               "  --help            show this text\n"
               "\n"
               "The command \"show lab counters\" prints, for its own connection,\n"
               "\"bytes received: N, lines received: M, bytes dropped: D\" counting\n"
               "everything received (kept or dropped) before that command line, and\n"
               "\"most bytes waiting: W\", the most bytes that waited at once in the\n"
               "console's input buffer, and \"most output bytes waiting: U, output\n"
               "waited: T ms, longest output wait: L ms, log lines: K\": the most bytes\n"
               "of its output that waited unread at once (in twik-lab and in the\n"
               "socket's send queue), how long the console waited for the client to\n"
               "take its output (in all, and at most at once), and the log lines\n"
               "written.\n"
               "When a connection closes, and for each open one when twik-lab stops,\n"
               "a line \"R<n>: bytes received N, bytes dropped D, lines received M,\n"
               "most bytes waiting W, most output bytes waiting U, output waited T ms,\n"
               "longest output wait L ms, log lines K\" goes to standard error.\n",
               to);
}

// Accepts s only if the whole of it is a decimal number within lo..hi, both included. "12x" fails
// because parsing stops at the x, and an empty string because nothing was parsed. On failure out
// keeps its old value.
bool parse_int(const char *s, int lo, int hi, int &out)
{
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old error would
    // otherwise be taken for a new one.
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    // The range is checked while the value is still a long, so the cast to int below cannot cut
    // anything off.
    if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi)
        return false;
    out = static_cast<int>(v);
    return true;
}

// "--name value" or "--name=value"; advances i past what it used.
const char *option_value(int argc, char **argv, int &i, std::string_view name)
{
    const std::string_view arg = argv[i];
    // For "--count 5" i is moved on to the 5, and the loop in main then steps past it. The next
    // argument is taken whatever it looks like, so "--count --lossless" is refused as a bad
    // number.
    if (arg == name)
        return i + 1 < argc ? argv[++i] : nullptr;
    // For "--count=5" the result points just behind the '=' inside the same argument, and i stays
    // put. The pointer is into argv, so the value is null-terminated as parse_int needs.
    if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=')
        return argv[i] + name.size() + 1;
    // The caller has already matched the name with is_option, so a null result there means that
    // the value is missing.
    return nullptr;
}

// Makes the same match as option_value but uses nothing up. The character after the name must be
// '=', so "--log-rate=5" does not pass for "--log". The size test comes first to keep that index
// within the argument.
bool is_option(std::string_view arg, std::string_view name)
{
    return arg == name || (arg.size() > name.size() && arg.substr(0, name.size()) == name &&
                           arg[name.size()] == '=');
}

// Returns the exit status so that main can complain and leave in one statement.
int bad_usage(const char *what)
{
    // The message may contain text from the command line, so it is passed as an argument to "%s"
    // and a percent sign in it has no effect.
    std::fprintf(stderr, "twik-lab: %s\n", what);
    usage(stderr);
    return EXIT_USAGE;
}

// The options that take a whole number: range, and the complaint when the
// value is missing or outside it.
struct IntOption {
    std::string_view name;
    int lo, hi;
    const char *complaint;
    // A pointer to member says which int of LabOptions to fill without needing an object; main
    // applies it to its own opt.
    int lab::LabOptions::*field;
};

// A new whole-number option needs only a row here to be parsed. Each complaint repeats its row's
// bounds by hand, so the two must be changed together.
constexpr IntOption INT_OPTIONS[] = {
    {"--base-port", 1, 65535, "--base-port needs a port number 1..65535",
     &lab::LabOptions::base_port},
    {"--count", 1, 100, "--count needs a number 1..100", &lab::LabOptions::count},
    {"--console-rate", 0, 1000000, "--console-rate needs a number of bytes a second 0..1000000",
     &lab::LabOptions::console_rate},
    {"--line-time", 0, 10000, "--line-time needs a number of milliseconds 0..10000",
     &lab::LabOptions::line_time_ms},
    {"--keygen-time", 0, 3600, "--keygen-time needs a number of seconds 0..3600",
     &lab::LabOptions::keygen_seconds},
    {"--log-rate", 0, 100000, "--log-rate needs a number of lines a second 0..100000",
     &lab::LabOptions::log_rate},
};

} // namespace

int main(int argc, char **argv)
{
    // Options that are not given keep the values LabOptions starts with; one given twice ends up
    // with the later value.
    lab::LabOptions opt;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Arguments are handled from left to right, so a bad one before --help still ends in an
        // error.
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        }
        const auto *int_opt =
            std::find_if(std::begin(INT_OPTIONS), std::end(INT_OPTIONS),
                         [arg](const IntOption &o) { return is_option(arg, o.name); });
        if (int_opt != std::end(INT_OPTIONS)) {
            const char *v = option_value(argc, argv, i, int_opt->name);
            // The null test has to come first, since strtol must be given a string.
            if (!v || !parse_int(v, int_opt->lo, int_opt->hi, opt.*(int_opt->field)))
                return bad_usage(int_opt->complaint);
        } else if (is_option(arg, "--log")) {
            const char *v = option_value(argc, argv, i, "--log");
            // The second test catches "--log=", where a value is present but empty.
            if (!v || !*v)
                return bad_usage("--log needs a file name");
            opt.log_path = v;
        } else if (arg == "--lossless") {
            // Switches are compared whole, so "--lossless=1" falls through to the unknown argument
            // message.
            opt.lossless = true;
        } else if (arg == "--enable-password") {
            opt.enable_password = true;
        } else if (arg == "--ask-cursor") {
            opt.ask_cursor = true;
        } else if (arg == "--log-flood") {
            opt.log_flood = true;
        } else {
            // The temporary string lives until the full expression ends, so the c_str() pointer is
            // good for the whole call.
            return bad_usage(("unknown argument: " + std::string(arg)).c_str());
        }
    }
    // Both numbers can be within their own ranges and still not fit together: base 65500 with 36
    // routers ends exactly at 65535, with 37 it is refused. This waits until after the loop
    // because the two options may come in either order.
    if (opt.base_port + opt.count - 1 > 65535)
        return bad_usage("the last port would be above 65535");
    return lab::run_lab(opt);
}
