# Sourced by the tests that drive twik in a tmux pane against twik-lab, after
# private_ports.sh: the test's directory ($tmp, kept when the test fails) and
# tmux server ($sock) are cleaned up on exit, with the processes the test
# noted in $pids; and helpers read the screen, fail and wait on the screen.
# Usage, after setting tmp and sock:
#   screen_history=300 # how many lines of the pane's history screen shows
#   fail_lines=64      # how many of the screen's last lines fail shows
#   wait_seconds=20    # how long wait_for waits when not told
#   . lab_pane.sh
pids=()
cleanup() {
    local p
    tmux -L "$sock" kill-server 2>/dev/null
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
    if [ "${failed:-0}" = 1 ]; then echo "logs kept in $tmp"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT

screen() { tmux -L "$sock" capture-pane -p -J -S "-$screen_history"; }
fail() {
    failed=1
    echo "FAIL: $*"
    echo "--- the end of the screen ---"
    screen 2>/dev/null | tail -"$fail_lines"
    exit 1
}
# Waits (up to $2 seconds, default $wait_seconds) until the screen has a line
# matching $1.
wait_for() {
    local limit=${2:-$wait_seconds} i
    for ((i = 0; i < limit * 10; i++)); do
        screen | grep -qE -- "$1" && return 0
        sleep 0.1
    done
    fail "no line matching '$1' within ${limit}s"
}
keys() { tmux -L "$sock" send-keys "$@"; }
line() { tmux -L "$sock" send-keys -l "$1"; tmux -L "$sock" send-keys Enter; }
# Waits (up to 10 s) until something listens on port $1 of the loopback.
wait_port() {
    local _
    for _ in $(seq 200); do
        (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
        sleep 0.05
    done
}
