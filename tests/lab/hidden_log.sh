#!/usr/bin/env bash
# A router that logs to its console while its session is hidden, with twik in
# an 80x24 tmux pane and the real telnet client: twik reads it all along, so
# its output never piles up unread (the lab counts the most bytes that waited
# and how long its writer waited), and switching back shows a line saying how
# much was not kept, then every log line from where the kept output starts,
# none missing, and the console goes on live. Usage: hidden_log.sh TWIK TWIK_LAB
set -u
twik=$1
lab=$2

first_port=2000 last_port=2001
. "$(dirname "$0")/private_ports.sh"

tmp=$(mktemp -d /tmp/twik-hidden-log.XXXXXX)
sock=twikhidden$$
screen_history=100000 fail_lines=20 wait_seconds=20
. "$(dirname "$0")/lab_pane.sh"

# One lab's router logs 2,000 lines a second (some 200 KB/s) on port 2000;
# the other's, on port 2001, is quiet. Each calls its router R0.
"$lab" --base-port 2000 --count 1 --log-rate 2000 >"$tmp/logger.out" 2>"$tmp/logger.err" &
pids+=($!)
"$lab" --base-port 2001 --count 1 >"$tmp/quiet.out" 2>&1 &
pids+=($!)
wait_port 2000
wait_port 2001

# Room in the pane's history for all that is shown after the switch back.
echo "set -g history-limit 200000" >"$tmp/tmux.conf"
tmux -L "$sock" -f "$tmp/tmux.conf" new-session -d -x 80 -y 24 "$twik; sleep 600"
wait_for '^TWIK> $'
line 'r1 quiet'
wait_for '^R0>'
keys C-x
line 'r0 logger'
wait_for 'seq [0-9]+$'
# Back to the quiet router: the logger goes on, hidden.
keys C-x
line '0'
line 'show clock'
wait_for ' UTC '
sleep 8 # some 1.6 MB of log, three times what is kept

keys C-x
line '1'
wait_for 'of earlier output not kept\]$'
sleep 1 # and a little live output after the kept
keys C-x
line 'show'
wait_for '^  1           r0      logger$'

# The log lines after the notice: consecutive from the first to the last
# whole one (the live ones too), and many more than the screen holds.
screen | sed -n '/of earlier output not kept\]$/,$p' | grep -oE 'seq [0-9]+$' | cut -d' ' -f2 >"$tmp/seqs"
head -n -1 "$tmp/seqs" >"$tmp/whole"
n=$(wc -l <"$tmp/whole")
[ "$n" -ge 2000 ] || fail "only $n log lines after the notice"
first=$(head -1 "$tmp/whole")
last=$(tail -1 "$tmp/whole")
[ "$((last - first + 1))" = "$n" ] || fail "log lines $first..$last shown, but $n of them: some are missing"
awk 'NR > 1 && $1 != prev + 1 { exit 1 } { prev = $1 }' "$tmp/whole" ||
    fail "log lines out of order after the notice"
[ "$first" -gt 1 ] || fail "nothing was dropped: the router logged too little"

# Quit; the lab reports the logger's connection when it closes.
keys C-p
# (The first report is the probe for the port above.)
for _ in $(seq 100); do [ "$(grep -c '^R0: ' "$tmp/logger.err")" -ge 2 ] && break; sleep 0.1; done
report=$(grep '^R0: ' "$tmp/logger.err" | tail -1) || fail "the lab did not report the logger's connection"
waiting=$(sed -E 's/.*most output bytes waiting ([0-9]+).*/\1/' <<<"$report")
longest=$(sed -E 's/.*longest output wait ([0-9]+) ms.*/\1/' <<<"$report")
# Unread for 8 s, it would have been 1.6 MB and all of those seconds.
[ "$waiting" -lt $((256 * 1024)) ] || fail "$waiting bytes of the router's output waited unread: $report"
[ "$longest" -lt 2000 ] || fail "the router's writer waited $longest ms: $report"
echo "ok: $n log lines from seq $first, most $waiting bytes waiting, longest wait $longest ms"
