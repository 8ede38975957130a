// The built-in commands of the prompt: help, the list of sessions, the
// version, killing a session, switching to one by its number, typing into
// every session at once, and records of sessions' output.
#include "tty/command.h"

#include "tty/open.h"
#include "tty/pump.h"
#include "tty/record.h"
#include "tty/screen.h"
#include "tty/session.h"
#include "tty/state.h"
#include "tty/view.h"

#include <cstdio>
#include <cstring>
#include <ctime>

static const char help_text[] =
    "\n\nr[0-9] [name]  connect 2000 - 2009 port, and name session\n"
    "show           list current session.\n"
    "kill d         kill 'd' session, 'd' is session number\n"
    "Ctrl+x         switch to the main console\n"
    "Ctrl+p         quit Tarnwick\n"
    "d              switch to 'd' session, 'd' is session number\n"
    "?              print help.\n"
    "help           print help.\n"
    "all            type into every session; all d d: into those\n"
    "log d [file]   record session 'd' to a file; log d off, log: list\n"
    "open HOST PORT [name]  telnet to HOST PORT; open HOST FIRST-LAST: each port\n";

// The sessions of a set (bit i: slot i) as a list of numbers: "0 2 5".
static void slot_list(char *out, size_t size, unsigned slots)
{
    int n = 0;
    out[0] = 0;
    for (int i = 0; i < SLOT_COUNT; i++) {
        if (((slots >> i) & 1U) && n + 3 < static_cast<int>(size))
            n += snprintf(out + n, size - static_cast<size_t>(n), n > 0 ? " %d" : "%d", i);
    }
}

// Lines separated by '\n' (n bytes), each printed on a line of its own.
static void print_lines(const char *lines, int n)
{
    for (int start = 0; start < n;) {
        const char *end = static_cast<const char *>(memchr(lines + start, '\n', n - start));
        int len = end != nullptr ? static_cast<int>(end - (lines + start)) : n - start;
        screen_printf("\n\r%.*s", len, lines + start);
        start += len + 1;
    }
}

// The records that ended on their own, each on a line of its own.
static void print_record_notices()
{
    char notices[RECORD_NOTICE_BUF];
    print_lines(notices, record_take_notices(notices, sizeof notices));
}

// The sessions that ended since the last prompt, a line each.
static void print_session_endings()
{
    char lines[ENDINGS_BUF];
    print_lines(lines, take_endings(lines, sizeof lines));
}

// What happened since the last prompt that the user must hear of.
static void print_notices()
{
    print_session_endings();
    print_record_notices();
    unsigned stopped = keys_stopped();
    if (stopped != 0) {
        char list[3 * SLOT_COUNT + 1];
        slot_list(list, sizeof list, stopped);
        screen_printf("\n\rall: session%s %s took nothing for %d seconds and stopped receiving",
                      (stopped & (stopped - 1)) != 0 ? "s" : "", list, STUCK_MS / 1000);
    }
}

void print_notices_row()
{
    print_notices();
    screen_printf("\n\r");
}

void print_prompt()
{
    print_notices_row();
    screen_printf("%s", prompt);
    view_prompt_drawn(0);
}

bool keyword_match(const char *line, const char *keyword)
{
    return strncmp(line, keyword, strlen(line)) == 0;
}

int parse_session_number(const char *s)
{
    if (*s == 0)
        return NUM_NOT_DIGITS;
    int value = 0;
    bool too_big = false;
    for (; *s != 0; s++) {
        if (*s < '0' || *s > '9')
            return NUM_NOT_DIGITS;
        if (!too_big)
            value = value * 10 + (*s - '0');
        if (value >= SLOT_COUNT)
            too_big = true;
    }
    return too_big ? NUM_OUT_OF_RANGE : value;
}

static int show_help()
{
    screen_text(help_text, sizeof help_text - 1);
    print_prompt();
    return 1;
}

