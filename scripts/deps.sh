#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need, but
# only those that are missing. Usage: scripts/deps.sh [extra-package ...]
set -euo pipefail

want=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev telnet tmux
      valgrind cppcheck clang-tidy clang-format groff-base man-db dpkg-dev file iproute2 mandoc lintian "$@")
missing=()
for p in "${want[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get install -y --no-install-recommends "${missing[@]}" ||
    { $sudo apt-get update && $sudo apt-get install -y --no-install-recommends "${missing[@]}"; }
