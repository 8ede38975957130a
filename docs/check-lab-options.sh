#!/usr/bin/env bash
# twik-lab's manual page and its --help text list the same long options.
# Usage: check-lab-options.sh TWIK_LAB PAGE
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 twik-lab page" >&2; exit 2; }
lab=$1 page=$2

help=$("$lab" --help) || { echo "FAIL: $lab --help exited with status $?" >&2; exit 1; }
options_in() { grep -o -- '--[a-z][a-z-]*' | LC_ALL=C sort -u; }
from_help=$(options_in <<<"$help")
# The page as a reader sees it: plain ASCII, no bold or underlining.
from_page=$(groff -man -Tascii -P-cbou "$page" 2>/dev/null | options_in)

[ -n "$from_help" ] || { echo "FAIL: no options found in twik-lab --help" >&2; exit 1; }
undocumented=$(LC_ALL=C comm -23 <(echo "$from_help") <(echo "$from_page"))
stale=$(LC_ALL=C comm -13 <(echo "$from_help") <(echo "$from_page"))
failed=0
[ -z "$undocumented" ] || { echo "FAIL: options of twik-lab --help missing from $(basename "$page"): $undocumented" >&2; failed=1; }
[ -z "$stale" ] || { echo "FAIL: options in $(basename "$page") that twik-lab --help does not list: $stale" >&2; failed=1; }
[ "$failed" -eq 0 ] || exit 1
echo "twik-lab options documented: $(echo "$from_help" | paste -sd ' ' -)"
