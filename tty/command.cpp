// The built-in commands of the prompt: help, the list of sessions, the
// version, killing a session and switching to one by its number.
#include "tty/command.h"

#include "tty/screen.h"
#include "tty/session.h"
#include "tty/state.h"
#include "tty/view.h"

#include <cstdio>
#include <cstring>

static const char help_text[] = "\n\nr[0-9] [name]  connect 2000 - 2009 port, and name session\n"
                                "show           list current session.\n"
                                "kill d         kill 'd' session, 'd' is session number\n"
                                "Ctrl+x         switch to the main console\n"
                                "Ctrl+p         quit Tarnwick\n"
                                "d              switch to 'd' session, 'd' is session number\n"
                                "?              print help.\n"
                                "help           print help.\n";

void print_prompt()
{
    screen_printf("\n\r%s", prompt);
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

static int kill_session(const char *q)
{
    screen_text("\n", 1);
    int i = q != nullptr ? parse_session_number(q) : NUM_NOT_DIGITS;
    if (i < 0 || pid[i] <= 0)
        return 1;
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
    view_switch(prg_num);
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
    if (is_kill_line(cmdstr))
        return kill_session(getkv(nullptr));
    int n = parse_session_number(cmdstr);
    if (n != NUM_NOT_DIGITS)
        return switch_session(n);
    return 0;
}
