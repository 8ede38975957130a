#!/usr/bin/env bash
# Encoded keys in a real terminal: a tmux pane with extended keys on runs
# twik; session 0 acts like a program that asks the terminal for
# modifyOtherKeys (as fish does at every prompt). The guest gets the pane's
# encoded keys (Ctrl+Tab as ESC [ 9 ; 5 u); Ctrl+X still brings the prompt,
# switching back turns the encoding on again, Ctrl+P quits, and the shell
# after twik gets plain keys (Ctrl+Tab sends nothing there). This tmux sends
# Ctrl+X and Ctrl+P as plain bytes even while the encoding is on; the encoded
# forms are the pty tests' (keys_test.cpp). Usage: keys_in_tmux.sh TWIK
set -u
twik=$1
. "$(dirname "$0")/tmux_pane.sh" keys
command -v python3 >/dev/null || { echo "python3 missing"; exit 77; }

# Records the bytes it reads, one read per line, as Python writes them.
cat >"$tmp/record.py" <<'PY'
import os, sys
out = open(sys.argv[1], "ab", buffering=0)
while True:
    b = os.read(0, 100)
    if not b:
        break
    out.write(repr(b).encode() + b"\n")
PY
mkdir -p "$tmp/bin"
cat >"$tmp/bin/telnet" <<SCRIPT
#!/bin/sh
stty raw -echo
echo "fake telnet \$*"
printf '\033[>4;2mguest ready'
exec python3 "$tmp/record.py" "$tmp/rx.\$2"
SCRIPT
chmod +x "$tmp/bin/telnet"

fail() {
    failed=1
    echo "FAIL: $*"
    echo "--- guest received ---"
    cat "$tmp/rx.2000" 2>/dev/null
    echo "--- shell after twik received ---"
    cat "$tmp/after" 2>/dev/null
    echo "--- screen ---"
    screen 2>/dev/null
    exit 1
}
got() { [ -f "$2" ] && [ "$(cat "$2")" = "$1" ]; }

t -f /dev/null new-session -d -s main -x 80 -y 24 \
    "env PATH='$tmp/bin:$PATH' '$twik'; echo \"twik ended: \$?\"; stty raw -echo; python3 '$tmp/record.py' '$tmp/after'"
t set -g extended-keys on
wait_until on_screen "TWIK>" || fail "no prompt"

t send-keys -t main "r0 guest" Enter
wait_until on_screen "guest ready" || fail "the guest did not start"
t send-keys -t main C-Tab
wait_until got "b'\\x1b[9;5u'" "$tmp/rx.2000" || fail "the guest did not get encoded keys"

t send-keys -t main C-x
wait_until on_screen "TWIK>" || fail "Ctrl+X did not bring the prompt"
# At the prompt the pane sends plain keys: Ctrl+Tab is nothing, "show" a command.
t send-keys -t main C-Tab "show" Enter
wait_until on_screen "sid      command      name" || fail "show did not run at the prompt"

t send-keys -t main "0" Enter
sleep 0.3
t send-keys -t main C-Tab
wait_until got "$(printf '%s\n%s' "b'\\x1b[9;5u'" "b'\\x1b[9;5u'")" "$tmp/rx.2000" ||
    fail "switching back did not turn the encoding on again"

t send-keys -t main C-p
wait_until on_screen "twik ended: 1" || fail "Ctrl+P did not end twik with status 1"
sleep 0.3
t send-keys -t main C-Tab a
wait_until got "b'a'" "$tmp/after" || fail "the shell after twik does not get plain keys"
echo "ok: the guest gets encoded keys, twik's keys act, the prompt and the shell get plain keys"
