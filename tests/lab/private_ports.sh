# Sourced first by the tests that run twik against twik-lab on the fixed
# router ports: they run on a private loopback when they can (root, in a
# network namespace of their own), so that the ports clash with nothing on
# the machine; without tmux or telnet, or when a port they need is taken by
# someone else's lab, they are skipped (exit 77).
# Usage, in the test before anything else (the test's own arguments stay):
#   first_port=2000 last_port=2009
#   . private_ports.sh
if [ -z "${TWIK_NETNS:-}" ] && [ "$(id -u)" = 0 ] && command -v ip >/dev/null &&
    unshare -n true 2>/dev/null; then
    exec unshare -n env TWIK_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi

command -v tmux >/dev/null || { echo "tmux missing"; exit 77; }
command -v telnet >/dev/null || { echo "telnet missing"; exit 77; }
for port in $(seq "$first_port" "$last_port"); do
    if (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then
        echo "port $port is taken: not running against someone else's lab"
        exit 77
    fi
done
