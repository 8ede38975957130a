#!/usr/bin/env bash
# Builds the Debian package from a build tree and checks it:
#  - metadata: name, version, architecture, maintainer, section, description,
#    and dependencies on telnet and on the C library;
#  - contents: twik and twik-lab in /usr/bin, their manual pages in
#    /usr/share/man/man1, owned by root, nothing else outside /usr/share/doc
#    (and lintian's overrides file);
#  - /usr/share/doc/twik: the copyright file in Debian's machine-readable
#    format with the licence text of LICENSE, and a changelog.gz whose latest
#    entry is this version;
#  - lintian finds no errors, warnings or informational tags;
#  - the packaged twik refuses a non-terminal standard input as it should.
# Then, only as root and when CI is set (to anything but "false") or
# TWIK_PACKAGE_INSTALL_TEST=1, and only for a build without sanitizers:
# installs it with dpkg -i, runs twik from PATH, finds the manual page with
# man -w, and removes it with dpkg -r, leaving the machine as it was. A twik
# package that was already installed is left alone (that step is skipped).
# Usage: check-deb.sh BUILD_DIR VERSION SANITIZED(0|1)
set -euo pipefail

[ $# -eq 3 ] || { echo "usage: $0 build-dir version sanitized" >&2; exit 2; }
build=$(cd "$1" && pwd)
version=$2
sanitized=$3
src=$(cd "$(dirname "$0")/.." && pwd)

for tool in cpack dpkg-deb dpkg; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

work=$(mktemp -d)
installed_by_us=0
cleanup() {
    if [ "$installed_by_us" -eq 1 ]; then
        dpkg -r twik >/dev/null 2>&1 || echo "WARNING: dpkg -r twik failed; remove it by hand" >&2
    fi
    rm -rf "$work"
}
trap cleanup EXIT

failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

# --- Build ---------------------------------------------------------------------
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    echo "FAIL: cpack -G DEB failed" >&2
    exit 1
fi
shopt -s nullglob
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] || { ls -la "$work/out" >&2; echo "FAIL: expected one .deb, found ${#debs[@]}" >&2; exit 1; }
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "twik_${version}_${arch}.deb" ] || fail "package file is $(basename "$deb"), not twik_${version}_${arch}.deb"

# --- Metadata --------------------------------------------------------------------
echo "== dpkg-deb --info $(basename "$deb")"
dpkg-deb --info "$deb"
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = twik ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', the project is $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)', dpkg says $arch"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer '$(field Maintainer)' is not 'Name <address>'"
[ "$(field Section)" = net ] || fail "Section is '$(field Section)'"
depends=$(field Depends)
# Each alternative group, split at commas; telnet must be one of them.
grep -Eq '(^|, *)telnet( |,|$)' <<<"$depends" || fail "Depends '$depends' does not name telnet"
grep -Eq '(^|, *)libc6( |,|$)' <<<"$depends" || fail "Depends '$depends' lacks libc6 (dpkg-shlibdeps did not run?)"
description=$(field Description)
[ "$(head -n 1 <<<"$description")" != "" ] || fail "the Description has no summary line"
[ "$(wc -l <<<"$description")" -ge 2 ] || fail "the Description has no long text"
grep -q 'twik-lab' <<<"$description" || fail "the Description does not mention twik-lab"
long=$(awk 'length($0) > 80' <<<"$description")
[ -z "$long" ] || fail "Description lines longer than 80 columns: $long"

# --- Contents --------------------------------------------------------------------
echo "== dpkg-deb --contents $(basename "$deb")"
dpkg-deb --contents "$deb" | tee "$work/contents"
# mode owner size date time path
entry() { awk -v p="$1" '$6 == p { print $1, $2 }' "$work/contents"; }
expect() { # path mode
    local e
    e=$(entry "$1")
    [ -n "$e" ] || { fail "$1 is not in the package"; return; }
    [ "$e" = "$2 root/root" ] || fail "$1 is '$e', expected '$2 root/root'"
}
expect ./usr/bin/twik -rwxr-xr-x
expect ./usr/bin/twik-lab -rwxr-xr-x
expect ./usr/share/man/man1/twik.1.gz -rw-r--r--
expect ./usr/share/man/man1/twik-lab.1.gz -rw-r--r--
expect ./usr/share/doc/twik/copyright -rw-r--r--
expect ./usr/share/doc/twik/changelog.gz -rw-r--r--
stray=$(awk '$1 !~ /^d/ { print $6 }' "$work/contents" |
    grep -Ev '^\./usr/(bin/(twik|twik-lab)|share/man/man1/(twik|twik-lab)\.1\.gz|share/doc/twik/.*|share/lintian/overrides/twik)$' || true)
