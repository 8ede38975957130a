# Sourced by the tests that watch twik in a real tmux pane, as
# `. tmux_pane.sh NAME`: skips the test without tmux, makes the temporary
# directory ($tmp, kept when the test failed) and the tmux server's socket
# ($sock) named after NAME, ends the server on exit, and gives the helpers
# that read the pane "main" and wait for a check.
# shellcheck shell=bash
command -v tmux >/dev/null || { echo "tmux missing"; exit 77; }

tmp=$(mktemp -d "/tmp/twik-$1-tmux.XXXXXX")
sock=twik$1$$
cleanup() {
    tmux -L "$sock" kill-server 2>/dev/null
    if [ "${failed:-0}" = 1 ]; then echo "files kept in $tmp"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT

t() { tmux -L "$sock" "$@"; }
screen() { t capture-pane -p -t main; }
# The cursor's column and row (from 0).
cursor_x() { t display -p -t main '#{cursor_x}'; }
cursor_y() { t display -p -t main '#{cursor_y}'; }
# The pane's row n (from 0), trailing blanks dropped, and the cursor's row.
row() { screen | sed -n "$(($1 + 1))p"; }
cursor_line() { row "$(cursor_y)"; }
# How often a text appears in the pane, its scrolled-off lines included.
count() { t capture-pane -p -S - -t main | grep -cF -- "$1"; }
# True when the text appears n times: read again on each try of wait_until.
count_is() { [ "$(count "$1")" = "$2" ]; }
# Waits (up to 20 s) until check "$@" succeeds.
wait_until() {
    local i
    for ((i = 0; i < 200; i++)); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}
on_screen() { screen | grep -qF -- "$1"; }

# Ends the test as failed, showing the cursor and the screen (through
# show_screen, which a test may define otherwise). A test with more to show
# defines its own fail.
show_screen() { screen; }
fail() {
    failed=1
    echo "FAIL: $*"
    echo "--- cursor at row $(cursor_y 2>/dev/null), column $(cursor_x 2>/dev/null):" \
        "'$(cursor_line 2>/dev/null)' ---"
    echo "--- screen ---"
    show_screen 2>/dev/null
    exit 1
}
