#!/usr/bin/env bash
# Usage: scripts/check-licence.sh — lists every tracked source file (C++, CMake, shell, Python, resource script, manifest) whose first three lines lack the licence line "SPDX-License-Identifier: Apache-2.0"; exits 1 if there is one.
# SPDX-License-Identifier: Apache-2.0
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t sources < <(git ls-files -- '*.cc' '*.h' '*.py' '*.sh' '*.cmake' '*CMakeLists.txt' \
  .ci/run resources/kivo.rc.in resources/kivo.manifest)
missing=0
for file in "${sources[@]}"; do
  if ! head -n 3 "$file" | grep -q 'SPDX-License-Identifier: Apache-2\.0'; then
    echo "no licence line in the first lines of $file"
    missing=$((missing + 1))
  fi
done
[ "$missing" -eq 0 ] || exit 1
echo "licence lines: all ${#sources[@]} source files"
