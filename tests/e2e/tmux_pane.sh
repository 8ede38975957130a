# Sourced by the tests that watch twik in a real tmux pane: talking to their
# tmux server ($sock), reading the pane "main", and waiting for a check.
t() { tmux -L "$sock" "$@"; }
screen() { t capture-pane -p -t main; }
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
