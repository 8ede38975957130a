#!/usr/bin/env bash
# Builds twik and runs it. When no router lab listens on 127.0.0.1 ports
# 2000-2009, the simulated lab (twik-lab) is started for the duration and
# stopped when twik exits; otherwise the lab already running is used.
# Only twik and twik-lab are built (scripts/test.sh builds everything).
# Arguments are passed to twik. twik's own quit (Ctrl+P, a signal it handles:
# status 1) ends the script with status 0; any other status is passed on.
# twik runs in the directory the script was started from, so that the
# records of "log N" go there; twik-lab's log stays in the build directory.
# TWIK_BIN overrides the program run (default: twik in the build directory),
# e.g. to try the lab handling with a stand-in; TWIK_BUILD_DIR the build
# directory (default: build in the source tree). Both, when relative, are
# taken from the directory the script was started from.
set -e

CALLER_DIR=$PWD
# A path relative to the caller's directory, made absolute; a bare command
# name (no slash) stays as it is, to be found in PATH.
from_caller() {
    case $1 in
    /* | "") printf '%s\n' "$1" ;;
    */*) printf '%s/%s\n' "$CALLER_DIR" "$1" ;;
    *) if [ "$2" = dir ]; then printf '%s/%s\n' "$CALLER_DIR" "$1"; else printf '%s\n' "$1"; fi ;;
    esac
}
TWIK_BIN=$(from_caller "${TWIK_BIN:-}" program)
TWIK_BUILD_DIR=$(from_caller "${TWIK_BUILD_DIR:-}" dir)

cd "$(dirname "$0")/.."

FIRST_PORT=2000
LAST_PORT=2009
BUILD_DIR=${TWIK_BUILD_DIR:-$PWD/build}
TWIK_BIN=${TWIK_BIN:-$BUILD_DIR/twik}

# Installs the packages of the commands that are missing (needs root or sudo).
install_missing() {
    local missing=() sudo=""
    command -v cmake >/dev/null || missing+=(cmake)
    command -v ninja >/dev/null || missing+=(ninja-build)
    command -v g++ >/dev/null || missing+=(g++)
    command -v telnet >/dev/null || missing+=(telnet)
    [ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null || {
            echo "run.sh: please install: ${missing[*]}" >&2
            exit 1
        }
        sudo=sudo
    fi
    echo "run.sh: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get install -y "${missing[@]}" ||
        { $sudo apt-get update && $sudo apt-get install -y "${missing[@]}"; }
}

# True when something accepts connections on 127.0.0.1:port.
listening() {
    local port=$1
    if command -v ss >/dev/null; then
        # Wildcard listeners take loopback connections too.
        ss -Hltn "sport = :$port" | awk '{print $4}' |
            grep -Eq "^(127\.0\.0\.1|0\.0\.0\.0|\*|\[::\]|\[::ffff:127\.0\.0\.1\]):$port$"
    else
        timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null
    fi
}

lab_running() {
    local port
    for ((port = FIRST_PORT; port <= LAST_PORT; port++)); do
        listening "$port" && return 0
    done
    return 1
}

LAB_PID=""
# Runs from the EXIT trap.
# shellcheck disable=SC2317
stop_lab() {
    [ -n "$LAB_PID" ] || return 0
    kill "$LAB_PID" 2>/dev/null || true
    wait "$LAB_PID" 2>/dev/null || true
    LAB_PID=""
}

# Starts twik-lab and waits until it reports that it listens.
start_lab() {
    local log=$BUILD_DIR/twik-lab.log i
    "$BUILD_DIR/twik-lab" --base-port "$FIRST_PORT" >"$log" 2>&1 </dev/null &
    LAB_PID=$!
    trap stop_lab EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM HUP
    for ((i = 0; i < 100; i++)); do
        grep -q listening "$log" && return 0
        kill -0 "$LAB_PID" 2>/dev/null || break
        sleep 0.1
    done
    echo "run.sh: twik-lab did not start:" >&2
    cat "$log" >&2
    exit 1
}

install_missing
if [ -f "$BUILD_DIR/CMakeCache.txt" ]; then
    cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo # keep the generator it has
else
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$BUILD_DIR" --target twik twik-lab

if lab_running; then
    echo "run.sh: a router lab already listens on ports $FIRST_PORT-$LAST_PORT; using it"
else
    echo "run.sh: starting the simulated lab ($BUILD_DIR/twik-lab) on ports $FIRST_PORT-$LAST_PORT"
    start_lab
fi

status=0
cd "$CALLER_DIR"
"$TWIK_BIN" "$@" || status=$?
# 1 is how twik always ends (Ctrl+P, SIGINT, SIGTERM, SIGHUP, a hung-up
# terminal): a clean end here. Anything else (134 for an abort, 128+N for a
# signal it did not handle) is passed on.
[ "$status" -eq 1 ] && status=0
exit "$status"
