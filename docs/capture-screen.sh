#!/usr/bin/env bash
# Captures a real twik session for the README: builds twik and twik-lab, starts
# the lab, runs twik in a detached 80x24 tmux pane, types a short session
# (r1 core, enable, show ip interface brief, Ctrl+X, show), and writes the pane to
# docs/screen.txt. Then copies that text into the README (docs/sync-readme.sh).
#
# The lab goes on ports 2000..2009 when they are free. When something else
# listens there (a real lab, say), it goes on free ports further up, and a
# small "telnet" in front of PATH moves twik's port numbers there before it
# runs the real telnet client.
#
# Usage: docs/capture-screen.sh [--no-readme]
# Environment: TWIK_BUILD_DIR (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."

update_readme=1
case "${1-}" in
"") ;;
--no-readme) update_readme=0 ;;
*) echo "usage: $0 [--no-readme]" >&2; exit 2 ;;
esac

for tool in tmux telnet cmake; do
    command -v "$tool" >/dev/null || { echo "capture-screen: $tool is needed (bash scripts/deps.sh installs it)" >&2; exit 1; }
done

build=${TWIK_BUILD_DIR:-build}
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target twik twik-lab >/dev/null
twik=$(cd "$build" && pwd)/twik
lab=$(cd "$build" && pwd)/twik-lab

work=$(mktemp -d)
sock="twik-screen-$$"
lab_pid=""
cleanup() {
    tmux -L "$sock" kill-server 2>/dev/null || true
    if [ -n "$lab_pid" ]; then
        kill "$lab_pid" 2>/dev/null || true
        wait "$lab_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# Starts the lab on base port $1; true once it listens, false if it could not.
start_lab() {
    "$lab" --base-port "$1" --count 10 >"$work/lab.out" 2>&1 &
    lab_pid=$!
    for _ in $(seq 100); do
        grep -q listening "$work/lab.out" 2>/dev/null && return 0
        kill -0 "$lab_pid" 2>/dev/null || break
        sleep 0.05
    done
    kill "$lab_pid" 2>/dev/null || true
    wait "$lab_pid" 2>/dev/null || true
    lab_pid=""
    return 1
}

path=$PATH
if ! start_lab 2000; then
    base=""
    for try in 20000 21000 22000 23000 24000 25000 26000 27000 28000 29000; do
        if start_lab "$try"; then
            base=$try
            break
        fi
    done
    [ -n "$base" ] || { echo "capture-screen: no free ports for twik-lab:" >&2; cat "$work/lab.out" >&2; exit 1; }
    real_telnet=$(command -v telnet)
    mkdir "$work/bin"
    cat >"$work/bin/telnet" <<EOF
#!/bin/sh
# twik runs "telnet localhost 20NN"; the lab of this capture listens on $base + NN.
exec "$real_telnet" "\$1" "\$((\$2 - 2000 + $base))"
EOF
    chmod +x "$work/bin/telnet"
    path=$work/bin:$PATH
    echo "capture-screen: a port of 2000..2009 is taken; lab on $base..$((base + 9))" >&2
fi

tm() { tmux -L "$sock" "$@"; }
screen() { tm capture-pane -p -t twik; }

# Waits until the pane's text matches the extended regular expression $1.
wait_for() {
    for _ in $(seq 200); do
        screen | grep -Eq -- "$1" && return 0
        sleep 0.05
    done
    echo "capture-screen: timed out waiting for /$1/; the pane shows:" >&2
    screen >&2
    exit 1
}
# Waits until the pane's last non-empty line matches $1.
wait_last() {
    for _ in $(seq 200); do
        screen | grep -v '^ *$' | tail -n 1 | grep -Eq -- "$1" && return 0
        sleep 0.05
    done
    echo "capture-screen: timed out waiting for a last line /$1/; the pane shows:" >&2
    screen >&2
    exit 1
}

tm -f /dev/null new-session -d -x 80 -y 24 -s twik \
    "env PATH='$path' TERM=xterm '$twik'; sleep 30"
wait_last '^TWIK> ?$'
tm send-keys -t twik -l 'r1 core'
tm send-keys -t twik Enter
wait_last '^R1>$'
tm send-keys -t twik -l 'enable'
tm send-keys -t twik Enter
wait_last '^R1#$'
tm send-keys -t twik -l 'show ip interface brief'
tm send-keys -t twik Enter
wait_for '^Interface +IP-Address'
wait_last '^R1#$'
tm send-keys -t twik C-x
wait_last '^TWIK> ?$'
tm send-keys -t twik -l 'show'
tm send-keys -t twik Enter
wait_for '^ +0 +r1 +core$'
wait_last '^TWIK> ?$'

# The pane as text, without trailing spaces and trailing empty lines.
screen | sed -e 's/[[:space:]]*$//' | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}' >docs/screen.txt
tm send-keys -t twik C-p
echo "capture-screen: wrote docs/screen.txt ($(wc -l <docs/screen.txt) lines)"

if [ "$update_readme" -eq 1 ]; then
    bash docs/sync-readme.sh
fi
