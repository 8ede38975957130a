#!/usr/bin/env bash
# What a person sees of a session's terminal modes, in a real terminal: an
# 80x24 tmux pane runs twik with stand-in sessions. Session 0 acts like a
# Linux guest running a full-screen, mouse-aware tool (mouse reporting, no
# cursor, application cursor keys and keypad, bracketed paste, the alternate
# screen); session 1 is a plain router console. The pane's own mode flags
# show a plain terminal at the prompt, in the router session and after twik
# has ended, and the guest's modes again when it is shown; a paste into the
# router carries no bracket marks. Usage: modes_in_tmux.sh TWIK
set -u
twik=$1
. "$(dirname "$0")/tmux_pane.sh" modes

mkdir -p "$tmp/bin"
cat >"$tmp/bin/telnet" <<SCRIPT
#!/bin/sh
stty raw -echo
echo "fake telnet \$*"
if [ "\$2" = 2000 ]; then
    printf '\033[?1000h\033[?25l\033[?1h\033=\033[?2004h\033[?1049hguest screen'
fi
exec cat >> "$tmp/rx.\$2"
SCRIPT
chmod +x "$tmp/bin/telnet"

flags() { t display -p -t main '#{mouse_any_flag} #{cursor_flag} #{keypad_cursor_flag} #{keypad_flag} #{alternate_on}'; }

fail() {
    failed=1
    echo "FAIL: $*"
    echo "--- flags: $(flags 2>/dev/null) (mouse cursor cursor-keys keypad alternate) ---"
    echo "--- screen ---"
    screen 2>/dev/null
    exit 1
}

flags_are() { [ "$(flags)" = "$1" ]; }
received() { [ -f "$tmp/rx.$1" ] && [ "$(cat "$tmp/rx.$1")" = "$2" ]; }

plain="0 1 0 0 0"
guest="1 0 1 1 1"

# The shell after twik stays in the pane, so that its terminal can be read.
t -f /dev/null new-session -d -s main -x 80 -y 24 \
    "env PATH='$tmp/bin:$PATH' '$twik'; echo \"twik ended: \$?\"; sleep 600"
wait_until on_screen "TWIK>" || fail "no prompt"
flags_are "$plain" || fail "the terminal was not plain at the start"

t send-keys -t main "r0 guest" Enter
wait_until flags_are "$guest" || fail "the guest's modes did not reach the terminal"
wait_until on_screen "guest screen" || fail "the guest's screen is not shown"
# Bracketed paste is on in the pane: a paste comes with its marks.
t set-buffer "uname -a"
t paste-buffer -p -t main
wait_until received 2000 $'\e[200~uname -a\e[201~' || fail "the control paste into the guest: $(cat -v "$tmp/rx.2000")"

t send-keys -t main C-x
wait_until flags_are "$plain" || fail "the prompt did not get a plain terminal"
wait_until on_screen "TWIK>" || fail "the prompt is not on the normal screen"

t send-keys -t main "r1 router" Enter
wait_until on_screen "fake telnet localhost 2001" || fail "the router session did not start"
flags_are "$plain" || fail "the router session did not get a plain terminal"
t set-buffer "hostname R2"
t paste-buffer -p -t main
wait_until received 2001 "hostname R2" || fail "the paste into the router: $(cat -v "$tmp/rx.2001")"

t send-keys -t main C-x
wait_until on_screen "TWIK>" || fail "no prompt after the router"
t send-keys -t main "0" Enter
wait_until flags_are "$guest" || fail "the guest's modes were not turned on again"

t send-keys -t main C-p
wait_until on_screen "twik ended: 1" || fail "twik did not end with status 1"
flags_are "$plain" || fail "the shell after twik did not get a plain terminal"
echo "ok: modes stay with the guest session; the prompt, the router and the shell get a plain terminal"
