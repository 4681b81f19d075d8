#!/usr/bin/env bash
# Usage: scripts/wine.sh PROGRAM.exe [ARGS...] | --prefix-only | --keep-server | --stop-server | --can-run-32bit — runs a Windows program under Wine in the project's own prefix (build/wineprefix), creating the prefix headless when it is missing; --keep-server keeps one server and the prefix's own programs running for every later run until --stop-server, which fails when more than one server served the prefix.
# SPDX-License-Identifier: Apache-2.0
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${WINEPREFIX:-$repo/build/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installers, hence no prompts.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
# Debian's Wine keeps a prefix's server below TMPDIR: a program started with
# another TMPDIR gets a second server for the same prefix, which boots the
# prefix's programs again, holds its first client's output open for as long
# as it serves, and outlives --stop-server.  KIVO_WINE_SERVER_TMPDIR gives
# every program of a run the one TMPDIR, whatever its caller's.
if [ -n "${KIVO_WINE_SERVER_TMPDIR:-}" ]; then export TMPDIR=$KIVO_WINE_SERVER_TMPDIR; fi

# Some kernels run no 32-bit x86 code at all; there only 64-bit Wine works.
can_run_32bit() { /usr/lib/wine/wine --version >/dev/null 2>&1; }

loader() {
  if can_run_32bit; then echo /usr/bin/wine; else echo /usr/lib/wine/wine64; fi
}

make_prefix() {
  [ -f "$WINEPREFIX/system.reg" ] && return
  mkdir -p "$(dirname "$WINEPREFIX")"
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "wine.sh: creating the Wine prefix $WINEPREFIX" >&2
    "$(loader)" wineboot --init >/dev/null 2>&1 || true
    wineserver -w
  fi
  flock -u 9
}

# One server for the prefix until --stop-server, with the prefix's own
# programs (services, the desktop) started beside it.  Debian's server quits
# the moment its last client does, and a program started in that moment
# loses its connection ("recvmsg: Connection reset by peer").  None of them
# gets our output: they would hold it open for as long as they run.  A server
# left behind by an earlier run goes first, with whatever it still serves.
keep_server() {
  wineserver -k 2>/dev/null || true
  wineserver -w
  wineserver -p </dev/null >/dev/null 2>&1
  "$(loader)" wineboot </dev/null >/dev/null 2>&1
}

# The servers serving this prefix, one process ID a line.
servers_of_prefix() {
  local pid
  for pid in $(pgrep -x 'wineserver(32|64)?' || true); do
    if { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
      echo "$pid"
    fi
  done
}

# Stops the prefix's server, and fails when more than one served it (a
# program run with another TMPDIR than the kept server's started its own,
# which the prefix's desktop can keep alive): those are stopped too.
stop_server() {
  local servers
  mapfile -t servers < <(servers_of_prefix)
  wineserver -k 2>/dev/null || true
  ((${#servers[@]} <= 1)) && return 0
  echo "wine.sh: ${#servers[@]} Wine servers served $WINEPREFIX (processes ${servers[*]})," \
    "one started by a program run with another TMPDIR than the kept server's" >&2
  kill "${servers[@]}" 2>/dev/null || true
  return 1
}

case "${1:-}" in
  --can-run-32bit) can_run_32bit ;;
  --prefix-only) make_prefix ;;
  --keep-server) make_prefix; keep_server ;;
  --stop-server) stop_server ;;
  "") sed -n 2p "$0" >&2; exit 2 ;;
  *) make_prefix; exec "$(loader)" "$@" ;;
esac
