#!/usr/bin/env bash
# One configuration pasted once after "all" reaches three routers whole:
# twik in an 80x24 tmux pane, the real telnet client, and twik-lab's routers
# with consoles that drop what overflows their 4 KiB input buffer and take
# 3000 bytes a second, as an emulator's do. Each router's console log holds
# every pasted line in order, each router's running configuration (shown
# through twik: the shown router's live, the others' kept until switching to
# them) lists all of them, and no console dropped a byte.
# Usage: all_paste.sh TWIK TWIK_LAB
set -u
twik=$1
lab=$2

first_port=2000 last_port=2002
. "$(dirname "$0")/private_ports.sh"

tmp=$(mktemp -d /tmp/twik-all-paste.XXXXXX)
sock=twikall$$
screen_history=100000 fail_lines=30 wait_seconds=30
. "$(dirname "$0")/lab_pane.sh"

# Waits until the screen has at least $2 lines matching $1.
wait_count() {
    local i
    for ((i = 0; i < ${3:-30} * 10; i++)); do
        [ "$(screen | grep -cE -- "$1")" -ge "$2" ] && return 0
        sleep 0.1
    done
    fail "expected $2 lines matching '$1', saw $(screen | grep -cE -- "$1")"
}

# Routers R0, R1, R2 on ports 2000..2002, in the lab's default console mode.
"$lab" --count 3 --log "$tmp/%r.log" >"$tmp/lab.out" 2>&1 &
pids+=($!)
wait_port 2002

# Room in the pane's history for the three listings.
echo "set -g history-limit 100000" >"$tmp/tmux.conf"
tmux -L "$sock" -f "$tmp/tmux.conf" new-session -d -x 80 -y 24 \
    "$twik; echo \"twik exited with \$?\" > $tmp/exit; sleep 600"
wait_for '^TWIK> $'

# Each router in configuration mode, in slots 0..2; R2 is the current one.
prompts=1
for r in 0 1 2; do
    line "r$r"
    wait_for "^R$r>"
    line 'enable'
    wait_for "^R$r#"
    line 'configure terminal'
    wait_for "^R$r\\(config\\)#"
    keys C-x
    prompts=$((prompts + 1))
    wait_count '^TWIK> ' "$prompts"
done

line 'all'
wait_for '^all: keys go to sessions 0 1 2; Ctrl\+x ends it$'

# 400 lines, some 24 KB: six times a console's buffer, eight seconds of its time.
for i in $(seq -w 1 400); do
    echo "ip route 172.$((16 + 10#$i / 200)).$((10#$i % 200)).0 255.255.255.0 192.168.100.254 name paste-$i"
done >"$tmp/paste"
tmux -L "$sock" load-buffer "$tmp/paste"
tmux -L "$sock" paste-buffer

# Every console took every line, in order.
for r in 0 1 2; do
    for _ in $(seq 1800); do
        grep -qa 'name paste-400' "$tmp/R$r.log" 2>/dev/null && break
        sleep 0.1
    done
    tr -d '\000' <"$tmp/R$r.log" | tr '\r' '\n' | grep -a 'name paste-' >"$tmp/received.R$r"
    cmp -s "$tmp/received.R$r" "$tmp/paste" ||
        fail "R$r's console took $(wc -l <"$tmp/received.R$r") of 400 lines; first difference: $(diff "$tmp/paste" "$tmp/received.R$r" | head -3)"
done

# Ctrl+Z types "end" into each; then each lists its configuration. R2's shows
# now; R0's and R1's when switching to them.
keys C-z
keys Enter
line 'show running-config'
wait_count '^end$' 1 60
keys C-x
wait_count '^TWIK> ' $((prompts + 1))
for slot in 0 1; do
    line "$slot"
    wait_count '^end$' $((slot + 2)) 60
    keys C-x
    wait_count '^TWIK> ' $((prompts + slot + 2))
done

# Each listing, from "Building configuration..." to its last line, "end".
screen | awk -v dir="$tmp" '
    /^Building configuration\.\.\./ { n++; on = 1 }
    on { print > (dir "/listing." n) }
    on && /^end$/ { on = 0 }'
for r in 0 1 2; do
    listing=$(grep -lx "hostname R$r" "$tmp"/listing.* 2>/dev/null | head -1)
    [ -n "$listing" ] || fail "no running configuration of R$r on the screen"
    grep -a 'name paste-' "$listing" >"$tmp/configured.R$r"
    cmp -s "$tmp/configured.R$r" "$tmp/paste" ||
        fail "R$r's running configuration lists $(wc -l <"$tmp/configured.R$r") of 400 lines; first difference: $(diff "$tmp/paste" "$tmp/configured.R$r" | head -3)"
done

# Quit: each console reports its connection, and none dropped a byte.
keys C-p
for _ in $(seq 100); do [ -s "$tmp/exit" ] && break; sleep 0.1; done
[ "$(cat "$tmp/exit" 2>/dev/null)" = "twik exited with 1" ] || fail "exit: $(cat "$tmp/exit" 2>/dev/null)"
for r in 0 1 2; do
    for _ in $(seq 50); do grep -q "^R$r: bytes received" "$tmp/lab.out" && break; sleep 0.1; done
    grep -q "^R$r: bytes received [0-9]*, bytes dropped 0," "$tmp/lab.out" ||
        fail "R$r's console: $(grep "^R$r:" "$tmp/lab.out")"
done
echo "all paste test passed"