static int show_sessions()
{
    char list[(LABEL_BUF + KEY_FIELD + 32) * SLOT_COUNT + 64];
    int n = snprintf(list, sizeof list, "\n\nsid      command      name\n");
    for (int i = 0; i < SLOT_COUNT; i++) {
        if (rcmd[i].cmd[0] != 0)
            n += snprintf(list + n, sizeof list - static_cast<size_t>(n),
                          "%3d      %7s      %.*s\n", i, rcmd[i].cmd, LABEL_BUF - 1, rcmd[i].name);
    }
    screen_text(list, n);
    print_prompt();
    return 1;
}

static int show_version()
{
    screen_printf("\n\n%s@%s, %s\n", ver, rdate, dedicated);
    print_prompt();
    return 1;
}

// "kill N": a refusal says why, in a line of its own; a kill that works
// says so, and the session's end adds nothing to it.
static int kill_session(const char *q)
{
    int i = q != nullptr ? parse_session_number(q) : NUM_NOT_DIGITS;
    if (i < 0 || pid[i] <= 0) {
        if (i < 0)
            screen_printf("\n\rkill: a session number is 0 to 9");
        else
            screen_printf("\n\rkill: no session %d", i);
        print_prompt();
        return 1;
    }
    screen_text("\n", 1);
    ending_said(i);
    kill_session_group(pid[i]);
    screen_printf("session %d was killed", i);
    print_prompt();
    return 1;
}

static int switch_session(int prg_num)
{
    if (prg_num < 0 || fd[prg_num] <= 0 || pid[prg_num] <= 0)
        return 0;
    view_leave();
    bReady = 0;
    screen_text("\n", 1);
    view_switch(prg_num, true);
    return 1;
}

/*** all ***/

static bool running(int i)
{
    return i >= 0 && i < SLOT_COUNT && fd[i] >= 0 && pid[i] > 0;
}

int parse_all(const char *cmdstr, unsigned *slots, int *bad)
{
    const char *w = getkv(cmdstr);
    if (w == nullptr || strcmp(w, "all") != 0)
        return ALL_NOT;
    *slots = 0;
    *bad = 0;
    bool named = false;
    for (w = getkv(nullptr); w != nullptr; w = getkv(nullptr)) {
        int n = parse_session_number(w);
        if (n == NUM_NOT_DIGITS)
            return ALL_NOT_A_NUMBER;
        if (!running(n)) {
            *bad = n;
            return ALL_NO_SESSION;
        }
        *slots |= 1U << n;
        named = true;
    }
    if (!named) {
        for (int i = 0; i < SLOT_COUNT; i++) {
            if (running(i))
                *slots |= 1U << i;
        }
    }
    return *slots != 0 ? ALL_OK : ALL_NONE_RUNNING;
}

// The session shown while keys go to a set: the current one if it is in the
// set, otherwise the lowest one that is.
static int shown_of(unsigned slots)
{
    if (curfd >= 0 && curfd < SLOT_COUNT && ((slots >> curfd) & 1U))
        return curfd;
    for (int i = 0; i < SLOT_COUNT; i++) {
        if ((slots >> i) & 1U)
            return i;
    }
    return curfd;
}

static int type_into_all(const char *cmdstr)
{
    unsigned slots = 0;
    int bad = 0;
    switch (parse_all(cmdstr, &slots, &bad)) {
    case ALL_NOT:
        return 0;
    case ALL_NOT_A_NUMBER:
        screen_printf("\n\rall: a session number is 0 to 9");
        print_prompt();
        return 1;
    case ALL_NO_SESSION:
        if (bad >= 0)
            screen_printf("\n\rall: no session %d", bad);
        else
            screen_printf("\n\rall: a session number is 0 to 9");
        print_prompt();
        return 1;
    case ALL_NONE_RUNNING:
        screen_printf("\n\rall: no session is running");
        print_prompt();
        return 1;
    default:
        break;
    }
    char list[3 * SLOT_COUNT + 1];
    slot_list(list, sizeof list, slots);
    view_leave();
    bReady = 0;
    keys_to_all(slots);
    screen_printf("\nall: keys go to session%s %s; Ctrl+x ends it\n",
                  (slots & (slots - 1)) != 0 ? "s" : "", list);
    view_switch(shown_of(slots), false);
    return 1;
}

