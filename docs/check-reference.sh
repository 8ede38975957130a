#!/usr/bin/env bash
# The command and key reference is written three times: the help text that
# twik prints (tty/command.cpp), the manual page and the README. This check
# reads all three and fails when they disagree:
#  - every command and key of the help text is in the manual page and in the
#    README (the help's session-number placeholder is written N there);
#  - the manual page's COMMANDS and KEYS list the same commands and keys as
#    the README's "Command and key reference" tables;
#  - the manual page's copy of the help text (under "?") is the program's.
# Usage: check-reference.sh COMMAND_CPP MANPAGE README
set -euo pipefail

[ $# -eq 3 ] || { echo "usage: $0 command.cpp twik.1 README.md" >&2; exit 2; }
console=$1 manpage=$2 readme=$3
for f in "$console" "$manpage" "$readme"; do
    [ -r "$f" ] || { echo "cannot read $f" >&2; exit 2; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# --- Help text: the string literals of help_text[] in command.cpp ----------
# Prints the help text itself, with its escapes decoded.
help_text() {
    awk '
        /help_text\[\][ \t]*=/ { on = 1 }
        on {
            line = $0
            while (match(line, /"([^"\\]|\\.)*"/)) {
                printf "%s", substr(line, RSTART + 1, RLENGTH - 2)
                line = substr(line, RSTART + RLENGTH)
            }
            if (line ~ /;/) exit
        }' "$console" |
        sed -e 's/\\n/\n/g' -e "s/\\\\'/'/g" -e 's/\\"/"/g' -e 's/\\\\/\\/g'
}
help_text >"$tmp/help.txt"

# The word the help uses for a session number, from "'d' is session number".
placeholder=$(sed -n "s/.*'\([^']*\)' is session number.*/\1/p" "$tmp/help.txt" | head -n 1)
[ -n "$placeholder" ] || { echo "FAIL: no session-number placeholder found in the help text" >&2; exit 1; }

# Each help line is "ENTRY   description": the entry ends at the first run of
# two spaces. Entries of the form Ctrl+<letter> are keys, the rest commands.
awk -v ph="$placeholder" '
    NF == 0 { next }
    {
        entry = $0
        if (match(entry, /  +/)) entry = substr(entry, 1, RSTART - 1)
        if (entry ~ /^Ctrl\+.$/) {
            print "Ctrl+" toupper(substr(entry, 6)) > keys
            next
        }
        n = split(entry, w, " ")
        out = ""
        for (i = 1; i <= n; i++) out = out (i > 1 ? " " : "") (w[i] == ph ? "N" : w[i])
        print out > cmds
    }' keys="$tmp/help.keys" cmds="$tmp/help.cmds" "$tmp/help.txt"

# --- Manual page: the tags of .TP items under COMMANDS and KEYS -------------
# Prints "SECTION<TAB>item" for every tag; a tag "A, B" gives two items.
man_tags() {
    awk '
        # The text of a line as the reader sees it: macro arguments joined
        # (font-alternating macros join without spaces), escapes removed.
        function plain(s,    macro, args, n, a, i, sep, out, q) {
            if (s ~ /^\.[A-Z][A-Z]?([ \t]|$)/) {
                macro = s; sub(/[ \t].*/, "", macro)
                args = substr(s, length(macro) + 1)
                n = 0
                while (args != "") {
                    sub(/^[ \t]+/, "", args)
                    if (args == "") break
                    if (substr(args, 1, 1) == "\"") {
                        q = index(substr(args, 2), "\"")
                        if (q == 0) q = length(args)
                        a[++n] = substr(args, 2, q - 1)
                        args = substr(args, q + 2)
                    } else {
                        a[++n] = args; sub(/[ \t].*/, "", a[n])
                        args = substr(args, length(a[n]) + 1)
                    }
                }
                sep = (macro == ".B" || macro == ".I" || macro == ".SM") ? " " : ""
                out = ""
                for (i = 1; i <= n; i++) out = out (i > 1 ? sep : "") a[i]
                s = out
            }
            gsub(/\\f(\(..|\[[^]]*\]|.)/, "", s)
            gsub(/\\-/, "-", s)
            gsub(/\\&/, "", s)
            gsub(/\\e/, "\\", s)
            return s
        }
        /^\.SH/ { sect = plain($0); sub(/^\.SH[ \t]*/, "", sect); gsub(/"/, "", sect); next }
        /^\.TP/ { want = 1; next }
        want && /^\.\\"/ { next }
        want {
            want = 0
            if (sect != "COMMANDS" && sect != "KEYS") next
            tag = plain($0)
            n = split(tag, parts, /, /)
            for (i = 1; i <= n; i++) print sect "\t" parts[i]
        }' "$manpage"
}
man_tags >"$tmp/man.tags"
awk -F'\t' '$1 == "COMMANDS" { print $2 }' "$tmp/man.tags" >"$tmp/man.cmds"
awk -F'\t' '$1 == "KEYS" { print $2 }' "$tmp/man.tags" >"$tmp/man.keys"

# The help text as the manual page shows it: the example under the "?" item.
awk '
    /^\.TP/ { tp = 1; next }
    tp { tp = 0; item = $0; next }
    item == ".B ?" && /^\.EX/ { on = 1; next }
    on && /^\.EE/ { exit }
    on { print }
' "$manpage" | sed -e 's/\\-/-/g' -e 's/\\(aq/'"'"'/g' -e 's/\\&//g' >"$tmp/man.help"

# --- README: first-column code spans of the reference tables -----------------
readme_items() { # subsection-title
    awk -v want="$1" '
        /^## / { inref = ($0 ~ /^## Command and key reference/); sub3 = ""; next }
        inref && /^### / { sub3 = $0; sub(/^### +/, "", sub3); next }
        inref && sub3 == want && /^\|/ {
            cell = $0
            sub(/^\|[ \t]*/, "", cell)
            sub(/[ \t]*\|.*/, "", cell)
            while (match(cell, /`[^`]+`/)) {
                print substr(cell, RSTART + 1, RLENGTH - 2)
                cell = substr(cell, RSTART + RLENGTH)
            }
        }' "$readme"
}
readme_items Commands >"$tmp/readme.cmds"
readme_items Keys >"$tmp/readme.keys"

# --- Comparisons ---------------------------------------------------------------
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

for list in help.cmds help.keys man.cmds man.keys readme.cmds readme.keys; do
    [ -s "$tmp/$list" ] || fail "found no entries for $list (has the layout changed?)"
done

# contained-in SMALL BIG: prints the lines of SMALL missing from BIG.
missing_from() { LC_ALL=C comm -23 <(LC_ALL=C sort -u "$1") <(LC_ALL=C sort -u "$2"); }

check_subset() { # what small big where
    local m
    m=$(missing_from "$2" "$3")
    [ -z "$m" ] || fail "$1 named by the help text but missing from $4: $(echo "$m" | paste -sd '|' -)"
}
check_subset commands "$tmp/help.cmds" "$tmp/man.cmds" "the manual page's COMMANDS"
check_subset keys "$tmp/help.keys" "$tmp/man.keys" "the manual page's KEYS"
check_subset commands "$tmp/help.cmds" "$tmp/readme.cmds" "the README's Commands table"
check_subset keys "$tmp/help.keys" "$tmp/readme.keys" "the README's Keys table"

check_same() { # what man-list readme-list
    local m r
    m=$(missing_from "$2" "$3")
    r=$(missing_from "$3" "$2")
    [ -z "$m" ] || fail "$1 in the manual page but not in the README: $(echo "$m" | paste -sd '|' -)"
    [ -z "$r" ] || fail "$1 in the README but not in the manual page: $(echo "$r" | paste -sd '|' -)"
}
if ! diff -u <(grep -v '^$' "$tmp/help.txt") "$tmp/man.help" >"$tmp/help.diff"; then
    fail "the help text shown under \"?\" in the manual page differs from the program's:"
    cat "$tmp/help.diff" >&2
fi

check_same commands "$tmp/man.cmds" "$tmp/readme.cmds"
check_same keys "$tmp/man.keys" "$tmp/readme.keys"

if [ "$failed" -ne 0 ]; then
    exit 1
fi
echo "help text: $(paste -sd '|' - <"$tmp/help.cmds") / $(paste -sd '|' - <"$tmp/help.keys")"
echo "manual page and README agree: $(sort -u "$tmp/man.cmds" | paste -sd '|' -) / $(sort -u "$tmp/man.keys" | paste -sd '|' -)"