[ -z "$stray" ] || fail "unexpected files in the package: $(paste -sd ' ' - <<<"$stray")"

dpkg-deb -x "$deb" "$work/root"
for page in twik twik-lab; do
    th=$(gzip -dc "$work/root/usr/share/man/man1/$page.1.gz" | grep -m 1 '^\.TH ' || true)
    [[ "$th" == *"\"twik $version\""* ]] || fail "$page.1.gz: header '$th' does not name twik $version"
done

# The copyright file: the machine-readable format, the holder and the licence
# text exactly as in LICENSE (the paragraph "License: Expat" with its text,
# "." lines standing for blank ones).
doc=$work/root/usr/share/doc/twik
if [ -f "$doc/copyright" ]; then
    head -n 1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
        fail "copyright: the first line is not the copyright-format 1.0 Format field"
    holder=$(sed -n 's/^Copyright (c) //p' "$src/LICENSE")
    grep -qx "Copyright: $holder" "$doc/copyright" || fail "copyright: no 'Copyright: $holder' as in LICENSE"
    awk '/^License: Expat$/ { text = 1; next } text && /^ / { print; next } { text = 0 }' "$doc/copyright" |
        sed 's/^ //; s/^\.$//' >"$work/licence.deb"
    sed -n '/^Permission/,$p' "$src/LICENSE" >"$work/licence.src"
    [ -s "$work/licence.src" ] || fail "LICENSE has no paragraph starting 'Permission'"
    diff -u "$work/licence.src" "$work/licence.deb" >&2 || fail "copyright: the Expat text differs from LICENSE (diff above)"
fi
# The changelog's latest entry is the version being packaged: a new version
# needs its entry in packaging/changelog.
if [ -f "$doc/changelog.gz" ]; then
    top=$(gzip -dc "$doc/changelog.gz" | head -n 1 || true)
    [[ "$top" == "twik ($version) "* ]] || fail "changelog.gz begins '$top', not with an entry for twik ($version)"
fi

if [ "$sanitized" = 0 ] && command -v file >/dev/null; then
    for prog in twik twik-lab; do
        file -b "$work/root/usr/bin/$prog" | grep -q 'not stripped' && fail "/usr/bin/$prog is not stripped"
    done
fi

# --- lintian ---------------------------------------------------------------------
# Debian's own checker: no error, no warning, and no informational tag either
# (each one is fixed, or overridden with its reason in an overrides file the
# package ships as /usr/share/lintian/overrides/twik).
# A sanitizer build links the sanitizer runtimes and leaves out the hardening
# flags, so its package is not the one that ships and is not judged here.
lintian_missing=0
if [ "$sanitized" != 0 ]; then
    echo "lintian skipped: a sanitizer build is not what the package ships"
elif ! command -v lintian >/dev/null; then
    if [ -n "${CI:-}" ] && [ "${CI:-}" != false ] && [ "${CI:-}" != 0 ]; then
        fail "lintian is not installed (scripts/deps.sh installs it)"
    else
        echo "lintian skipped: not installed (scripts/deps.sh installs it)"
        lintian_missing=1
    fi
else
    echo "== lintian --fail-on error,warning,info --display-info $(basename "$deb")"
    # Without the advice lintian prints on stderr when it runs as root.
    if lintian --fail-on error,warning,info --display-info "$deb" 2>"$work/lintian.err"; then
        echo "lintian: no errors, warnings or informational tags"
    else
        grep -v 'running with root privileges is not recommended' "$work/lintian.err" >&2 || true
        fail "lintian found problems in $(basename "$deb") (tags above)"
    fi
fi

