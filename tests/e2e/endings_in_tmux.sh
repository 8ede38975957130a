#!/usr/bin/env bash
# Endings and switches as a person sees them, in an 80x24 tmux pane: a
# router line half typed is on the cursor line again after switching away
# and back; a session that ends while shown leaves the line that says so and
# the prompt, the cursor after it; one that ends behind the prompt leaves
# the same, with the half-typed command line drawn again after the prompt.
# Usage: endings_in_tmux.sh TWIK
set -u
twik=$1
. "$(dirname "$0")/tmux_pane.sh" endings

# The line above the cursor's reads $1.
above_is() { [ "$(row $(($(cursor_y) - 1)))" = "$1" ]; }
# The cursor line reads $1 (the pane drops trailing blanks) with the cursor at column $2.
at() { [ "$(cursor_line)" = "$1" ] && [ "$(cursor_x)" = "$2" ]; }
expect_at() { wait_until at "$1" "$2" || fail "$3: the cursor line should read '$1', cursor at column $2"; }

# A router console: it greets with its prompt (R1> on port 2001), echoes what
# is typed, and ends once DIR/go.PORT exists.
mkdir "$tmp/bin"
cat >"$tmp/bin/telnet" <<STANDIN
#!/bin/sh
stty raw
printf 'fake telnet %s %s\r\nR%s>' "\$1" "\$2" "\$((\$2 - 2000))"
while [ ! -e "$tmp/go.\$2" ]; do sleep 0.05; done
exit 0
STANDIN
chmod +x "$tmp/bin/telnet"

t -f /dev/null new-session -d -s main -x 80 -y 24 \
    "PATH='$tmp/bin':\$PATH '$twik'; echo \"twik ended: \$?\"; sleep 600"
wait_until on_screen "TWIK>" || fail "no prompt"

t send-keys -t main "r1 core" Enter
expect_at "R1>" 3 "r1 core"
t send-keys -t main -l "s"
expect_at "R1>s" 4 "s typed into the router"
t send-keys -t main -l "h"
expect_at "R1>sh" 5 "h typed into the router"
t send-keys -t main C-x
expect_at "TWIK>" 6 "Ctrl+X"
t send-keys -t main "r2" Enter
expect_at "R2>" 3 "r2"
t send-keys -t main C-x
expect_at "TWIK>" 6 "Ctrl+X from r2"
t send-keys -t main "0" Enter
expect_at "R1>sh" 5 "back to session 0: its half-typed line"

# Session 0 ends while shown.
touch "$tmp/go.2001"
expect_at "TWIK>" 6 "after session 0 ended"
above_is "session 0 (r1 core) ended" ||
    fail "the line above the prompt should say that session 0 ended"

# Session 1 ends behind the prompt while "sho" is half typed.
t send-keys -t main "1" Enter
expect_at "R2>" 3 "switch to session 1"
t send-keys -t main C-x
expect_at "TWIK>" 6 "Ctrl+X from session 1"
t send-keys -t main -l "sho"
expect_at "TWIK> sho" 9 "sho typed at the prompt"
touch "$tmp/go.2002"
wait_until above_is "session 1 (r2) ended" ||
    fail "the line above the prompt should say that session 1 ended"
expect_at "TWIK> sho" 9 "the half-typed line after session 1 ended"
t send-keys -t main -l "w"
t send-keys -t main Enter
wait_until on_screen "sid      command      name" || fail "the redrawn line did not run as show"
echo "ok: endings and switches show where the session stands"
