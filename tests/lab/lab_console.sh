#!/usr/bin/env bash
# Drives twik in an 80x24 tmux pane against twik-lab with the real telnet client:
# starting, using, switching, listing and killing router sessions, Ctrl+Z, a long
# configuration paste, and quitting. Usage: lab_console.sh TWIK TWIK_LAB
set -u
twik=$1
lab=$2

first_port=2000 last_port=2009
. "$(dirname "$0")/private_ports.sh"

tmp=$(mktemp -d /tmp/twik-lab-e2e.XXXXXX)
sock=twiklab$$
# On failure, the pane's 24 rows and 40 lines of its history.
screen_history=300 fail_lines=64 wait_seconds=20
. "$(dirname "$0")/lab_pane.sh"

# The consoles drop what overflows their input buffer, as an emulator's do;
# a faster router than the default keeps the long paste below short.
"$lab" --console-rate 10000 --line-time 2 --log "$tmp/%r.log" >"$tmp/lab.out" 2>&1 &
pids+=($!)
wait_port 2009

# Number of lines matching $1 on the screen and in its history.
count() { screen | grep -cE -- "$1"; }
prompts() { count '^TWIK> '; }
wait_prompts() { # waits until there are $1 prompt lines
    local i
    for ((i = 0; i < 200; i++)); do
        [ "$(prompts)" -ge "$1" ] && return 0
        sleep 0.1
    done
    fail "expected $1 prompts, saw $(prompts)"
}

tmux -L "$sock" -f /dev/null new-session -d -x 80 -y 24 \
    "$twik; echo \"twik exited with \$?\" > $tmp/exit; sleep 600"
tmux -L "$sock" set-option -g history-limit 50000 >/dev/null
wait_for '^TWIK> $'

# A session to router 1, labelled core, in slot 0.
line 'r1 core'
wait_for '^R1>'
line 'enable'
wait_for '^R1#'
line 'show version'
wait_for 'uptime is|Version'

# Back to the prompt; a second router; Ctrl+Z types "end" into it.
keys C-x
wait_prompts 2
line 'r2 edge'
wait_for '^R2>'
line 'enable'
wait_for '^R2#'
line 'configure terminal'
wait_for '^R2\(config\)#'
n=$(count '^R2#')
keys C-z
keys Enter
for _ in $(seq 100); do [ "$(count '^R2#')" -gt "$n" ] && break; sleep 0.1; done
[ "$(count '^R2#')" -gt "$n" ] || fail "Ctrl+Z then Enter did not end configuration mode"

# The list shows both, with their slots and labels.
keys C-x
wait_prompts 3
line 'show'
wait_for '^  1           r2      edge$'
screen | grep -qx '  0           r1      core' || fail "show lacks slot 0"

# Switching back by number: router 1 is still in its own state.
line '0'
keys Enter
n=$(count '^R1#')
for _ in $(seq 100); do [ "$(count '^R1#')" -ge 3 ] && break; sleep 0.1; done
screen | tail -3 | grep -q '^R1#' || fail "switch to 0 did not reach router 1"

# A third session, then kill session 1: the list no longer shows it.
keys C-x
line 'r3 third'
wait_for '^R3>'
keys C-x
p=$(prompts)
line 'kill 1'
wait_for '^session 1 was killed$'
wait_prompts $((p + 1))
for _ in $(seq 100); do
    p=$(prompts)
    line 'show'
    wait_prompts $((p + 1))
    screen | tail -6 | grep -q '^  1 ' || break
    sleep 0.2
done
last=$(screen | grep -n '^sid      command      name$' | tail -1 | cut -d: -f1)
rows=$(screen | tail -n +"$((last + 1))" | grep -E '^ +[0-9] ')
[ "$rows" = "$(printf '  0           r1      core\n  2           r3      third')" ] ||
    fail "show after kill listed: $rows"

# A 2,000-line configuration (100 KB, 25 times the console's buffer) pasted
# into router 1 arrives whole and in order, nothing dropped.
line '0'
keys Enter
line 'configure terminal'
wait_for '^R1\(config\)#'
for i in $(seq -w 1 2000); do echo " description paste-line-$i abcdefghijklmnopqrstuvwxyz"; done >"$tmp/paste"
tmux -L "$sock" load-buffer "$tmp/paste"
tmux -L "$sock" paste-buffer
for _ in $(seq 1200); do
    grep -qa 'paste-line-2000 ' "$tmp/R1.log" 2>/dev/null && break
    sleep 0.1
done
tr -d '\000' <"$tmp/R1.log" | tr '\r' '\n' | grep -a 'paste-line-' >"$tmp/received"
cmp -s "$tmp/received" "$tmp/paste" ||
    fail "paste arrived changed: $(wc -l <"$tmp/received") of 2000 lines; first difference: $(diff "$tmp/paste" "$tmp/received" | head -3)"
keys C-z
keys Enter

# Ctrl+P: twik ends with status 1 and takes every telnet with it. Only this
# test's telnet clients count, not others on the machine: those under its own
# tmux server, each noted as pid and start time (a telnet that outlived twik
# is no longer under the server, and its pid may be another's by then).
own_telnets() {
    local server p
    server=$(tmux -L "$sock" display-message -p '#{pid}') || return
    ps -e -o pid=,ppid=,args= | awk -v root="$server" '
        { parent[$1] = $2; if (index($0, "telnet localhost 200")) telnet[$1] = 1 }
        END { for (p in telnet) for (q = parent[p]; q > 1; q = parent[q]) if (q == root) { print p; break } }' |
        while read -r p; do
            # Field 22 of stat, the start time; the command name before it has no spaces.
            echo "$p:$(cut -d' ' -f22 "/proc/$p/stat" 2>/dev/null)"
        done
}
# Those of the noted telnet clients that still run.
still_running() {
    local t
    for t in $1; do
        [ "$(cut -d' ' -f22 "/proc/${t%%:*}/stat" 2>/dev/null)" = "${t#*:}" ] && echo "${t%%:*}"
    done
}
telnets=$(own_telnets)
[ "$(echo "$telnets" | grep -c .)" -ge 2 ] || fail "expected running telnet clients, found: $telnets"
keys C-p
for _ in $(seq 100); do [ -s "$tmp/exit" ] && break; sleep 0.1; done
[ "$(cat "$tmp/exit" 2>/dev/null)" = "twik exited with 1" ] || fail "exit: $(cat "$tmp/exit" 2>/dev/null)"
for _ in $(seq 50); do [ -z "$(still_running "$telnets")" ] && break; sleep 0.1; done
[ -z "$(still_running "$telnets")" ] ||
    fail "telnet clients left running: $(still_running "$telnets" | tr '\n' ' ')"
# Every console noted its closed connection; none dropped a byte.
for _ in $(seq 50); do grep -q '^R1: bytes received' "$tmp/lab.out" && break; sleep 0.1; done
grep -q '^R1: bytes received [0-9]*, bytes dropped 0,' "$tmp/lab.out" ||
    fail "R1's console: $(grep '^R1:' "$tmp/lab.out")"
drops=$(grep -E '^R[0-9]+: bytes received' "$tmp/lab.out" | grep -v 'bytes dropped 0,' || true)
[ -z "$drops" ] || fail "consoles dropped input: $drops"
echo "lab console test passed"
