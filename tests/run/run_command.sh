#!/usr/bin/env bash
# The run command, scripts/run.sh, from a fresh build directory with a stand-in
# for twik: it builds twik and twik-lab and nothing else, starts the simulated
# lab for the program and stops it afterwards, passes the arguments on, ends
# with status 0 when the program quits as twik does (status 1) and passes any
# other status on. The program runs in the caller's directory, and paths
# given relative to it (TWIK_BIN, TWIK_BUILD_DIR) are taken from there; the
# lab's log stays in the build directory. Usage: run_command.sh SOURCE_DIR
set -u
src=$(cd "$1" && pwd)

# A private loopback, so that the lab run.sh starts on the fixed ports clashes
# with nothing on the machine.
if [ -z "${TWIK_NETNS:-}" ] && [ "$(id -u)" = 0 ] && command -v ip >/dev/null &&
    unshare -n true 2>/dev/null; then
    exec unshare -n env TWIK_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for port in $(seq 2000 2009); do
    if port_open "$port"; then
        echo "port $port is taken: not starting a lab next to someone else's"
        exit 77
    fi
done

tmp=$(mktemp -d /tmp/twik-run-test.XXXXXX)
failed=0
cleanup() {
    if [ "$failed" = 1 ]; then echo "files kept in $tmp"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT
fail() {
    failed=1
    echo "FAIL: $*"
    exit 1
}

# The stand-in notes its arguments and whether router 1's console answers,
# then ends as its first argument says: a status, or a signal it dies of.
cat >"$tmp/twik" <<'STANDIN'
#!/usr/bin/env bash
ulimit -c 0
echo "args: $*" >"$STANDIN_NOTES"
echo "cwd: $(pwd -P)" >>"$STANDIN_NOTES"
if (exec 3<>/dev/tcp/127.0.0.1/2001) 2>/dev/null; then
    echo "lab: listening" >>"$STANDIN_NOTES"
fi
case $1 in
abort) kill -ABRT $$ ;;
term) kill -TERM $$ ;;
*) exit "$1" ;;
esac
STANDIN
# run.sh installs a missing telnet before it builds; the stand-in needs none.
mkdir "$tmp/bin"
printf '#!/bin/sh\nexit 1\n' >"$tmp/bin/telnet"
chmod +x "$tmp/twik" "$tmp/bin/telnet"
command -v telnet >/dev/null || PATH=$PATH:$tmp/bin
export PATH

build=$tmp/build
# Run from a directory of its own, the paths relative to it.
mkdir "$tmp/caller"
caller=$(cd "$tmp/caller" && pwd -P)
export TWIK_BIN=../twik TWIK_BUILD_DIR=../build STANDIN_NOTES=$tmp/notes
# Two compile jobs at most, whatever the machine.
export CMAKE_BUILD_PARALLEL_LEVEL=2

cases=(
    # program's end, run.sh's status
    "1 0"
    "0 0"
    "2 2"
    "abort 134"
    "term 143"
)
for tc in "${cases[@]}"; do
    read -r how want <<<"$tc"
    rm -f "$tmp/notes"
    (cd "$tmp/caller" && bash "$src/scripts/run.sh" "$how" extra-arg </dev/null >"$tmp/out" 2>&1)
    got=$?
    [ "$got" = "$want" ] || { cat "$tmp/out"; fail "program ending with '$how': run.sh exit $got, expected $want"; }
    grep -qx "args: $how extra-arg" "$tmp/notes" 2>/dev/null ||
        fail "program ending with '$how' was not run with the arguments: $(cat "$tmp/notes" 2>/dev/null)"
    grep -qx 'lab: listening' "$tmp/notes" ||
        { cat "$tmp/out"; fail "no lab listened while the program ran"; }
    grep -qxF "cwd: $caller" "$tmp/notes" ||
        fail "the program did not run in the caller's directory: $(grep cwd: "$tmp/notes")"
    grep -q listening "$build/twik-lab.log" 2>/dev/null ||
        fail "the lab's log is not in the build directory"
    for port in 2000 2009; do
        port_open "$port" && fail "the lab still listens on port $port after run.sh ended"
    done
done

# Only the two programs were built: no test, benchmark or fuzzing binary.
programs=$(find "$build" -maxdepth 1 -type f -perm -u+x -printf '%f\n' | LC_ALL=C sort | paste -sd ' ' -)
[ "$programs" = "twik twik-lab" ] || fail "run.sh built: $programs"
leftover=$(find "$build" -type f -perm -u+x ! -name twik ! -name twik-lab ! -path '*/CMakeFiles/*' -printf '%P\n')
[ -z "$leftover" ] || fail "run.sh built other programs too: $leftover"
echo "run command test passed"
