#!/usr/bin/env bash
# Memcheck: the unit tests, and twik driven through its main paths on a
# pseudo-terminal, both under valgrind. Any memory error or definite leak fails
# the stage.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/deps.sh valgrind

# The plain build of scripts/test.sh; made here when the stage runs alone.
[ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target unit_tests twik

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
show_logs() { # valgrind logs, one per process
    for f in "$work"/vg.*.log; do
        [ -e "$f" ] && grep -q . "$f" && { echo "--- $f"; cat "$f"; }
    done
}

summary() { # log-kind: one line per distinct summary, with how many processes had it
    grep -h "ERROR SUMMARY" "$work"/vg."$1".*.log | sed 's/^==[0-9]*== //' | sort | uniq -c
}

echo "unit tests under valgrind"
# This test's forked child checks its own terminal with ioctls (TIOCGSID) that
# valgrind does not model; the plain and sanitizer runs cover it.
not_under_valgrind=Sessions.ChildGetsTheSlaveWithTheGivenSettingsAndSize
if ! valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite \
    --trace-children=no --log-file="$work/vg.unit.%p.log" \
    build/unit_tests --gtest_death_test_style=threadsafe --gtest_brief=1 \
    --gtest_filter=-"$not_under_valgrind"; then
    show_logs
    echo "memcheck: the unit tests failed or valgrind reported errors"
    exit 1
fi
summary unit
rm -f "$work"/vg.*.log

# Sessions run a stand-in telnet: it greets and then echoes what it gets.
mkdir "$work/bin"
cat >"$work/bin/telnet" <<'SH'
#!/bin/sh
echo "stand-in router $*"
exec cat
SH
chmod +x "$work/bin/telnet"

echo "twik under valgrind on a pseudo-terminal"
status=0
PATH="$work/bin:$PATH" python3 tools/drive_twik.py \
    valgrind --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
    --trace-children=no --log-file="$work/vg.twik.%p.log" build/twik || status=$?
case $status in
1) summary twik ;;
99)
    show_logs
    echo "memcheck: valgrind reported errors in twik"
    exit 1
    ;;
*)
    show_logs
    echo "memcheck: twik's dialogue failed (status $status, expected twik's usual 1)"
    exit 1
    ;;
esac
echo "memcheck: no errors"
