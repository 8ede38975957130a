#!/usr/bin/env bash
# The README carries copies of two generated texts, each between a
# "<!-- BEGIN name -->" and an "<!-- END name -->" line:
#   docs/screen.txt    the captured session (docs/capture-screen.sh), fenced;
#   bench/results.md   its results table, when the file exists and has one;
#                      until then a pointer to the file.
# Without arguments, rewrites those blocks of README.md from the files.
# With --check README, only compares: fails when the README's screen block is
# not docs/screen.txt, or its bench block is neither the pointer nor a table
# of the same rows and columns as the current one (figures of an earlier run
# of bench/run.sh are fine: bench/results.md has the latest).
set -euo pipefail
cd "$(dirname "$0")/.."

screen_block() {
    [ -s docs/screen.txt ] || { echo "sync-readme: docs/screen.txt is missing or empty" >&2; exit 1; }
    echo '```text'
    cat docs/screen.txt
    echo '```'
}

bench_pointer() {
    echo 'The latest figures are in [bench/results.md](bench/results.md).'
}

# The results table of bench/results.md with the lines that introduce it: the
# text under its "## Results" heading down to the end of the first table there
# (the whole file's first table when it has no such heading); the pointer when
# there is no table.
bench_block() {
    local table=""
    if [ -f bench/results.md ]; then
        table=$(awk '
            /^## Results[[:space:]]*$/ { under = 1; found = 1; n = 0; next }
            /^#/ && under { under = 0 }
            under { text[++n] = $0 }
            under && /^\|/ { intable = 1 }
            intable && !/^\|/ { exit }
            END {
                if (!intable) exit
                start = 1
                while (start <= n && text[start] ~ /^[[:space:]]*$/) start++
                end = n
                while (end >= start && text[end] !~ /^\|/) end--
                for (i = start; i <= end; i++) print text[i]
            }' bench/results.md)
        if [ -z "$table" ] && ! grep -q '^## Results' bench/results.md; then
            table=$(awk '/^\|/ { print; seen = 1; next } seen { exit }' bench/results.md)
        fi
    fi
    if [ -n "$table" ]; then
        printf '%s\n\n' "$table"
        echo 'From a run recorded in [bench/results.md](bench/results.md), which has the latest'
        echo 'figures, the machine they come from and how they were measured.'
    else
        bench_pointer
    fi
}

# replace FILE NAME BLOCKFILE: prints FILE with the lines between the markers
# of NAME replaced by BLOCKFILE's content; fails when the markers are missing.
replace() {
    awk -v name="$2" -v blockfile="$3" '
        $0 == "<!-- BEGIN " name " -->" {
            print
            while ((getline line < blockfile) > 0) print line
            skipping = 1; begun = 1
            next
        }
        $0 == "<!-- END " name " -->" { skipping = 0; ended = 1 }
        !skipping { print }
        END { if (!begun || !ended) { print "sync-readme: no " name " block in the README" > "/dev/stderr"; exit 1 } }
    ' "$1"
}

# block FILE NAME: the lines between the markers of NAME.
block() {
    awk -v name="$2" '
        $0 == "<!-- END " name " -->" { on = 0 }
        on { print }
        $0 == "<!-- BEGIN " name " -->" { on = 1 }
    ' "$1"
}

# shape FILE: the header row and the first cell of every row of its table.
shape() {
    awk -F'|' '/^\|/ && !/^\|[-:| ]*$/ { print (++n == 1 ? $0 : $2) }' "$1"
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
screen_block >"$tmp/screen"
bench_block >"$tmp/bench"
bench_pointer >"$tmp/pointer"

case "${1-}" in
"")
    replace README.md docs/screen.txt "$tmp/screen" >"$tmp/a"
    replace "$tmp/a" bench/results.md "$tmp/bench" >"$tmp/b"
    if cmp -s "$tmp/b" README.md; then
        echo "sync-readme: README.md is up to date"
    else
        cat "$tmp/b" >README.md
        echo "sync-readme: updated README.md"
    fi
    ;;
--check)
    readme=${2:?usage: $0 --check README}
    failed=0
    # The screen: exactly docs/screen.txt.
    block "$readme" docs/screen.txt >"$tmp/readme-screen"
    if ! cmp -s "$tmp/screen" "$tmp/readme-screen"; then
        echo "FAIL: the README's copy of docs/screen.txt is stale:" >&2
        diff -u "$tmp/readme-screen" "$tmp/screen" >&2 || true
        failed=1
    fi
    # The benchmark: the pointer, or a table with the rows and columns of the
    # current one. Its figures may be those of an earlier run.
    block "$readme" bench/results.md >"$tmp/readme-bench"
    if ! cmp -s "$tmp/pointer" "$tmp/readme-bench"; then
        shape "$tmp/readme-bench" >"$tmp/readme-shape"
        shape "$tmp/bench" >"$tmp/bench-shape"
        if ! grep -q . "$tmp/bench-shape" || ! cmp -s "$tmp/readme-shape" "$tmp/bench-shape"; then
            echo "FAIL: the README's benchmark table does not have the rows and columns of bench/results.md's:" >&2
            diff -u "$tmp/readme-shape" "$tmp/bench-shape" >&2 || true
            failed=1
        fi
    fi
    if [ "$failed" -ne 0 ]; then
        echo "Run: bash docs/sync-readme.sh" >&2
        exit 1
    fi
    echo "README carries the current docs/screen.txt and a current bench table (or the pointer)"
    ;;
*)
    echo "usage: $0 [--check README]" >&2
    exit 2
    ;;
esac
