#!/usr/bin/env bash
# Usage: scripts/check-reproducible.sh [COMMIT] — builds kivo.exe twice from scratch with the windows preset, each from its own copy of COMMIT (default HEAD) under build/repro-a and build/repro-b, and fails unless the two are byte-identical.
# SPDX-License-Identifier: Apache-2.0
set -euo pipefail
cd "$(dirname "$0")/.."
commit=$(git rev-parse --verify "${1:-HEAD}^{commit}")
echo "commit $commit"

# The two builds use paths of different lengths, so that neither the source
# nor the build directory can leave a trace in the binary; both compile
# everything, none of it taken from ccache.
export CCACHE_DISABLE=1
rm -rf build/repro-a build/repro-b
a=$(scripts/build-kivo.py --commit "$commit" --source-dir build/repro-a/src build/repro-a/out)
b=$(scripts/build-kivo.py --commit "$commit" --source-dir build/repro-b/source-copy build/repro-b/build-output)
sha256sum "$a" "$b"
if cmp "$a" "$b"; then
  echo "reproducible: both builds are byte-identical"
else
  echo "NOT reproducible: the two builds differ" >&2
  exit 1
fi
