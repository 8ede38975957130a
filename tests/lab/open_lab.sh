#!/usr/bin/env bash
# Drives twik in an 80x24 tmux pane against twik-lab on ports 5000-5004 with
# the real telnet client: one console over IPv4, one over ::1, a range of
# three, the list of them, switching to one of the range, and quitting.
# Usage: open_lab.sh TWIK TWIK_LAB
set -u
twik=$1
lab=$2

first_port=5000 last_port=5004
. "$(dirname "$0")/private_ports.sh"

tmp=$(mktemp -d /tmp/twik-open-e2e.XXXXXX)
sock=twikopen$$
screen_history=300 fail_lines=64 wait_seconds=20
. "$(dirname "$0")/lab_pane.sh"

"$lab" --base-port 5000 --count 5 >"$tmp/lab.out" 2>&1 &
pids+=($!)
wait_port 5004
for _ in $(seq 100); do grep -q 'listening' "$tmp/lab.out" && break; sleep 0.05; done
grep -q 'listening on 127.0.0.1 and ::1' "$tmp/lab.out" || {
    echo "twik-lab does not listen on ::1 here: $(cat "$tmp/lab.out")"
    exit 77
}

tmux -L "$sock" -f /dev/null new-session -d -x 80 -y 24 \
    "$twik; echo \"twik exited with \$?\" > $tmp/exit; sleep 600"
tmux -L "$sock" set-option -g history-limit 50000 >/dev/null
wait_for '^TWIK> $'

# Over IPv4, named by the user.
line 'open 127.0.0.1 5000 core'
wait_for '^R0>'
line 'enable'
wait_for '^R0#'

# Over IPv6: the client says where it connects.
keys C-x
line 'open ::1 5001'
wait_for '^Trying ::1\.\.\.'
wait_for '^R1>'

# A range: the first one opened is shown; the others run hidden.
keys C-x
line 'open localhost 5002-5004'
wait_for '^R2>'
screen | grep -q '^R3>' && fail "a hidden session of the range was shown"
keys C-x
line 'show'
wait_for '^  4         5004      $'
last=$(screen | grep -n '^sid      command      name$' | tail -1 | cut -d: -f1)
rows=$(screen | tail -n +"$((last + 1))" | grep -E '^ +[0-9] ')
expected=$(printf '%s\n' '  0         5000      core' '  1         5001      ' \
    '  2         5002      ' '  3         5003      ' '  4         5004      ')
[ "$rows" = "$expected" ] || fail "show listed: $rows"

# Switching to a hidden one of the range shows its console, which answers.
line '3'
wait_for '^R3>'
line 'enable'
wait_for '^R3#'

keys C-p
for _ in $(seq 100); do [ -s "$tmp/exit" ] && break; sleep 0.1; done
[ "$(cat "$tmp/exit" 2>/dev/null)" = "twik exited with 1" ] || fail "exit: $(cat "$tmp/exit" 2>/dev/null)"
echo "open lab test passed"
