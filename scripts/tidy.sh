#!/usr/bin/env bash
# Usage: scripts/tidy.sh — runs clang-tidy on every source and prints only its findings and the verdict.
# SPDX-License-Identifier: Apache-2.0
set -euo pipefail
cd "$(dirname "$0")/.."

# Drops what is no finding: run-clang-tidy's opening line and echo of each command (with its
# count and time), clang-tidy's note of each compile command it processes and
# its count of the warnings it generated.  After a finding the count starts
# with the colour code that ends the finding: that code stays.
findings_only() {
  local colour=$'\e\[[0-9;]*m'
  sed -E -e '/^(\[ *[0-9]+\/[0-9]+\](\[[0-9.]+s\])? )?(\S*\/)?clang-tidy(-[0-9]+)? /d' \
    -e '/^\[ *[0-9]+\/[0-9]+\] \([0-9]+\/[0-9]+\) Processing file /d' -e '/^Running clang-tidy in /d' \
    -e "s/^(($colour)*)[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$/\1/" \
    -e '/^$/d'
}

# clang-tidy 22: it no longer runs its checks over the system's headers,
# which took two thirds of version 14's time (set-up installs it).
tidy=clang-tidy-22

# The native sources, the benchmark's included, from a compile database of
# their own: configuring writes it, nothing needs building.  The test
# programs' files and the core's are read in unity batches, GoogleTest's and
# the standard library's headers parsed once a batch rather than once a file
# (two fifths of the time): the header filter takes in every file of the
# project's own, so a file's findings are reported as they are when it is
# read alone.
scripts/build-kivo.py --preset native --tests --configure-only build/tidy -DKIVO_BENCH=ON \
  -DKIVO_UNITY_TESTS=ON -DKIVO_UNITY_CORE=ON >/dev/null
status=0
# The project's own headers and batched files are checked within the
# sources that include them (the header filter meets absolute paths: it is
# made from this directory).
sources="^$PWD/(bench|e2e|installdir|log|platform|starter|testing|text)/"
batches="^$PWD/build/tidy/CMakeFiles/[^/]*/Unity/"
"run-$tidy" -quiet -j 2 -clang-tidy-binary "$(command -v "$tidy")" -p build/tidy \
  -header-filter "$sources" \
  "$sources|$batches" 2>&1 |
  findings_only || status=1

# The Windows layer, parsed by clang for the MinGW target with MinGW's headers.
# GCC's own intrinsics headers are left out: clang brings its own.  The
# files are read in one batch per directory, as the tests are: parsing
# <windows.h> and the standard library was nine tenths of each file's time.
# A batch includes its files by their full paths, so that the header filter
# takes in their findings, in the order git lists them (elevation-win32.cc,
# which asks for rand_s before the system's headers come, is first).
mapfile -t mingw_includes < <(echo | x86_64-w64-mingw32-g++-posix -xc++ -E -v - 2>&1 |
  sed -n '/^#include <...> search starts here:/,/^End of search list/p' |
  grep '^ ' | grep -v '/gcc/x86_64-w64-mingw32/[^/]*/include$' | sed 's/^ */-isystem/')
rm -rf build/tidy/win32
mkdir -p build/tidy/win32
windows_batches=()
for dir in $(git ls-files '*-win32.cc' | xargs dirname | sort -u); do
  batch=build/tidy/win32/$dir.cc
  for file in $(git ls-files "$dir/*-win32.cc"); do
    printf '// NOLINTNEXTLINE(bugprone-suspicious-include)\n#include "%s"\n' "$PWD/$file"
  done >"$batch"
  windows_batches+=("$batch")
done
printf '%s\0' "${windows_batches[@]}" |
  xargs -0 -P 2 -I '{}' "$tidy" --quiet --header-filter "$sources" '{}' -- \
    --target=x86_64-w64-mingw32 -std=c++17 -I. -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN \
    -nostdinc++ "${mingw_includes[@]}" 2>&1 | findings_only || status=1

if ((status != 0)); then
  echo "clang-tidy: findings above"
  exit 1
fi
echo "clang-tidy: clean"
