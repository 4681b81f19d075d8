#!/usr/bin/env bash
# Usage: scripts/check-elf.sh BINARY — checks that the native BINARY is static (no program interpreter) and position-independent (ELF type DYN), so the system loads it at a random address.
# SPDX-License-Identifier: Apache-2.0
set -euo pipefail
if (($# != 1)); then
  sed -n 2p "$0" >&2
  exit 2
fi
binary=$1
type=$(readelf --file-header "$binary" | sed -n 's/^ *Type: *\([A-Z]*\).*/\1/p')
status=0
if [[ "$type" != DYN ]]; then
  echo "$binary: ELF type ${type:-unknown}, not DYN: loaded at a fixed address" >&2
  status=1
fi
if readelf --program-headers "$binary" | grep -q INTERP; then
  echo "$binary: has a program interpreter: not linked statically" >&2
  status=1
fi
((status == 0)) && echo "$binary: static and position-independent"
exit "$status"
