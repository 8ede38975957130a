#!/usr/bin/env bash
# "cmake --install BUILD --prefix P" puts twik and twik-lab in P/bin and their
# manual pages in P/share/man/man1, where PATH and man find them, and the
# copyright file and changelog.gz in P/share/doc/twik.
# Usage: check-install-tree.sh BUILD_DIR
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 build-dir" >&2; exit 2; }
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 || { cat "$prefix.log" >&2; rm -f "$prefix.log"; exit 1; }
rm -f "$prefix.log"

failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

# GNUInstallDirs decides the directory names; these are its defaults.
for prog in twik twik-lab; do
    [ -x "$prefix/bin/$prog" ] || fail "$prefix/bin/$prog is missing or not executable"
done
for page in twik twik-lab; do
    f=$prefix/share/man/man1/$page.1.gz
    [ -f "$f" ] || { fail "$f is missing"; continue; }
    gzip -t "$f" || fail "$f is not a valid gzip file"
done
doc=$prefix/share/doc/twik
[ -f "$doc/copyright" ] || fail "$doc/copyright is missing"
gzip -t "$doc/changelog.gz" || fail "$doc/changelog.gz is missing or not a valid gzip file"

if command -v man >/dev/null; then
    found=$(man -M "$prefix/share/man" -w twik 2>/dev/null || true)
    [ "$found" = "$prefix/share/man/man1/twik.1.gz" ] || fail "man -M P/share/man -w twik gives '$found'"
    LC_ALL=C MANWIDTH=80 man -M "$prefix/share/man" twik-lab 2>/dev/null | grep -q 'twik-lab - serve simulated router consoles' ||
        fail "man twik-lab from the prefix does not show its NAME line"
fi
found=$(env PATH="$prefix/bin:/usr/bin:/bin" bash -c 'command -v twik' || true)
[ "$found" = "$prefix/bin/twik" ] || fail "twik from PATH=P/bin:... is '$found'"

[ "$failed" -eq 0 ] || { find "$prefix" >&2; exit 1; }
echo "installed under a prefix: bin/twik bin/twik-lab share/man/man1/twik.1.gz share/man/man1/twik-lab.1.gz share/doc/twik/{copyright,changelog.gz}"
