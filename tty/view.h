// The view: what the terminal shows of the sessions. It holds the current
// session on the screen: its output, the terminal modes it has on the screen
// (put back when leaving it, at the prompt, and turned on again on return),
// the replay of what was kept of it while others were shown, with the notice
// of what was not kept, and its last line shown again. It writes through the
// screen, and reads the sessions' records; it never reads a terminal.
#pragma once

#include "tty/state.h"

// Index in a chunk where its last line starts (the line feed is part of it).
int last_line_start(const char *chunk, int len);
// Stores the last line of a chunk of at most TEXT_BUF bytes as text in dst.
void store_last_line(char *dst, const char *chunk, int len);

// The text of a stored last line (at most TEXT_BUF bytes) into out (room for
// TEXT_BUF + 1): its escape sequences and control bytes other than line ends
// and tabs dropped, from the first character boundary. Its length.
int last_line_text(const char *line, char *out);

// Before the modes of a session's output are fed: when twik's own bytes
// cancelled a sequence the output last shown left open, that session's
// tracker drops the sequence too.
void view_note_cancels();

// At the prompt, before twik writes its own bytes: modes the current session
// has on the screen that were waiting for the end of a sequence (the prompt
// puts modes back only between sequences) go back now, the sequence
// cancelled first.
void view_before_own();

// Output of the current session (slot), as its terminal made it, after its
// modes were fed with it; the chunk's last line is kept for the slot.
void view_output(int slot, const char *buf, int n);

// True while the current session has the terminal sending keys encoded
// (kitty keyboard protocol, modifyOtherKeys).
bool view_keys_encoded();
// Leaving the current session's screen: puts back the default of every
// terminal mode the session has on the terminal. Writes nothing when it has
// none on. The console calls it before it writes anything of its own there.
void view_leave();
// Makes slot the current session (a new one, or one chosen by its number)
// after leaving the screen of the one before. A session shown again says how
// much of its output was not kept, if any, turns its terminal modes on again
// and starts the replay of what was kept while it was not the current one;
// with again (chosen by its number), a session that is current already, or
// has nothing kept, shows its last line again, on its own screen: after its
// modes, or ahead of a replay that is still going out.
void view_switch(int slot, bool again);
// A session just started: the screen is its from here.
void view_start(int slot);
// The prompt and the command line are on the screen, the cursor rows_up rows
// below the prompt's first row (the console says so after every prompt and
// echo). The first session output shown at the prompt after it clears their
// rows first: the prompt is then buried until the console draws it again.
void view_prompt_drawn(int rows_up);
// True while session output shown at the prompt covers where it was.
bool view_prompt_buried();
// The output shown over it ended with a line end, outside an escape
// sequence: the prompt may come again at once, on the row the output left.
bool view_buried_at_line_start();
// When output was last shown over it (monotonic ms).
long view_buried_output_ms();

// The slot whose kept output is going out, or -1. Looked at on every drain:
// a number of the view's own rather than a look into the hold.
extern int replay_slot;
// True while slot's kept output is still going out; its live output waits.
inline bool view_replaying(int slot)
{
    return slot == replay_slot && slot == curfd;
}
// Moves as much of the current session's kept output to the screen as it
// takes now (with ending, as much as the session's last output may use).
// True when all of it has gone.
bool view_replay(bool ending = false);
