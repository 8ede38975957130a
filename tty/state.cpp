// Shared state: the fixed tables, their compiled-in defaults and the word splitter.
#include "tty/state.h"

#include <cstdio>
#include <cstring>

// Holds the one copy of the tables and console variables the program shares, and splits text into
// words. reset_state zeroes most of them before set_defaults fills in the non-zero values, so that
// order matters. The splitter remembers its place between calls, so only one split can be under
// way at a time.
SCMD cmd[CMD_CAPACITY];
int cmd_p;
SCKEY ckey;
char swkey[2];
char lf_key[3];
char prompt[TEXT_BUF];

const char ver[] = "0.03s";
const char rdate[] = "May 21, 2007";
const char dedicated[] = "dedicated to Zorane";

int fd[SLOT_COUNT];
pid_t pid[SLOT_COUNT];
RCMD rcmd[SLOT_COUNT];
char cmd_last_line[SLOT_COUNT][TEXT_BUF + 1];

int curfd;
int bReady;
char iKey[TEXT_BUF];
int iKey_p;
char chr;
struct termios stored_settings;
volatile sig_atomic_t got_stop;

void set_defaults()
{
    cmd_p = CMD_CAPACITY;
    memset(cmd, 0, sizeof cmd);
    memset(&ckey, 0, sizeof ckey);
    for (int i = 0; i < SLOT_COUNT; i++) {
        // Overwritten without closing or killing anything, so no session may be running here.
        fd[i] = -1;
        pid[i] = 0;
        cmd[i].type = 1;
        snprintf(cmd[i].key, sizeof cmd[i].key, "r%d", i);
        // Entry 3 becomes the word "r3", running "telnet localhost 2003".
        snprintf(cmd[i].cmd, sizeof cmd[i].cmd, "telnet localhost %d", 2000 + i);
    }
    ckey.key[0] = 0x1A; // Ctrl+Z
    snprintf(ckey.cmd, sizeof ckey.cmd, "end");
    swkey[0] = 0x18; // Ctrl+X
    swkey[1] = 0;
    memset(lf_key, 0, sizeof lf_key);
    snprintf(lf_key, sizeof lf_key, "\r\n");
    snprintf(prompt, sizeof prompt, "TWIK> ");
}

// got_stop is left alone: a stop signal that already came still counts.
void reset_state()
{
    memset(rcmd, 0, sizeof rcmd);
    memset(cmd_last_line, 0, sizeof cmd_last_line);
    memset(iKey, 0, sizeof iKey);
    memset(&stored_settings, 0, sizeof stored_settings);
    memset(prompt, 0, sizeof prompt);
    curfd = 0;
    bReady = 1;
    iKey_p = 0;
    chr = 0;
    set_defaults();
}

bool slot_is_free(int i)
{
    return fd[i] == -1 && pid[i] == 0;
}

static char kv_buf[TEXT_BUF];
static char *kv_next; // where the next word search starts; nullptr when done

static bool is_separator(char c)
{
    return c == ' ' || c == '\t';
}

char *getkv(const char *str)
{
    if (str != nullptr) {
        // Wiped before the copy, so str must not be a word from an earlier split.
        memset(kv_buf, 0, sizeof kv_buf);
        // The last byte stays 0: a longer text is split as its first 1023 characters.
        strncpy(kv_buf, str, sizeof kv_buf - 1);
        kv_next = kv_buf;
    }
    if (kv_next == nullptr)
        return nullptr;
    char *p = kv_next;
    while (is_separator(*p))
        p++;
    if (*p == 0) {
        kv_next = nullptr;
        return nullptr;
    }
    char *word = p;
    while (*p != 0 && !is_separator(*p))
        p++;
    if (*p == 0) {
        // Stays on the final 0, so the next call finds no word.
        kv_next = p;
    } else {
        *p = 0;
        // With "r3  box", the next search starts at the second space and finds "box".
        kv_next = p + 1;
    }
    return word;
}
