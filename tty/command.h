// The built-in commands of the prompt: help, the list of sessions, the
// version, killing a session and switching to one by its number.
#pragma once

// Built-in commands: 1 when cmdstr was one of them.
int mycmd(const char *cmdstr);

// A session number typed by the user: 0..9, or one of these.
constexpr int NUM_NOT_DIGITS = -1;
constexpr int NUM_OUT_OF_RANGE = -2;
int parse_session_number(const char *s);
// True when line is a beginning of keyword (the empty line included).
bool keyword_match(const char *line, const char *keyword);

// "all", alone or with session numbers: the sessions keys are to go to
// (bit i: slot i; alone, every running session). With ALL_NO_SESSION, bad is
// the number that names no session (NUM_OUT_OF_RANGE past 9).
constexpr int ALL_NOT = 0; // the first word is not exactly "all"
constexpr int ALL_OK = 1;
constexpr int ALL_NOT_A_NUMBER = 2; // a word after it is not a number
constexpr int ALL_NO_SESSION = 3;   // a number names no running session
constexpr int ALL_NONE_RUNNING = 4; // alone, and no session runs
int parse_all(const char *cmdstr, unsigned *slots, int *bad);

// The notices of what happened since the last prompt (such as a session that
// stopped receiving typed keys), a new line, then the prompt.
void print_prompt();
// The same notices, then the start of a new row, where the caller draws the
// prompt itself.
void print_notices_row();
