// The console: start-up, terminal modes, signals, the main loop and the keys.
#pragma once

#include "tty/command.h"

// The whole program: start-up, the loop, shutdown. Returns the exit status (1).
int console_main();

// Start-up checks, signal handlers, raw mode and the table defaults.
void init();
// Saves the user's terminal settings and switches the keyboard to raw mode.
void set_terminal();
// Puts the user's terminal settings (and descriptor flags) back.
void reset_terminal();
// Installs the signal handlers; they only note the signal for the main loop.
void do_signal();
// Ends the program after a stop signal: clean-up, then exit status 1.
[[noreturn]] void stopme();
// Shutdown clean-up: terminal restored, every child killed, a line break.
void clear();

// The main loop; returns after Ctrl+P has been processed.
void main_loop();

// Key handlers: 1 when the byte in chr was theirs, 0 otherwise.
int enter_key();
int switch_key();
int backspace_key();
int expand_function_key();
// A key typed at the prompt, for the command line's editor.
void prompt_key();
// The prompt again on a new row, after the notices of what happened since
// the last one, with the line being typed and the cursor where it was.
void redraw_prompt_line();
// Strips leading and trailing spaces from the command line.
void trim_key();
