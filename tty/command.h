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

// A new line, then the prompt.
void print_prompt();
