#!/usr/bin/env bash
# Keys typed right after a paste, on a real terminal: twik runs in an 80x24
# tmux pane (a private tmux server, -L), its session the real telnet client
# to twik-lab in its default mode (a console that takes 3000 bytes/s and
# drops what overflows its 4 KiB buffer). A configuration is pasted into the
# router session (tmux load-buffer + paste-buffer, as a terminal emulator
# pastes) and Ctrl+X is sent at once; the time until twik's prompt "TWIK> "
# shows in the pane is measured (the pane and the 30 lines above it are read
# every 10 ms: the session stays current at the prompt, and the echo of the
# paste goes on after it and scrolls it up). Then the script waits until the
# console has taken the paste and checks that every line arrived (the lab's
# --log and its counters).
#
# Two cases: a paste of --lines lines; and one of --paused-lines lines whose
# console is stopped (SIGSTOP to twik-lab, its sockets still take bytes for a
# while) --pause-after seconds into the paste, Ctrl+X sent while it is
# stopped, and SIGCONT once the prompt has shown (or the wait has run out).
# With tmux in --systems (the default: twik,tmux) the same is done with the
# telnet client in a tmux session of its own inside the pane, detached with
# its prefix key (C-b d) instead of Ctrl+X, for comparison. That key goes
# --tmux-key-delay seconds after the paste (default 0.5): keys that come
# within tmux's assume-paste-time (1 ms) of the ones before, as they do while
# it still reads the paste, are taken as pasted, not as its key bindings.
#
#   bash bench/keys-after-paste.sh [--build DIR] [--base-port N] [--lines N]
#        [--paused-lines N] [--pause-after S] [--tmux-key-delay S]
#        [--systems twik,tmux] [--keep]
#
# twik's command table runs "telnet localhost 200N": a wrapper first on its
# PATH runs the real telnet to --base-port + N instead, so that the lab never
# takes the ports 2000..2009 a user may have in use.
set -euo pipefail
cd "$(dirname "$0")/.."

build="build-bench"
base_port=23400
lines=1005
paused_lines=3000
pause_after=2
tmux_key_delay=0.5
systems=twik,tmux
keep=no
while [ $# -gt 0 ]; do
    case "$1" in
    --build) build=$2; shift 2 ;;
    --base-port) base_port=$2; shift 2 ;;
    --lines) lines=$2; shift 2 ;;
    --paused-lines) paused_lines=$2; shift 2 ;;
    --pause-after) pause_after=$2; shift 2 ;;
    --tmux-key-delay) tmux_key_delay=$2; shift 2 ;;
    --systems) systems=$2; shift 2 ;;
    --keep) keep=yes; shift ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
    esac
done

twik=$(realpath "$build/twik")
lab=$(realpath "$build/twik-lab")
telnet=$(command -v telnet || true)
for f in "$twik" "$lab"; do
    [ -x "$f" ] || { echo "$f not found: cmake --build $build --target twik twik-lab" >&2; exit 2; }
done
[ -n "$telnet" ] || { echo "telnet is not installed" >&2; exit 2; }
command -v tmux >/dev/null || { echo "tmux is not installed" >&2; exit 2; }

