#!/usr/bin/env bash
# Benchmark of twik against tmux, screen, dtach and the bare terminal.
#
#   bash bench/run.sh            full run (about ten minutes, most of it
#                                the router pastes): bench/results.md, bench/results.png
#   bash bench/run.sh --quick    short run; its results go to the build directory
#
#   bash bench/run.sh --before REV --tests modes
#                                twik at REV (built from a clean export of it)
#                                beside the working tree's, as "twik-before"
#   bash bench/run.sh --tests hidden-flood
#                                a hidden session flooding beside a shown one
#   bash bench/run.sh --tests slow-screen
#                                a terminal that takes output slowly (20 and
#                                200 KB/s, Ctrl+S): keys into the shown session
#                                and a hidden session's log writes meanwhile
#   bash bench/run.sh --tests all
#                                one paste of 1,000 configuration lines typed
#                                into ten routers at once: twik's `all` beside
#                                tmux's synchronized panes; the lines each
#                                router kept and the time to the last echo
#                                against one console's intake time (runs:
#                                --router-runs, lines: --all-lines)
#   bash bench/run.sh --tests output-log
#                                the 32 MiB output with a record of the session
#                                (`log 0 FILE` at twik's prompt) beside the
#                                same without: MiB/s, CPU per MiB, and the
#                                record checked byte for byte (runs: --runs)
#
# Any other option goes to the driver (see `build-bench/twik-bench --help`),
# e.g. --runs 9, --systems twik,direct, --tests latency,paste; the router
# pastes alone: --tests router,router-keygen,router-ask. A run of chosen
# --tests writes its table to the build directory, never over the full one.
# BENCH_BUILD_DIR chooses the build directory (default build-bench).
set -euo pipefail
cd "$(dirname "$0")/.."

# What the build and the compared systems need, installed only when missing.
want=(cmake ninja-build g++ libgtest-dev tmux screen dtach telnet gnuplot-nox)
missing=()
for p in "${want[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get install -y --no-install-recommends "${missing[@]}" ||
        { $sudo apt-get update && $sudo apt-get install -y --no-install-recommends "${missing[@]}"; }
fi

# --before REV is run.sh's own: the rest goes to the driver.
before="" args=()
while [ $# -gt 0 ]; do
    if [ "$1" = "--before" ] && [ $# -ge 2 ]; then
        before=$2
        shift 2
    else
        args+=("$1")
        shift
    fi
done
set -- "${args[@]+"${args[@]}"}"

build=${BENCH_BUILD_DIR:-build-bench}
rev=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
if [ -n "$(git status --porcelain -- tty CMakeLists.txt 2>/dev/null)" ]; then rev="$rev (with local changes)"; fi
configure() { cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null; }
# The tree configures as a whole: if another part needs more, the project's own list has it.
if ! configure . "$build"; then
    [ -f scripts/deps.sh ] && bash scripts/deps.sh
    if ! configure . "$build"; then
        # Someone's work in progress elsewhere in the tree: measure the last commit instead.
        echo "the working tree does not configure: benchmarking a clean export of HEAD"
        src="$build-head-src"
        rm -rf "$src" && mkdir -p "$src"
        git archive HEAD | tar -x -C "$src"
        build="$build-head"
        configure "$src" "$build"
        rev="$(git rev-parse --short HEAD) (clean export of HEAD)"
    fi
fi
cmake --build "$build" --target twik twik-lab twik-bench

before_args=()
if [ -n "$before" ]; then
    # The earlier twik from a clean export of REV, only its twik target.
    before_rev=$(git rev-parse --short "$before")
    src="$build-before-src"
    rm -rf "$src" && mkdir -p "$src"
    git archive "$before_rev" | tar -x -C "$src"
    configure "$src" "$build-before"
    cmake --build "$build-before" --target twik
    before_args=(--twik-before "$build-before/twik" --twik-before-rev "$before_rev")
fi

quick=no plot=yes
for a in "$@"; do
    [ "$a" = "--quick" ] && quick=yes
    [ "$a" = "--tests" ] && plot=no # a panel without data would stop gnuplot
done
if [ $quick = yes ]; then
    md="$build/results-quick.md" png="$build/results-quick.png"
elif [ $plot = no ]; then
    md="$build/results-tests.md" png=""
else
    md=bench/results.md png=bench/results.png
fi
data="$build/bench-results.tsv"
# What bench/results.md holds below this line (figures of runs of chosen
# tests, written by hand) stays there when a full run rewrites the file.
keep_mark='<!-- Runs of chosen tests: bench/run.sh keeps what follows across full runs -->'
kept=""
if [ "$md" = bench/results.md ] && [ -f "$md" ]; then
    kept=$(sed -n "\|^$keep_mark\$|,\$p" "$md")
fi

status=0
"$build/twik-bench" --twik "$build/twik" --out "$md" --data "$data" --twik-rev "$rev" \
    --command "bash bench/run.sh${before:+ --before $before}${*:+ $*}" \
    "${before_args[@]+"${before_args[@]}"}" "$@" || status=$?

if [ $plot = yes ] && [ -s "$data" ] && command -v gnuplot >/dev/null; then
    gnuplot -e "data='$data'; out='$png'" bench/plot.gp && echo "plot: $png"
fi
if [ -n "$kept" ] && [ -s "$md" ]; then
    printf '\n%s\n' "$kept" >>"$md"
fi
[ -s "$md" ] && echo "table: $md"
# The README shows the committed table: keep its copy in step.
if [ $quick = no ] && [ $plot = yes ] && [ -s "$md" ] && [ -f docs/sync-readme.sh ]; then
    bash docs/sync-readme.sh
fi
exit $status