# The packaged binary itself, before anything is installed.
# check_refuses_pipe TWIK SEARCH_PATH: with standard input from /dev/null, twik must print
# "Please run in the tty" and end by SIGABRT (status 128 + 6 from the shell).
check_refuses_pipe() {
    local status
    # An inner shell waits for it, so that its "Aborted" notice goes nowhere.
    status=$(PATH=$2 bash -c '"$0" </dev/null >"$1" 2>&1; echo $?' "$1" "$work/refuse.out" 2>/dev/null)
    [ "$status" -eq 134 ] || fail "$1 </dev/null ended with status $status, not 134 (SIGABRT)"
    grep -q 'Please run in the tty' "$work/refuse.out" || fail "$1 </dev/null did not print 'Please run in the tty'"
}
check_refuses_pipe "$work/root/usr/bin/twik" "$PATH"

# --- Install, use, remove ------------------------------------------------------------
allowed=0
if [ "${TWIK_PACKAGE_INSTALL_TEST:-0}" = 1 ]; then allowed=1; fi
if [ -n "${CI:-}" ] && [ "${CI:-}" != false ] && [ "${CI:-}" != 0 ]; then allowed=1; fi
if [ "$(id -u)" -ne 0 ] || [ "$allowed" -ne 1 ]; then
    echo "install check skipped: needs root and CI=true or TWIK_PACKAGE_INSTALL_TEST=1"
elif [ "$sanitized" != 0 ]; then
    echo "install check skipped: a sanitizer build is not what the package ships"
elif dpkg-query -W -f='${Status}' twik 2>/dev/null | grep -q 'ok installed'; then
    echo "install check skipped: a twik package is already installed here; leaving it alone"
else
    echo "== dpkg -i $(basename "$deb")"
    installed_by_us=1
    if ! dpkg -i "$deb"; then
        fail "dpkg -i failed (is telnet installed?)"
    else
        # The system's own PATH, so that nothing of the build tree is found.
        syspath=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
        where=$(PATH=$syspath bash -c 'command -v twik' || true)
        [ "$where" = /usr/bin/twik ] || fail "twik from PATH is '$where', not /usr/bin/twik"
        [ -n "$where" ] && check_refuses_pipe twik "$syspath"
        # Slim container images tell dpkg to leave out every manual page.
        if grep -Eqs '^path-exclude.*/usr/share/man' /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d/*; then
            echo "man check skipped: dpkg here is set to leave out /usr/share/man"
        else
            page=$(env -u MANPATH man -w twik 2>/dev/null || true)
            [ "$page" = /usr/share/man/man1/twik.1.gz ] || fail "man -w twik gives '$page'"
            page=$(env -u MANPATH man -w twik-lab 2>/dev/null || true)
            [ "$page" = /usr/share/man/man1/twik-lab.1.gz ] || fail "man -w twik-lab gives '$page'"
            env -u MANPATH LC_ALL=C MANWIDTH=80 man twik 2>/dev/null | grep -q 'twik - run up to ten router consoles' ||
                fail "man twik does not show the NAME line"
        fi
        PATH=$syspath twik-lab --help >/dev/null || fail "twik-lab --help from PATH failed"
    fi
    echo "== dpkg -r twik"
    if dpkg -r twik; then
        installed_by_us=0
    else
        fail "dpkg -r twik failed"
    fi
    status=$(dpkg-query -W -f='${Status}' twik 2>/dev/null || true)
    case "$status" in
    "" | *not-installed) ;;
    *) fail "after dpkg -r, dpkg still lists twik as '$status'" ;;
    esac
    [ ! -e /usr/bin/twik ] || fail "/usr/bin/twik is still there after dpkg -r"
    [ ! -e /usr/share/man/man1/twik.1.gz ] || fail "the manual page is still there after dpkg -r"
    [ "$failed" -ne 0 ] || echo "installed, used and removed: ok"
fi

[ "$failed" -eq 0 ] || exit 1
# Everything else passed, but the package was not judged by lintian: a skip.
if [ "$lintian_missing" -eq 1 ]; then
    echo "package $(basename "$deb"): ok, but lintian did not run"
    exit 77
fi
echo "package $(basename "$deb"): ok"
