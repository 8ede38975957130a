#!/usr/bin/env bash
# The command line at the prompt in a real terminal: an 80x24 tmux pane runs
# twik, and tmux sends the keys as it encodes them (arrows, Home, End,
# Delete). After each edit the pane's cursor line reads exactly the line
# twik holds, with the cursor where twik's is, and Enter runs that line:
# what the user sees is what runs. Up and Down recall lines that ran,
# shorter ones leave nothing of the longer behind. Usage: prompt_in_tmux.sh TWIK
set -u
twik=$1
. "$(dirname "$0")/tmux_pane.sh" prompt

# The cursor line reads "TWIK> $1" with the cursor at column $2.
line_is() { [ "$(cursor_line)" = "TWIK> $1" ] && [ "$(cursor_x)" = "$2" ]; }
expect_line() {
    wait_until line_is "$1" "$2" ||
        fail "$3: the line should read 'TWIK> $1' with the cursor at column $2"
}
heading="sid      command      name"
version="dedicated to Zorane"
# Waits until the show list has appeared n times.
expect_lists() { wait_until count_is "$heading" "$1" || fail "$2: show did not run"; }

t -f /dev/null new-session -d -s main -x 80 -y 24 "'$twik'; echo \"twik ended: \$?\"; sleep 600"
wait_until on_screen "TWIK>" || fail "no prompt"
# The banner names the version too: the count starts from what it shows.
versions=$(count "$version")

t send-keys -t main "show" Enter
expect_lists 1 "the first show"

# A typo fixed with Left and Delete: "shxw", Left, Left, Delete, "o".
t send-keys -t main -l "shxw"
expect_line "shxw" 10 "typing"
t send-keys -t main Left Left
expect_line "shxw" 8 "Left, Left"
t send-keys -t main DC
expect_line "shw" 8 "Delete"
t send-keys -t main -l "o"
expect_line "show" 9 "inserting o"
t send-keys -t main Enter
expect_lists 2 "the fixed line"

# Home and End, then Backspace: "hox" becomes "show".
t send-keys -t main -l "hox"
t send-keys -t main Home
expect_line "hox" 6 "Home"
t send-keys -t main -l "s"
expect_line "shox" 7 "inserting at the start"
t send-keys -t main End BSpace
expect_line "sho" 9 "End, Backspace"
t send-keys -t main -l "w"
t send-keys -t main Enter
expect_lists 3 "the line edited with Home and End"

# History: "Zor" runs; Up shows it, Up again "show" (longer), Down "Zor"
# again (shorter: nothing of "show" is left on the screen).
t send-keys -t main "Zor" Enter
wait_until count_is "$version" $((versions + 1)) || fail "Zor did not run"
t send-keys -t main Up
expect_line "Zor" 9 "Up"
t send-keys -t main Up
expect_line "show" 10 "Up again"
t send-keys -t main Down
expect_line "Zor" 9 "Down"
t send-keys -t main Up
expect_line "show" 10 "Up once more"
t send-keys -t main Enter
expect_lists 4 "the recalled line"

# A recalled line edited: Up, Left, Left, Ctrl+K leaves "sh", which runs.
t send-keys -t main Up Left Left C-k
expect_line "sh" 8 "Up, Left, Left, Ctrl+K"
t send-keys -t main Enter
expect_lists 5 "the recalled and edited line"
echo "ok: the pane shows the line that runs, with the cursor where twik has it"
