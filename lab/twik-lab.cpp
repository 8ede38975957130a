// twik-lab: a lab of simulated router consoles on localhost ports, for trying
// twik (and testing it) without real emulated routers.
#include "server.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace
{

constexpr int EXIT_USAGE = 2;

void usage(std::FILE *to)
{
    std::fputs("usage: twik-lab [--base-port N] [--count N] [--log FILE]\n"
               "                [--console-rate N] [--line-time MS] [--lossless]\n"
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
               "  --help            show this text\n"
               "\n"
               "The command \"show lab counters\" prints, for its own connection,\n"
               "\"bytes received: N, lines received: M, bytes dropped: D\" counting\n"
               "everything received (kept or dropped) before that command line.\n"
               "When a connection closes, and for each open one when twik-lab stops,\n"
               "a line \"R<n>: bytes received N, bytes dropped D, lines received M\"\n"
               "goes to standard error.\n",
               to);
}

bool parse_int(const char *s, int lo, int hi, int &out)
{
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi)
        return false;
    out = static_cast<int>(v);
    return true;
}

// "--name value" or "--name=value"; advances i past what it used.
const char *option_value(int argc, char **argv, int &i, std::string_view name)
{
    const std::string_view arg = argv[i];
    if (arg == name)
        return i + 1 < argc ? argv[++i] : nullptr;
    if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=')
        return argv[i] + name.size() + 1;
    return nullptr;
}

bool is_option(std::string_view arg, std::string_view name)
{
    return arg == name || (arg.size() > name.size() && arg.substr(0, name.size()) == name &&
                           arg[name.size()] == '=');
}

int bad_usage(const char *what)
{
    std::fprintf(stderr, "twik-lab: %s\n", what);
    usage(stderr);
    return EXIT_USAGE;
}

} // namespace

int main(int argc, char **argv)
{
    lab::LabOptions opt;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        }
        if (is_option(arg, "--base-port")) {
            const char *v = option_value(argc, argv, i, "--base-port");
            if (!v || !parse_int(v, 1, 65535, opt.base_port))
                return bad_usage("--base-port needs a port number 1..65535");
        } else if (is_option(arg, "--count")) {
            const char *v = option_value(argc, argv, i, "--count");
            if (!v || !parse_int(v, 1, 100, opt.count))
                return bad_usage("--count needs a number 1..100");
        } else if (is_option(arg, "--log")) {
            const char *v = option_value(argc, argv, i, "--log");
            if (!v || !*v)
                return bad_usage("--log needs a file name");
            opt.log_path = v;
        } else if (is_option(arg, "--console-rate")) {
            const char *v = option_value(argc, argv, i, "--console-rate");
            if (!v || !parse_int(v, 0, 1000000, opt.console_rate))
                return bad_usage("--console-rate needs a number of bytes a second 0..1000000");
        } else if (is_option(arg, "--line-time")) {
            const char *v = option_value(argc, argv, i, "--line-time");
            if (!v || !parse_int(v, 0, 10000, opt.line_time_ms))
                return bad_usage("--line-time needs a number of milliseconds 0..10000");
        } else if (arg == "--lossless") {
            opt.lossless = true;
        } else {
            return bad_usage(("unknown argument: " + std::string(arg)).c_str());
        }
    }
    if (opt.base_port + opt.count - 1 > 65535)
        return bad_usage("the last port would be above 65535");
    return lab::run_lab(opt);
}
