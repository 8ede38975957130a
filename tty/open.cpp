// Sessions to any host and port: the "open" line's words, the command
// column of such a session, and the window title its console sets, which
// names a session that has no name.
#include "tty/open.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

/*** The line ***/

// Letters, digits and the marks of names and addresses ("fe80::1%eth0").
static bool host_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_' || c == ':' || c == '%';
}

// A host the telnet client takes as one, never as an option ("-lroot").
static bool good_host(const char *h)
{
    size_t n = strlen(h);
    if (n == 0 || n > HOST_MAX || h[0] == '-')
        return false;
    for (size_t k = 0; k < n; k++) {
        if (!host_char(h[k]))
            return false;
    }
    return true;
}

// The port written in the len bytes at s: digits only, 1 to 65535, leading
// zeros allowed. -1 otherwise.
static int port_value(const char *s, size_t len)
{
    if (len == 0)
        return -1;
    long v = 0;
    for (size_t k = 0; k < len; k++) {
        if (s[k] < '0' || s[k] > '9')
            return -1;
        if (v <= 65535)
            v = v * 10 + (s[k] - '0');
    }
    return v >= 1 && v <= 65535 ? static_cast<int>(v) : -1;
}

static void refuse(OPEN_LINE *o, OPEN_VERB verb, const char *word, size_t len)
{
    o->verb = verb;
    snprintf(o->bad, sizeof o->bad, "%.*s", static_cast<int>(len), word);
}

// FIRST-LAST, its first dash at offset first_len.
static void parse_range(OPEN_LINE *o, const char *word, size_t first_len, const char *name)
{
    const char *end = word + first_len + 1;
    size_t last_len = strlen(end);
    if (first_len == 0 || last_len == 0 || strchr(end, '-') != nullptr)
        return refuse(o, OPEN_BAD_RANGE, word, strlen(word));
    o->first = port_value(word, first_len);
    if (o->first < 0)
        return refuse(o, OPEN_BAD_PORT, word, first_len);
    o->last = port_value(end, last_len);
    if (o->last < 0)
        return refuse(o, OPEN_BAD_PORT, end, last_len);
    if (o->first > o->last || o->last - o->first >= OPEN_RANGE_MAX)
        return refuse(o, OPEN_BAD_RANGE, word, strlen(word));
    if (name != nullptr)
        return refuse(o, OPEN_RANGE_NAME, name, strlen(name));
    o->verb = OPEN_RANGE;
}

void open_parse(const char *line, OPEN_LINE *o)
{
    o->verb = OPEN_NOT;
    o->host[0] = 0;
    o->first = o->last = 0;
    o->name[0] = 0;
    o->bad[0] = 0;
    const char *w = getkv(line);
    if (w == nullptr || strcmp(w, "open") != 0)
        return;
    const char *host = getkv(nullptr);
    const char *port = host != nullptr ? getkv(nullptr) : nullptr;
    if (port == nullptr) {
        o->verb = OPEN_USAGE;
        return;
    }
    const char *name = getkv(nullptr);
    if (!good_host(host))
        return refuse(o, OPEN_BAD_HOST, host, strlen(host));
    snprintf(o->host, sizeof o->host, "%s", host);
    const char *dash = strchr(port, '-');
    if (dash != nullptr)
        return parse_range(o, port, static_cast<size_t>(dash - port), name);
    o->first = o->last = port_value(port, strlen(port));
    if (o->first < 0)
        return refuse(o, OPEN_BAD_PORT, port, strlen(port));
    if (name != nullptr)
        snprintf(o->name, sizeof o->name, "%s", name); // cut to 127 characters
    o->verb = OPEN_ONE;
}

void open_refusal(const OPEN_LINE *o, char *out, int cap)
{
    size_t size = static_cast<size_t>(cap);
    switch (o->verb) {
    case OPEN_USAGE:
        snprintf(out, size, "usage: open HOST PORT [name], open HOST FIRST-LAST");
        break;
    case OPEN_BAD_HOST:
        snprintf(out, size, "open: not a host name: %s", o->bad);
        break;
    case OPEN_BAD_PORT:
        snprintf(out, size, "open: a port is 1 to 65535: %s", o->bad);
        break;
    case OPEN_BAD_RANGE:
        snprintf(out, size, "open: a range is FIRST-LAST with FIRST <= LAST, at most ten ports");
        break;
    case OPEN_RANGE_NAME:
        snprintf(out, size, "open: a range takes no name");
        break;
    default:
        snprintf(out, size, "%s", "");
        break;
    }
}

/*** The command column ***/

static bool local_host(const char *h)
{
    return strcasecmp(h, "localhost") == 0 || strcmp(h, "127.0.0.1") == 0 || strcmp(h, "::1") == 0;
}

