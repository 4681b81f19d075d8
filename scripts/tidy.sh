#!/usr/bin/env bash
# Usage: scripts/tidy.sh — runs clang-tidy on every source and prints only its findings and the verdict.
# SPDX-License-Identifier: Apache-2.0
set -euo pipefail
cd "$(dirname "$0")/.."

# Drops what is no finding: run-clang-tidy's echo of each command and
# clang-tidy's count of the warnings it generated.  After a finding the count
# starts with the colour code that ends the finding: that code stays.
findings_only() {
  local colour=$'\e\[[0-9;]*m'
  sed -E -e '/^clang-tidy(-[0-9]+)? /d' \
    -e "s/^(($colour)*)[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$/\1/" \
    -e '/^$/d'
}

# The native sources, the benchmark's included, from a compile database of
# their own: configuring writes it, nothing needs building.
scripts/build-kivo.py --preset native --tests --configure-only build/tidy -DKIVO_BENCH=ON >/dev/null
status=0
run-clang-tidy -quiet -j 2 -p build/tidy \
  "^$PWD/(bench|e2e|installdir|log|platform|starter|testing|text)/" 2>&1 |
  findings_only || status=1

# The Windows layer, parsed by clang for the MinGW target with MinGW's headers.
# GCC's own intrinsics headers are left out: clang brings its own.
mapfile -t mingw_includes < <(echo | x86_64-w64-mingw32-g++-posix -xc++ -E -v - 2>&1 |
  sed -n '/^#include <...> search starts here:/,/^End of search list/p' |
  grep '^ ' | grep -v '/gcc/x86_64-w64-mingw32/[^/]*/include$' | sed 's/^ */-isystem/')
mapfile -t windows_sources < <(git ls-files '*-win32.cc')
clang-tidy --quiet "${windows_sources[@]}" -- --target=x86_64-w64-mingw32 \
  -std=c++17 -I. -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -nostdinc++ \
  "${mingw_includes[@]}" 2>&1 | findings_only || status=1

if ((status != 0)); then
  echo "clang-tidy: findings above"
  exit 1
fi
echo "clang-tidy: clean"
