#!/usr/bin/env bash
# Static analysis of the console's sources: clang-tidy with the checked-in
# .clang-tidy, every warning an error, and cppcheck. Suppressions live in
# .clang-tidy (with their reasons) or inline (cppcheck-suppress, with a reason).
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/deps.sh clang-tidy cppcheck

# clang-tidy takes the compile commands from a clang configuration of its own.
CC=clang CXX=clang++ cmake -S . -B build-tidy -G Ninja >/dev/null
echo "clang-tidy: tty/*.cpp"
# (Without clang's per-file count of warnings in system headers, which it never shows.)
clang-tidy -p build-tidy --quiet --warnings-as-errors='*' tty/*.cpp 2>&1 |
    { grep -v '^[0-9]* warnings\? generated\.$' || true; }

echo "cppcheck: tty/"
cppcheck --enable=warning,performance,portability --error-exitcode=1 --inline-suppr \
    --std=c++20 -I . --quiet tty/
echo "analysis: no findings"