void open_column(char *out, const char *host, int port)
{
    char p[8];
    snprintf(p, sizeof p, "%d", port);
    if (local_host(host)) {
        snprintf(out, KEY_FIELD, "%s", p);
        return;
    }
    bool v6 = strchr(host, ':') != nullptr;
    // The port always shows: the host gives way.
    int room = KEY_FIELD - 1 - static_cast<int>(strlen(p)) - 1 - (v6 ? 2 : 0);
    snprintf(out, KEY_FIELD, v6 ? "[%.*s]:%s" : "%.*s:%s", room, host, p);
}

void port_run(char *out, int cap, int first, int last)
{
    if (first == last)
        snprintf(out, static_cast<size_t>(cap), "%d", first);
    else
        snprintf(out, static_cast<size_t>(cap), "%d-%d", first, last);
}

/*** The window title ***/

// Where the title scanner stands.
constexpr unsigned char T_GROUND = 0;   // text, or a sequence that is no string
constexpr unsigned char T_ESC = 1;      // after ESC
constexpr unsigned char T_NUMBER = 2;   // after ESC ]: the OSC number
constexpr unsigned char T_TEXT = 3;     // a title's text
constexpr unsigned char T_TEXT_ESC = 4; // ESC in a title: ST, or a cut
constexpr unsigned char T_SKIP = 5;     // another string, up to BEL or ST
constexpr unsigned char T_SKIP_ESC = 6; // ESC in such a string

constexpr char BEL = 0x07;
constexpr char ESC = 0x1b;

void title_reset(TITLE *t)
{
    t->state = T_GROUND;
    t->number = 0;
    t->len = 0;
    t->text[0] = 0;
}

static bool cancels(char c)
{
    return c == 0x18 || c == 0x1a; // CAN, SUB
}

// The byte after ESC.
static unsigned char after_esc(TITLE *t, char c)
{
    switch (c) {
    case ']':
        t->number = -1;
        t->len = 0;
        return T_NUMBER;
    case 'P':
    case 'X':
    case '^':
    case '_':
        return T_SKIP;
    case ESC:
        return T_ESC;
    default:
        return T_GROUND;
    }
}

// The title's printable ASCII, without the spaces around it. False when
// nothing is left.
static bool title_name(const TITLE *t, char *name)
{
    int n = 0;
    for (int k = 0; k < t->len; k++) {
        char c = t->text[k];
        if (c >= 0x20 && c <= 0x7e && (n > 0 || c != ' '))
            name[n++] = c;
    }
    while (n > 0 && name[n - 1] == ' ')
        n--;
    name[n] = 0;
    return n > 0;
}

static unsigned char in_number(TITLE *t, char c)
{
    if (c >= '0' && c <= '9') {
        if (t->number < 0)
            t->number = 0;
        if (t->number < 1000)
            t->number = t->number * 10 + (c - '0');
        return T_NUMBER;
    }
    if (c == ';')
        return t->number == 0 || t->number == 2 ? T_TEXT : T_SKIP;
    if (c == BEL)
        return T_GROUND; // no text at all
    if (c == ESC)
        return T_SKIP_ESC;
    return T_SKIP;
}

// Takes one byte; true when it ends a title (whatever its text).
static bool title_byte(TITLE *t, char c)
{
    if (t->state != T_GROUND && cancels(c)) {
        t->state = T_GROUND;
        return false;
    }
    switch (t->state) {
    case T_ESC:
        t->state = after_esc(t, c);
        return false;
    case T_NUMBER:
        t->state = in_number(t, c);
        return false;
    case T_TEXT:
        if (c == BEL) {
            t->state = T_GROUND;
            return true;
        }
        if (c == ESC)
            t->state = T_TEXT_ESC;
        else if (t->len < LABEL_BUF - 1)
            t->text[t->len++] = c;
        return false;
    case T_TEXT_ESC:
        if (c == '\\') {
            t->state = T_GROUND;
            return true;
        }
        t->state = after_esc(t, c); // cut: the ESC began another sequence
        return false;
    case T_SKIP:
        if (c == BEL)
            t->state = T_GROUND;
        else if (c == ESC)
            t->state = T_SKIP_ESC;
        return false;
    case T_SKIP_ESC:
        t->state = c == '\\' ? T_GROUND : after_esc(t, c);
        return false;
    default:
        if (c == ESC)
            t->state = T_ESC;
        return false;
    }
}

bool title_feed(TITLE *t, const char *buf, int n, char *name)
{
    for (int k = 0; k < n; k++) {
        if (title_byte(t, buf[k]) && title_name(t, name))
            return true;
    }
    return false;
}
