#!/usr/bin/env bash
# The command line wider than the terminal, in a real terminal: a 40-column
# tmux pane runs twik. Lines of two and three rows are edited with Ctrl+A,
# insertion, Backspace at the right edge, Ctrl+U, Up and Down; wide
# characters take two columns; the pane is made wider and narrower. After each edit the pane's rows from the
# prompt on read exactly the line twik holds, nothing of an older line is
# left below it, and the cursor is where twik has it.
# Usage: wrapped_in_tmux.sh TWIK
set -u
twik=$1
. "$(dirname "$0")/tmux_pane.sh" wrapped

# The pane's row of the last prompt at or above the cursor.
prompt_y() {
    screen | head -n "$(($(cursor_y) + 1))" | grep -n '^TWIK>' | tail -n 1 | cut -d: -f1 |
        awk '{ print $1 - 1 }'
}
# A failure shows the rows' ends.
show_screen() { screen | cat -A; }

# rows_are ROW COL TEXT...: from the prompt's row the pane shows the rows
# TEXT (trailing blanks dropped) and only blank rows after them, and the
# cursor stands ROW rows below the prompt's, at column COL.
rows_are() {
    local row=$1 col=$2
    shift 2
    local top
    top=$(prompt_y)
    [ -n "$top" ] || return 1
    [ "$(($(cursor_y) - top))" = "$row" ] && [ "$(cursor_x)" = "$col" ] || return 1
    local shown want
    shown=$(screen | tail -n "+$((top + 1))" | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}')
    want=$(printf '%s\n' "$@")
    [ "$shown" = "$want" ]
}
expect_rows() {
    local what=$1
    shift
    wait_until rows_are "$@" || fail "$what: the rows should read: $(printf "'%s' " "${@:3}")" \
        "with the cursor at row $1, column $2"
}
a34=$(printf 'a%.0s' $(seq 34))
b50=$(printf 'b%.0s' $(seq 50))
c33=$(printf 'c%.0s' $(seq 33))
x60=$(printf 'x%.0s' $(seq 60))
heading="sid      command      name"

t -f /dev/null -u new-session -d -s main -x 40 -y 24 "'$twik'; echo \"twik ended: \$?\"; sleep 600"
wait_until on_screen "TWIK>" || fail "no prompt"

# A line that ends at the right edge: the cursor is at the next row's start.
# Backspace and a letter there change its last character (xterm's Backspace
# stops at the margin and remembers the pending wrap: only cursor moves get
# back up there).
t send-keys -t main -l "$a34"
expect_rows "34 letters" 1 0 "TWIK> $a34"
t send-keys -t main BSpace
expect_rows "Backspace at the edge" 0 39 "TWIK> ${a34:0:33}"
t send-keys -t main -l "Z"
expect_rows "a letter after it" 1 0 "TWIK> ${a34:0:33}Z"
# Ctrl+U on a line of two rows, then show: nothing of the line is left.
t send-keys -t main -l "$b50"
expect_rows "84 characters" 2 10 "TWIK> ${a34:0:33}Z" "${b50:0:40}" "${b50:40}"
t send-keys -t main C-u
expect_rows "Ctrl+U" 0 6 "TWIK>"
t send-keys -t main -l "show"
t send-keys -t main Enter
wait_until on_screen "$heading" || fail "show did not run"
[ "$(screen | grep -F "$heading")" = "$heading" ] || fail "the list runs into an old line"

# Ctrl+A on a wrapped line, and an insertion at its start.
t send-keys -t main -l "$b50"
expect_rows "50 letters" 1 16 "TWIK> ${b50:0:34}" "${b50:34}"
t send-keys -t main C-a
expect_rows "Ctrl+A" 0 6 "TWIK> ${b50:0:34}" "${b50:34}"
t send-keys -t main -l "X"
expect_rows "X at the start" 0 7 "TWIK> X${b50:0:33}" "${b50:33}"
t send-keys -t main Right Right
t send-keys -t main -l "Y"
expect_rows "Y inside" 0 10 "TWIK> XbbY${b50:0:30}" "${b50:0:18}"
t send-keys -t main C-e C-u
expect_rows "Ctrl+E, Ctrl+U" 0 6 "TWIK>"

# Up and Down between a line of two rows and a short one.
t send-keys -t main -l "log 9 $x60"
t send-keys -t main Enter
wait_until on_screen "log: no session 9" || fail "the long line did not run"
t send-keys -t main -l "sh"
expect_rows "sh typed" 0 8 "TWIK> sh"
t send-keys -t main Up
expect_rows "Up to the long line" 1 32 "TWIK> log 9 ${x60:0:28}" "${x60:28}"
t send-keys -t main Down
expect_rows "Down to the short one" 0 8 "TWIK> sh"
t send-keys -t main Up C-a
expect_rows "Up, Ctrl+A" 0 6 "TWIK> log 9 ${x60:0:28}" "${x60:28}"
t send-keys -t main Down
expect_rows "Down again" 0 8 "TWIK> sh"
t send-keys -t main C-u

# Wide characters take two columns; one that does not fit goes to the next row.
t send-keys -t main -l "ab中文cd"
t send-keys -t main Home
t send-keys -t main -l "X"
expect_rows "X before wide characters" 0 7 "TWIK> Xab中文cd"
t send-keys -t main End Left Left Left
expect_rows "Left over them" 0 11 "TWIK> Xab中文cd"
t send-keys -t main BSpace
expect_rows "Backspace over one" 0 9 "TWIK> Xab文cd"
t send-keys -t main C-e C-u
t send-keys -t main -l "$c33中"
expect_rows "a wide character at the edge" 1 2 "TWIK> $c33" "中"
t send-keys -t main C-a
t send-keys -t main -l "d"
expect_rows "an insertion before it" 0 7 "TWIK> d$c33" "中"
t send-keys -t main C-e BSpace
expect_rows "Backspace over it" 1 0 "TWIK> d$c33"

# A new width: a line laid out otherwise is drawn again on a new row, at the
# new width.
t send-keys -t main C-e C-u
t send-keys -t main -l "$b50"
expect_rows "50 letters again" 1 16 "TWIK> ${b50:0:34}" "${b50:34}"
t resize-window -t main -x 80 -y 24
expect_rows "80 columns" 0 56 "TWIK> $b50"
t send-keys -t main Home
t send-keys -t main -l "X"
expect_rows "X at the start at 80 columns" 0 7 "TWIK> X$b50"
t resize-window -t main -x 40 -y 24
expect_rows "40 columns again" 0 7 "TWIK> X${b50:0:33}" "${b50:33}"
echo "ok: a line wider than the pane shows what runs, with the cursor where twik has it"
