#!/usr/bin/env bash
# Fuzzing: builds the libFuzzer targets of fuzz/ with clang and runs each one
# for a bounded time on a copy of its seed corpus (the repository is left as it
# is). A crash, a sanitizer report, a leak, a failed check or a timeout fails
# the stage; the input that did it is kept in build-fuzz/fuzz-artifacts/ and
# replays with: build-fuzz/fuzz_<target> <file>
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/deps.sh

seconds=${TWIK_FUZZ_SECONDS:-30}
build=build-fuzz
targets=(getkv trim_key mycmd launcher last_line pace modes keys line lab_session)

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target fuzz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts=$build/fuzz-artifacts
rm -rf "$artifacts"
mkdir -p "$artifacts"

run_target() { # name
    local t=$1
    mkdir -p "$work/corpus-$t"
    cp fuzz/corpus/"$t"/* "$work/corpus-$t/"
    "$build/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$artifacts/$t-" "$work/corpus-$t" \
        >"$work/$t.log" 2>&1
}

# The targets are single-threaded: as many at once as there are processors.
jobs=$(nproc 2>/dev/null || echo 2)
declare -A running=() # pid -> target
failed=()
reap_one() {
    local pid status=0
    wait -n -p pid || status=$?
    local t=${running[$pid]}
    unset "running[$pid]"
    if [ "$status" -eq 0 ]; then
        echo "fuzz_$t: $(grep -m1 -o 'Done [0-9]* runs in [0-9]* second(s)' "$work/$t.log")"
    else
        failed+=("$t")
        echo "fuzz_$t FAILED (status $status); the end of its log:"
        tail -n 40 "$work/$t.log"
    fi
}
for t in "${targets[@]}"; do
    while [ ${#running[@]} -ge "$jobs" ]; do
        reap_one
    done
    run_target "$t" &
    running[$!]=$t
done
while [ ${#running[@]} -gt 0 ]; do
    reap_one
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzzing failed: ${failed[*]} (inputs in $artifacts)"
    ls -l "$artifacts"
    exit 1
fi
echo "fuzzing: ${#targets[@]} targets, ${seconds}s each, no failure"