work=$(mktemp -d /tmp/keys-after-paste.XXXXXX)
sock=keys-after-paste-$$
lab_pid=
cleanup() {
    [ -n "$lab_pid" ] && { kill -CONT "$lab_pid" 2>/dev/null; kill "$lab_pid" 2>/dev/null; wait "$lab_pid" 2>/dev/null; }
    tmux -L "$sock" kill-server 2>/dev/null || true
    tmux -L "$sock-in" kill-server 2>/dev/null || true
    if [ $keep = yes ]; then echo "files kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# The wrapper twik finds first on PATH: port 200N becomes base_port + N.
mkdir -p "$work/bin"
cat >"$work/bin/telnet" <<EOF
#!/bin/sh
exec "$telnet" "\$1" \$((\$2 - 2000 + $base_port))
EOF
chmod 755 "$work/bin/telnet"

# n configuration lines of about 45 bytes: static routes, then interface
# descriptions, numbered so that no two are alike.
make_config() {
    local n=$1 i
    for ((i = 0; i < n; i++)); do
        if ((i % 3 == 2 && i + 1 < n)); then
            printf 'interface Loopback%d\n description loopback %05d, router id and OSPF\n' "$i" "$i"
            i=$((i + 1))
        else
            printf 'ip route 10.%d.%d.0 255.255.255.0 172.16.0.1 name branch-%04d\n' \
                $((i / 250)) $((i % 250)) "$i"
        fi
    done
}

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

pane() { tmux -L "$sock" capture-pane -p -t kap; }
# Whether twik's prompt came back: a line of the pane, or of the 30 above it,
# that begins with it and is not the one where r0 was typed. The session's
# echo may follow the prompt on its line.
prompt_back() {
    tmux -L "$sock" capture-pane -p -t kap -S -30 |
        awk '/^TWIK>/ && $0 != "TWIK> r0" { found = 1 } END { exit !found }'
}
# Waits (10 ms steps, at most $2 s) until the pane shows text $1.
wait_pane() {
    local deadline
    deadline=$(awk -v t="$(now)" -v s="$2" 'BEGIN { printf "%.3f", t + s }')
    until [[ $(pane) == *"$1"* ]]; do
        awk -v t="$(now)" -v d="$deadline" 'BEGIN { exit !(t > d) }' && return 1
        sleep 0.01
    done
}

start_lab() {
    local dir=$1
    mkdir -p "$dir"
    "$lab" --base-port "$base_port" --count 1 --log "$dir/%r.log" >"$dir/lab.out" 2>"$dir/lab.err" </dev/null &
    lab_pid=$!
    for _ in $(seq 100); do
        grep -q listening "$dir/lab.out" 2>/dev/null && return 0
        kill -0 "$lab_pid" 2>/dev/null || break
        sleep 0.05
    done
    echo "twik-lab did not start: $(cat "$dir/lab.err")" >&2
    exit 1
}

# Waits until the console's log has not grown for 3 s (it has taken all it
# will), at most $2 s; prints when it was last written.
wait_taken() {
    local log=$1 limit=$2 size=-1 still=0 t=0
    while ((still < 30 && t < limit * 10)); do
        local s
        s=$(stat -c %s "$log" 2>/dev/null || echo 0)
        if [ "$s" = "$size" ]; then still=$((still + 1)); else still=0 size=$s; fi
        sleep 0.1
        t=$((t + 1))
    done
    date -r "$log" +%s.%N
}

# Stops the lab and prints what its console kept of the configuration $2:
# "K of N lines intact, D bytes dropped, most bytes waiting W".
stop_and_check() {
    local dir=$1 config=$2
    kill "$lab_pid"
    wait "$lab_pid" 2>/dev/null || true
    lab_pid=
    # Telnet sends Enter as CR NUL: CR ends a line, NUL and LF are no data.
    tr -d '\000\n' <"$dir/R0.log" | tr '\r' '\n' >"$dir/kept.txt"
    local intact total counters
    intact=$(awk 'NR == FNR { want[++n] = $0; next }
                  { for (j = next_; j <= n; j++) if (want[j] == $0) { good++; next_ = j + 1; break } }
                  BEGIN { next_ = 1 } END { print good + 0 }' "$config" "$dir/kept.txt")
    total=$(wc -l <"$config")
    counters=$(grep -m1 '^R0: ' "$dir/lab.err" || true)
    local dropped waiting
    dropped=$(sed -n 's/.*bytes dropped \([0-9]*\).*/\1/p' <<<"$counters")
    waiting=$(sed -n 's/.*most bytes waiting \([0-9]*\).*/\1/p' <<<"$counters")
    echo "$intact of $total lines intact, ${dropped:-?} bytes dropped, most bytes waiting ${waiting:-?}"
}

# One case. $1: twik or tmux; $2: lines; $3: pause the console (yes/no).
run_case() {
    local sys=$1 n=$2 pause=$3
    local dir="$work/$sys-$n-$pause" config
    mkdir -p "$dir"
    config="$dir/config.txt"
    make_config "$n" >"$config"
    start_lab "$dir"
    if [ "$sys" = twik ]; then
        tmux -L "$sock" -f /dev/null new-session -d -s kap -x 80 -y 24 \
            "env PATH=$work/bin:$PATH $twik"
        wait_pane "TWIK>" 5 || { echo "twik showed no prompt" >&2; exit 1; }
        tmux -L "$sock" send-keys -t kap r0 Enter
    else
        # The pane stays after the inner client detaches, showing what it said.
        tmux -L "$sock" -f /dev/null new-session -d -s kap -x 80 -y 24 \
            "env -u TMUX tmux -L $sock-in -f /dev/null new-session -s inner $telnet localhost $base_port; sleep 3600"
    fi
    wait_pane "R0>" 10 || { echo "$sys: no router prompt: $(pane)" >&2; exit 1; }
    tmux -L "$sock" send-keys -t kap enable Enter
    wait_pane "R0#" 5 || { echo "$sys: enable did not answer" >&2; exit 1; }
    tmux -L "$sock" send-keys -t kap "configure terminal" Enter
    wait_pane "R0(config)#" 5 || { echo "$sys: not in configuration mode" >&2; exit 1; }
    sleep 0.5

    tmux -L "$sock" load-buffer -b conf "$config"
    local start t0 t1 shown=yes
    start=$(now)
    tmux -L "$sock" paste-buffer -b conf -t kap
    if [ "$pause" = yes ]; then
        sleep "$pause_after"
        kill -STOP "$lab_pid"
    fi
    if [ "$sys" = twik ]; then
        t0=$(now)
        tmux -L "$sock" send-keys -t kap C-x
        local limit=$(($(date +%s) + 120))
        until prompt_back; do
            (($(date +%s) < limit)) || { shown=no; break; }
            sleep 0.01
        done
    else
        [ "$pause" = yes ] || sleep "$tmux_key_delay"
        t0=$(now)
        tmux -L "$sock" send-keys -t kap C-b d
        wait_pane "[detached" 120 || shown=no
    fi
    t1=$(now)
    [ "$pause" = yes ] && kill -CONT "$lab_pid"
    local what="prompt after Ctrl+X"
    [ "$sys" = tmux ] && what="detached after C-b d"
    [ "$sys" = tmux ] && [ "$pause" = no ] && what="$what (sent ${tmux_key_delay} s after the paste)"
    local took
    took=$(elapsed "$t0" "$t1")
    [ $shown = yes ] || took="none within $took"
    local grew kept
    grew=$(wait_taken "$dir/R0.log" 600)
    kept=$(stop_and_check "$dir" "$config")
    tmux -L "$sock" kill-server 2>/dev/null || true
    tmux -L "$sock-in" kill-server 2>/dev/null || true
    local label
    label="$n lines ($(wc -c <"$config") bytes)"
    [ "$pause" = yes ] && label="$label, console stopped after ${pause_after} s"
    printf '%s, %s: %s %s s; the console got its last byte %s s after the paste began: %s\n' \
        "$sys" "$label" \
        "$what" "$took" "$(elapsed "$start" "$grew")" "$kept"
}

if ss -ltn 2>/dev/null | grep -q ":$base_port "; then
    echo "port $base_port is in use: --base-port N" >&2
    exit 2
fi
for sys in ${systems//,/ }; do
    case $sys in
    twik | tmux) ;;
    *) echo "unknown system $sys: twik or tmux" >&2; exit 2 ;;
    esac
    run_case "$sys" "$lines" no
    run_case "$sys" "$paused_lines" yes
done
