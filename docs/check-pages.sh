#!/usr/bin/env bash
# Every manual page renders without a single warning: groff with all warnings
# on, and mandoc's linter when mandoc is installed. The page header names the
# project's version.
# Usage: check-pages.sh VERSION PAGE...
set -euo pipefail

[ $# -ge 2 ] || { echo "usage: $0 version page..." >&2; exit 2; }
version=$1
shift
command -v groff >/dev/null || { echo "groff is needed (package groff-base)" >&2; exit 1; }
have_mandoc=0
command -v mandoc >/dev/null && have_mandoc=1

failed=0
for page in "$@"; do
    name=$(basename "$page")
    out=$(groff -man -ww -z "$page" 2>&1) || { echo "FAIL: groff failed on $name" >&2; failed=1; }
    if [ -n "$out" ]; then
        echo "FAIL: groff warns about $name:" >&2
        echo "$out" >&2
        failed=1
    fi
    # Rendered for a narrow terminal too: long unbreakable words warn there.
    out=$(groff -man -ww -z -rLL=60n "$page" 2>&1)
    if [ -n "$out" ]; then
        echo "FAIL: groff warns about $name at 60 columns:" >&2
        echo "$out" >&2
        failed=1
    fi
    if [ "$have_mandoc" -eq 1 ]; then
        out=$(mandoc -T lint -W style "$page" 2>&1) || true
        if [ -n "$out" ]; then
            echo "FAIL: mandoc -T lint reports for $name:" >&2
            echo "$out" >&2
            failed=1
        fi
    fi
    th=$(grep -m 1 '^\.TH ' "$page" || true)
    case "$th" in
    *"\"twik $version\""*) ;;
    *)
        echo "FAIL: $name: the .TH line should name \"twik $version\": $th" >&2
        failed=1
        ;;
    esac
done

[ "$failed" -eq 0 ] || exit 1
if [ "$have_mandoc" -eq 1 ]; then
    echo "$# pages: no groff warnings, mandoc lint clean, version $version"
else
    echo "$# pages: no groff warnings, version $version (mandoc not installed: lint skipped)"
fi
