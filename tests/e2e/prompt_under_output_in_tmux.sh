#!/usr/bin/env bash
# The current session's output at the prompt, in a real terminal: an 80x24
# tmux pane runs twik with stand-in router consoles. Log lines that arrive
# while a command is half typed, an echo that stops mid-line, and the rest of
# a long replay after Ctrl+X all leave the screen ending with the prompt and
# the half-typed line, the cursor where it was in the line, and the line that
# then runs is the one typed. Usage: prompt_under_output_in_tmux.sh TWIK
set -u
twik=$1
. "$(dirname "$0")/tmux_pane.sh" buried

mkdir -p "$tmp/bin"
cat >"$tmp/bin/telnet" <<SCRIPT
#!/bin/sh
stty raw -echo
printf 'fake telnet %s\r\n' "\$*"
cue() { while [ ! -e "$tmp/\$1" ]; do sleep 0.02; done; }
if [ "\$2" = 2001 ]; then
    printf 'R1>'
    cue go.log
    for n in 1 2 3; do
        printf '\r\n%%LINK-3-UPDOWN: Interface Serial1/%s, changed state to up' \$n
    done
    printf '\r\n'
    cue go.echo
    printf 'R1#'
    sleep 0.1
    printf 's'
    sleep 0.1
    printf 'h'
else
    cue go.flood
    seq -f 'flood line %g' 3000 | sed 's/\$/\r/'
    printf 'R2#'
fi
exec cat >> "$tmp/rx.\$2"
SCRIPT
chmod +x "$tmp/bin/telnet"

# The last row that is not blank is the cursor's, and reads $1, the cursor
# at column $2; the row above it reads $3.
ends_with() {
    local y
    y=$(cursor_y)
    [ "$(row "$y")" = "$1" ] && [ "$(cursor_x)" = "$2" ] && [ "$(row $((y - 1)))" = "$3" ] &&
        [ -z "$(screen | tail -n "+$((y + 2))" | tr -d ' \n')" ]
}
heading="sid      command      name"

t -f /dev/null new-session -d -s main -x 80 -y 24 \
    "env PATH='$tmp/bin:$PATH' '$twik'; echo \"twik ended: \$?\"; sleep 600"
wait_until on_screen "TWIK>" || fail "no prompt"
t send-keys -t main "r1" Enter
wait_until on_screen "R1>" || fail "the session did not start"
t send-keys -t main C-x
t send-keys -t main -l "sh"
wait_until ends_with "TWIK> sh" 8 "R1>" || fail "no prompt after Ctrl+X"

# Log lines at the prompt: they stand where the prompt stood, and the prompt
# with "sh" comes under them.
touch "$tmp/go.log"
wait_until ends_with "TWIK> sh" 8 "%LINK-3-UPDOWN: Interface Serial1/3, changed state to up" ||
    fail "the prompt is not under the log lines"
for n in 1 2; do
    on_screen "%LINK-3-UPDOWN: Interface Serial1/$n, changed state to up" ||
        fail "log line $n is not shown whole"
done
[ "$(count "TWIK> sh")" = 1 ] || fail "the buried prompt is left on the screen"

# An echo that stops mid-line: the prompt comes on the next row once it is
# quiet, the cursor after "sh" again; Left moves inside the line as before.
touch "$tmp/go.echo"
wait_until ends_with "TWIK> sh" 8 "R1#sh" || fail "the prompt is not under the echo"
t send-keys -t main -l "ow"
t send-keys -t main Enter
wait_until on_screen "$heading" || fail "the line typed before the output did not run"
[ "$(count "TWIK> show")" = 1 ] || fail "the prompt of show is not whole"

# A replay that goes on after Ctrl+X: when it has all come, the prompt is
# the last thing on the screen.
t send-keys -t main "r2" Enter
wait_until count_is "fake telnet localhost 2002" 1 || fail "the second session did not start"
t send-keys -t main C-x
t send-keys -t main "0" Enter
wait_until on_screen "R1#sh" || fail "no switch back to session 0"
touch "$tmp/go.flood"
sleep 0.5
t send-keys -t main C-x
t send-keys -t main "1" Enter C-x
wait_until ends_with "TWIK>" 6 "R2#" || fail "the prompt is not the last thing after the replay"
[ "$(row $(($(cursor_y) - 2)))" = "flood line 3000" ] || fail "the replay's end is not above the prompt"
echo "ok: output at the prompt leaves the prompt and its line below it"
