#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds twik twice (plain, and
# with AddressSanitizer + UndefinedBehaviorSanitizer), runs every test in both,
# then the extra stages in scripts/ci.d (format, analysis, fuzzing, ...).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
run_suite() { # build-dir extra-cmake-args...
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
}

echo "== plain build =="
run_suite build
echo "== sanitizer build =="
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite build-asan -DTWIK_SANITIZE=ON

for stage in scripts/ci.d/*.sh; do
    [ -e "$stage" ] || continue
    echo "== $(basename "$stage" .sh) =="
    bash "$stage"
done
echo "all tests passed"
