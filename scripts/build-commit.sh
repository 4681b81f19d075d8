#!/usr/bin/env bash
# Usage: scripts/build-commit.sh COMMIT SOURCE_DIR BUILD_DIR [CMAKE_ARG...] — builds kivo.exe with the windows preset and the given CMake arguments (such as -DKIVO_PRODUCT_NAME=...) from a fresh copy of COMMIT in SOURCE_DIR (emptied first), in BUILD_DIR; only committed files go in.
# SPDX-License-Identifier: Apache-2.0
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 3 ] || { sed -n 2p "$0" >&2; exit 2; }
commit=$1 source=$2 build=$3
shift 3
rm -rf "$source" "$build"
mkdir -p "$source"
git archive "$commit" | tar -x -C "$source"
# The copy has no .git: the commit goes into kivo.exe's version information
# from here.
cmake -S "$source" -B "$build" --preset windows -DKIVO_TESTS=OFF \
  -DKIVO_CACHE_DIR="$PWD/build-cache" \
  -DKIVO_SOURCE_REVISION="$(git rev-parse --short=12 "$commit^{commit}")" --no-warn-unused-cli "$@" >/dev/null
cmake --build "$build" -j2 --target kivo >/dev/null