/*** log ***/

// One answer line, then the prompt.
static int answer(const char *text)
{
    screen_printf("\n\r%s", text);
    print_prompt();
    return 1;
}

static int log_command(const char *cmdstr)
{
    LOG_LINE l = record_parse(cmdstr);
    char text[RECORD_TEXT_BUF];
    switch (l.verb) {
    case LOG_NOT:
        return 0;
    case LOG_LIST: {
        char list[RECORD_LIST_BUF];
        screen_text(list, record_list(list, sizeof list));
        print_prompt();
        return 1;
    }
    case LOG_STOP:
        record_stop(l.slot, text, sizeof text);
        return answer(text);
    case LOG_START:
    case LOG_START_FILE:
        break;
    default:
        return answer(record_parse_error(l.verb));
    }
    if (!running(l.slot)) {
        snprintf(text, sizeof text, "log: no session %d", l.slot);
        return answer(text);
    }
    if (l.verb == LOG_START)
        record_start_default(l.slot, rcmd[l.slot].cmd, rcmd[l.slot].name, time(nullptr), text,
                             sizeof text);
    else
        record_start_file(l.slot, l.file, l.file_len, text, sizeof text);
    return answer(text);
}

/*** open ***/

// Opens ports first..last of host, each in the next free slot; the first
// becomes the current session. The number of sessions started; *failed
// when a pseudo-terminal or child could not be made.
static int open_ports(const OPEN_LINE *o, bool *failed)
{
    int opened = 0;
    *failed = false;
    for (int port = o->first; port <= o->last; port++) {
        int j = run_open(o->host, port, o->name, opened == 0);
        if (j < 0) {
            *failed = j == START_SYSTEM_ERROR;
            break;
        }
        opened++;
    }
    return opened;
}

static int open_command(const char *cmdstr)
{
    OPEN_LINE o;
    open_parse(cmdstr, &o);
    if (o.verb == OPEN_NOT)
        return 0;
    char text[TEXT_BUF + 64];
    if (o.verb != OPEN_ONE && o.verb != OPEN_RANGE) {
        open_refusal(&o, text, sizeof text);
        return answer(text);
    }
    bool failed = false;
    int opened = open_ports(&o, &failed);
    if (opened == 0)
        return answer(failed ? "Run command error. System error."
                             : "open: all ten sessions are in use");
    if (o.first + opened <= o.last) {
        char done[16], rest[16];
        port_run(done, sizeof done, o.first, o.first + opened - 1);
        port_run(rest, sizeof rest, o.first + opened, o.last);
        if (failed)
            screen_printf("\n\ropen: opened ports %s; Run command error. System error.\r", done);
        else
            screen_printf("\n\ropen: opened ports %s; no free session for %s\r", done, rest);
    }
    bReady = 0;
    screen_echo("\n", 1);
    return 1;
}

// "kill" and its beginnings, when the line has a second part.
static bool is_kill_line(const char *cmdstr)
{
    if (strchr(cmdstr, ' ') == nullptr)
        return false;
    const char *w = getkv(cmdstr);
    return w != nullptr && keyword_match(w, "kill");
}

int mycmd(const char *cmdstr)
{
    if (keyword_match(cmdstr, "?") || keyword_match(cmdstr, "help"))
        return show_help();
    if (keyword_match(cmdstr, "show"))
        return show_sessions();
    if (keyword_match(cmdstr, "Zorane"))
        return show_version();
    if (type_into_all(cmdstr))
        return 1;
    if (log_command(cmdstr))
        return 1;
    if (open_command(cmdstr))
        return 1;
    if (is_kill_line(cmdstr))
        return kill_session(getkv(nullptr));
    int n = parse_session_number(cmdstr);
    if (n != NUM_NOT_DIGITS)
        return switch_session(n);
    return 0;
}
