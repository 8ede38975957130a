// Shared state of the console: the fixed tables every other piece works on,
// their compiled-in defaults, and the word splitter.
#pragma once

#include <csignal>
#include <sys/types.h>
#include <termios.h>

constexpr int SLOT_COUNT = 10;   // sessions, numbered 0..9 ("sid")
constexpr int CMD_CAPACITY = 10; // entries of the command table
constexpr int TEXT_BUF = 1024;   // command texts, command line, prompt, output chunk
constexpr int KEY_FIELD = 32;    // a command word
constexpr int LABEL_BUF = 128;   // the user's label of a session

// One entry of the command table: the word the user types and what it runs.
struct SCMD {
    int type;            // 1 = may be started; anything else is skipped
    char key[KEY_FIELD]; // command word, such as "r3"
    char cmd[TEXT_BUF];  // words separated by spaces or tabs; the first is the program
};

// The function key and the text it types into the current session.
struct SCKEY {
    char key[8]; // only key[0] is used, as the key code
    char cmd[TEXT_BUF];
};

// The labels of a running session.
struct RCMD {
    char cmd[KEY_FIELD];  // key of the entry that started it; empty = slot not in use
    char name[LABEL_BUF]; // the user's label, at most 127 characters
};

// Command table and keys.
extern SCMD cmd[CMD_CAPACITY];
extern int cmd_p;
extern SCKEY ckey;
extern char swkey[2];
extern char lf_key[3];
extern char prompt[TEXT_BUF];

extern const char ver[];
extern const char rdate[];
extern const char dedicated[];

// Session table, one element per slot. A slot is free when fd is -1 and pid is 0.
extern int fd[SLOT_COUNT];
extern pid_t pid[SLOT_COUNT];
extern RCMD rcmd[SLOT_COUNT];
extern char cmd_last_line[SLOT_COUNT][TEXT_BUF + 1];

// Console state.
extern int curfd;  // the current slot; the slot it names may be free
extern int bReady; // 1 = command mode, 0 = session mode
extern char iKey[TEXT_BUF];
extern int iKey_p;
extern char chr;
extern struct termios stored_settings;
// Set by SIGINT, SIGTERM and SIGHUP: the program is ending, and nothing may
// keep it waiting (such as a write to a terminal whose output is stopped).
extern volatile sig_atomic_t got_stop;

// Fills the command table, the keys and the prompt with their defaults and
// marks every slot free.
void set_defaults();

// Zero-fills every table and then applies the defaults: the state of a fresh start.
void reset_state();

// Splits a copy of str at runs of spaces and tabs. With a text, starts a new
// split and returns its first word; with nullptr, returns the next word of the
// last split. nullptr when no word is left. The caller's text is never changed;
// the words live in one buffer that the next split overwrites.
char *getkv(const char *str);

// True when slot i holds no session.
bool slot_is_free(int i);
