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

void title_reset(TITLE *t)
{
    esc_reset(&t->scan);
    t->in_osc = false;
    t->osc_esc = false;
    t->number = -1;
    t->number_done = false;
    t->len = 0;
    t->text[0] = 0;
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

// A byte of an OSC string: its number up to ';', then its text.
static void osc_byte(TITLE *t, char c)
{
    if (t->number_done) {
        if ((t->number == 0 || t->number == 2) && t->len < LABEL_BUF - 1)
            t->text[t->len++] = c;
        return;
    }
    if (c >= '0' && c <= '9') {
        if (t->number < 0)
            t->number = 0;
        if (t->number < 1000)
            t->number = t->number * 10 + (c - '0');
    } else {
        t->number_done = true; // ';' ends the number; anything else makes no title
        if (c != ';')
            t->number = -1;
    }
}

// True when the OSC that just ended was a title.
static bool is_title(const TITLE *t)
{
    return t->number_done && (t->number == 0 || t->number == 2);
}

// Takes one byte; true when it ends a title (whatever its text).
static bool title_byte(TITLE *t, char c)
{
    bool was_osc = t->in_osc;
    bool was_esc = t->osc_esc;
    t->in_osc = t->osc_esc = false;
    int r = esc_feed(&t->scan, static_cast<unsigned char>(c));
    if (was_osc) {
        if (r == ESC_PART && t->scan.state == ESC_STRING) {
            t->in_osc = true;
            osc_byte(t, c);
            return false;
        }
        if (r == ESC_DONE) // BEL
            return is_title(t);
        t->osc_esc = r == ESC_PART && t->scan.state == ESC_ESC;
        return false; // CAN or SUB: cut, nothing more
    }
    if (was_esc && r == ESC_DONE && t->scan.kind == 0 && t->scan.final == '\\')
        return is_title(t); // ST
    if (r == ESC_PART && t->scan.state == ESC_STRING && t->scan.kind == ']') {
        t->in_osc = true; // a new OSC, also right after one cut by ESC
        t->number = -1;
        t->number_done = false;
        t->len = 0;
    }
    return false;
}

bool title_feed(TITLE *t, const char *buf, int n, char *name)
{
    for (int k = 0; k < n; k++) {
        if (title_byte(t, buf[k]) && title_name(t, name))
            return true;
    }
    return false;
}
