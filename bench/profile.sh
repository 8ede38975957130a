#!/usr/bin/env bash
# Profile of twik's relay paths, in numbers that hardly depend on a busy
# machine: instructions (callgrind) and system calls (strace -c) of the twik
# process per MiB of session output shown, per KiB of pasted keys, and per
# echoed key. Each figure is the difference between a long and a short run
# divided by the difference in work, so start-up and shutdown cancel out.
#
#   bash bench/profile.sh            prints the figures and the hottest functions
#
# Builds twik with -O3 -g in build-bench-prof (BENCH_PROF_DIR to change it).
set -euo pipefail
cd "$(dirname "$0")/.."

want=(cmake ninja-build g++ valgrind strace)
missing=()
for p in "${want[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get install -y --no-install-recommends "${missing[@]}" ||
        { $sudo apt-get update && $sudo apt-get install -y --no-install-recommends "${missing[@]}"; }
fi

build=${BENCH_PROF_DIR:-build-bench-prof}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE="-O3 -DNDEBUG -g" >/dev/null
cmake --build "$build" --target twik twik-bench >/dev/null
twik=$(realpath "$build/twik")
bench=$(realpath "$build/twik-bench")

out=$(mktemp -d /tmp/twik-profile.XXXXXX)
# twik-bench starts "twik" through these: the tool writes one file per twik process.
cat >"$out/twik-callgrind" <<EOF
#!/bin/sh
exec valgrind --tool=callgrind --callgrind-out-file=$out/cg.\$\$ "$twik"
EOF
cat >"$out/twik-strace" <<EOF
#!/bin/sh
exec strace -c -o $out/st.\$\$ "$twik"
EOF
chmod +x "$out/twik-callgrind" "$out/twik-strace"

short() { if [ "$1" = strace ]; then echo st; else echo cg; fi; }

# run TOOL NAME TWIK-BENCH-ARGS...: runs twik-bench with twik under the tool and
# moves the tool's files (one per twik process) to $out/NAME.*
run() {
    local tool=$1 name=$2
    shift 2
    local prefix
    prefix=$(short "$tool")
    rm -f "$out/$prefix".*
    "$bench" --twik "$out/twik-$tool" --systems twik --runs 1 "$@" >/dev/null 2>&1 || true
    local i=0
    for f in "$out/$prefix".*; do
        [ -e "$f" ] || { echo "no $tool output for $name" >&2; return 1; }
        mv "$f" "$out/$name.$i"
        i=$((i + 1))
    done
}
# instructions NAME: total Ir over the files of NAME
instructions() {
    local sum=0
    for f in "$out/$1".*; do
        n=$(callgrind_annotate "$f" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
        sum=$((sum + n))
    done
    echo $sum
}
# syscalls NAME: "name calls" lines summed over the files of NAME
syscalls() {
    cat "$out/$1".* | awk '$1 ~ /^[0-9.]+$/ && NF >= 5 { n = $NF; c = $4; calls[n] += c }
        END { for (n in calls) if (n != "total") print n, calls[n] }' | sort
}
# per SMALL LARGE UNITS LABEL: prints the difference per unit, for instructions and calls
per() {
    local a=$1 b=$2 units=$3 label=$4
    local ia ib
    ia=$(instructions "cg-$a")
    ib=$(instructions "cg-$b")
    awk -v a="$ia" -v b="$ib" -v u="$units" -v l="$label" \
        'BEGIN { printf "%-34s %12.0f instructions\n", l, (b - a) / u }'
    join -a1 -a2 -e 0 -o 0,1.2,2.2 <(syscalls "st-$a") <(syscalls "st-$b") |
        awk -v u="$units" -v l="$label" '{ d = ($3 - $2) / u; if (d >= 0.005) printf "%-34s %12.2f %s\n", l, d, $1 }'
}

echo "profiling twik ($twik); files in $out"
echo "output relay: 1 MiB and 9 MiB"
for tool in callgrind strace; do
    run $tool "$(short $tool)-out1" --tests throughput --output-mib 1
    run $tool "$(short $tool)-out9" --tests throughput --output-mib 9
done
echo "paste: 64 KiB and 1088 KiB"
for tool in callgrind strace; do
    run $tool "$(short $tool)-paste64" --tests paste --paste-kib 64
    run $tool "$(short $tool)-paste1088" --tests paste --paste-kib 1088
done
echo "echo: 20 and 520 keys (twik with 1 and with 10 sessions)"
for tool in callgrind strace; do
    run $tool "$(short $tool)-keys20" --tests latency --keys 20
    run $tool "$(short $tool)-keys520" --tests latency --keys 520
done

echo
echo "== per MiB of output shown"
per out1 out9 8 "per MiB of output"
echo "== per KiB pasted"
per paste64 paste1088 1024 "per KiB pasted"
echo "== per echoed key (1 and 10 sessions, averaged)"
per keys20 keys520 1000 "per key"
echo
echo "== hottest functions, 9 MiB of output"
callgrind_annotate "$out"/cg-out9.0 2>/dev/null | sed -n '/file:function/,/^$/p' | head -12
echo "== hottest functions, 1088 KiB pasted"
callgrind_annotate "$out"/cg-paste1088.0 2>/dev/null | sed -n '/file:function/,/^$/p' | head -12
