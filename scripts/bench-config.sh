#!/usr/bin/env bash
# Usage: scripts/bench-config.sh [RUNS] — prints how long loading the costliest kivo.xml files takes (median and slowest of RUNS loads, default 21), natively and for the 32-bit product under Wine.
# SPDX-License-Identifier: Apache-2.0
#
# The files are made by bench/config_load.cc: the largest, deepest and most
# attribute-laden ones the loader accepts, and the ones it refuses.  Each is
# read from disk and loaded through the same code as a real run.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-21}
if ! [[ "$runs" =~ ^[1-9][0-9]*$ ]]; then
  sed -n 2p "$0" >&2
  exit 2
fi
bench=$repo/build/bench
mkdir -p "$bench"
cd "$repo"

# Builds config_load (and kivo) of PRESET into build/bench-PRESET, as
# scripts/bench.py does, the errors into build/bench/PRESET-config.log.
build() {
  scripts/build-kivo.py --preset "$1" --target config_load "$repo/build/bench-$1" -DKIVO_BENCH=ON \
    >/dev/null 2>"$bench/$1-config.log"
}

build native || { cat "$bench/native-config.log" >&2; exit 1; }
echo "native ($(uname -m)):"
"$repo/build/bench-native/bench/config_load" "$runs"

if build windows; then
  echo
  echo "kivo.exe's loader, 32-bit, under $(wine --version 2>/dev/null || echo Wine):"
  scripts/wine.sh "$repo/build/bench-windows/bench/config_load.exe" "$runs"
else
  echo "no Windows build (see $bench/windows-config.log)" >&2
fi
