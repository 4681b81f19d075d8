#!/usr/bin/env bash
# Usage: scripts/test.sh — installs what is missing, runs the quick checks first (licence lines, shellcheck, the scripts' Python), then two lanes at once, each step saying when it began: the native lane (build and tests, clang-tidy, sanitizers, fuzz smoke runs) and the Windows lane (kivo.exe and its binary checks, its tests under Wine); then either lane, as it comes free, takes the shared checks (branded and signed releases, the NSIS example, the README's quick start followed from a fresh clone, an updater raced by starts natively and under Wine, the benchmark in quick mode, the on-demand kivo.exe as a user who may not delete); stops at the first failure and prints each step's wall and CPU seconds.
# SPDX-License-Identifier: Apache-2.0
set -euo pipefail
cd "$(dirname "$0")/.."

# The same sources are built in several directories (the release check
# builds kivo.exe four times): ccache compiles each once.  The cache sits in
# build/, so a fresh clone starts from nothing.
export CCACHE_DIR=${CCACHE_DIR:-$PWD/build/ccache}
# Paths under the work tree are hashed relative to the build directory, so
# that a release built from a copy of the commit (at the same depth below
# it) takes what the Windows lane compiled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
# A file compiled for the first time costs one compile, not a pass of the
# preprocessor besides (over a tenth of a test batch's time): ccache learns
# a source's headers from the dependency file the compiler writes anyway.
# A later build finds the result by the source and those headers, as before.
export CCACHE_DEPEND=${CCACHE_DEPEND:-1}
logs=build/test-logs

# Each step says which lane runs it and how long the whole run has taken so
# far: the lanes count from the start of the run that began them.
started=${KIVO_TEST_STARTED:-$(date +%s)}
elapsed() { echo $(($(date +%s) - started)); }
lane=main
step() {
  end_step
  printf '\n== [%s] %s (at %d s)\n' "$lane" "$*" "$(elapsed)"
  step_name=$*
  step_began=$(date +%s.%N)
  children_cpu
  step_cpu_began=$cpu
}

# Sets cpu to the CPU seconds (user and system) of every process this shell
# has waited for, their own children included: a step's share is the growth
# over it.  A server that outlives its client (Wine's) is counted nowhere.
# "times" runs in this shell, not in a subshell that would have no children.
children_cpu() {
  times >"$logs/times.$lane"
  cpu=$(awk 'NR == 2 { split($1, u, /[ms]/); split($2, s, /[ms]/)
                       print u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$logs/times.$lane")
}

# Where the tests that failed left their directories.
failed_tests_kept() {
  [ -z "$tests_tmpdir" ] || echo "test.sh: the tests' directories are in $tests_tmpdir"
  [ -z "$wine_tests_tmpdir" ] ||
    echo "test.sh: the Wine tests' directories are in $wine_tests_tmpdir (a tmpfs: umount it when done)"
}

minus() { awk -v a="$1" -v b="$2" 'BEGIN { print a - b }'; }

# Each finished step's lane, wall and CPU seconds and name, one line each,
# for the summary at the end.
step_name=
end_step() {
  [ -n "$step_name" ] || return 0
  children_cpu
  printf '%s\t%.0f\t%.0f\t%s\n' "$lane" \
    "$(minus "$(date +%s.%N)" "$step_began")" \
    "$(minus "$cpu" "$step_cpu_began")" "$step_name" >>"$logs/steps"
  step_name=
}

# The table of the steps that ended, longest first in each lane, and each
# lane's sums: the longer lane is the one to shorten.
summary() {
  [ -s "$logs/steps" ] || return 0
  printf '\n== where the time went (seconds; CPU counts user and system)\n'
  printf '%-8s %6s %6s  %s\n' lane wall CPU step
  sort -t $'\t' -k1,1 -k2,2nr "$logs/steps" | cut -c1-110 |
    awk -F '\t' '{ printf "%-8s %6d %6d  %s\n", $1, $2, $3, $4
                   wall[$1] += $2; cpu[$1] += $3 }
                 END { for (lane in wall)
                         printf "%-8s %6d %6d  (the lane in all)\n", lane, wall[lane], cpu[lane] }'
}

# Every target of a preset, with its tests, through the scripts' one way to
# build (its errors show, nothing else).
build() { scripts/build-kivo.py --preset "$1" --tests --target all "build/$1" >/dev/null; }

build_and_test() {
  build "$1"
  ctest --preset "$1" -j2 --no-tests=error "${@:2}"
}

# Runs "$@" (a function of this script too) with TMPDIR set to $1 for it
# alone, or as it is when $1 is empty.
in_tmpdir() {
  local dir=$1
  shift
  if [ -n "$dir" ]; then TMPDIR=$dir "$@"; else "$@"; fi
}

# The native lane: compute-bound, it keeps both cores busy while the
# Windows lane waits on Wine.  Its own steps make their tests' directories
# in memory; the shared steps make theirs in build/.
native_lane() {
  in_tmpdir "$KIVO_NATIVE_TMPDIR" native_steps
  take_shared_steps
  touch "$logs/native-done"
}

native_steps() {
  step "native build"
  build native
  # The Windows lane's end-to-end test drives kivo.exe from this build's
  # harness: now it is there, and nothing here builds into build/native again.
  touch "$logs/native-built"

  step "clang-tidy"
  scripts/tidy.sh

  step "native tests"
  ctest --preset native -j2 --no-tests=error

  # Under the sanitizers every test runs but the exhaustive enumerations of
  # orders of events, which run the same code thousands of times over: the
  # native and Wine steps run them whole.
  step "native tests under AddressSanitizer and UBSan"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    build_and_test sanitize -E 'EveryTreeOfUpToTwo|EveryTreeOfThree|AKillOnEitherSide'

  step "fuzz smoke runs"
  scripts/fuzz.sh 5

  step "waiting for kivo.exe, which the shared steps take"
  until [ -e "$logs/windows-built" ]; do sleep 1; done
}

# The checks either lane runs once its own steps are done: each goes to the
# first lane free for it (mkdir claims it), the longest first, so that both
# cores stay busy to the end.
shared_steps=(release nsis_example quick_start update_race benchmark elevation)
take_shared_steps() {
  local shared
  for shared in "${shared_steps[@]}"; do
    if mkdir "$logs/taken-$shared" 2>/dev/null; then
      "shared_$shared"
    fi
  done
}

shared_release() {
  step "release: a branded and a signed kivo.exe, the zip, the signed exe under Wine"
  scripts/check-release.py
}

shared_nsis_example() {
  step "the NSIS example: installers that roll versions out through kivo.exe, under Wine"
  scripts/check-nsis-example.py
}

shared_quick_start() {
  step "the README's quick start, from a fresh clone to a signed kivo.exe installed, updated and rolled back under Wine"
  scripts/check-quick-start.py
}

shared_update_race() {
  step "an updater that copies file by file while starts race it, natively and under Wine"
  scripts/check-update-race.py
}

shared_elevation() {
  step "administrator rights on demand: a user who may not delete asks once, under Wine"
  scripts/check-elevation.py
}

shared_benchmark() {
  step "benchmark, quick mode (checks that it works; its figures mean little)"
  scripts/bench.py --quick
}

# The Windows lane: mostly waiting on Wine, whose server works one request
# at a time.  Its tests run two at a time, each program's in several parts,
# except the timed end-to-end cases (runs that take turns at the install
# directory's lock within its 2 s, kills at random moments), which run alone
# (cmake/Tests.cmake).
windows_lane() {
  step "kivo.exe (32-bit product): binary checks; the Wine prefixes and the server meanwhile"
  # One Wine server serves every run of both lanes and goes with this lane,
  # once the native lane's shared steps are done too.
  trap 'end_step; scripts/wine.sh --stop-server' EXIT
  scripts/wine.sh --keep-server &
  local server=$!
  # The elevation check's user and its own prefix meanwhile too: booting a
  # prefix is mostly waiting, which at the end of the run nothing filled.
  scripts/check-elevation.py --prepare-user &
  local user_prefix=$!
  scripts/setup.sh packages
  build_and_test windows -R pe_check
  wait "$server"
  wait "$user_prefix"
  touch "$logs/windows-built"

  step "waiting for the native build, whose harness drives kivo.exe"
  until [ -e "$logs/native-built" ]; do sleep 1; done
  in_tmpdir "$KIVO_WINE_TMPDIR" wine_tests

  take_shared_steps
  step "waiting for the native lane's shared steps, which use this lane's Wine server"
  until [ -e "$logs/native-done" ]; do sleep 1; done

  step "the Wine server stops, the one that served every run"
  scripts/wine.sh --stop-server
}

wine_tests() {
  if scripts/wine.sh --can-run-32bit; then
    step "kivo.exe under Wine"
    ctest --preset windows -j2 --no-tests=error -E pe_check
  else
    step "kivo.exe under Wine: 64-bit twin, as this machine runs no 32-bit x86 code"
    build windows-x64
    ctest --preset windows-x64 -j2 --no-tests=error
  fi
  # Debian's Wine leaves a server's directory below the TMPDIR it ran with:
  # one below the tests' own means that a program missed the kept server
  # and started another for the prefix.
  if [ "${TMPDIR:-/tmp}" != "$KIVO_WINE_SERVER_TMPDIR" ] && compgen -G "$TMPDIR/wine-*" >/dev/null; then
    echo "test.sh: a second Wine server ran for the tests, below their TMPDIR $TMPDIR" >&2
    return 1
  fi
}

# Inside a lane: run it and stop.
if [ "${1:-}" = --lane ]; then
  lane=$2
  # The step that failed, or was stopped, gets its line in the table too.
  trap end_step EXIT
  trap 'exit 143' TERM
  "${2}_lane"
  exit 0
fi

mkdir -p "$logs"
rm -rf "${logs:?}"/*
step "setup"
# TinyXML's source, which only the Windows build and the fuzzers compile,
# comes in the Windows lane, beside the Wine prefixes' boot: fetching it
# waits on the network, and the native build need not wait with it.
scripts/setup.sh debian

# The checks of seconds first, so that a slip they can see stops the run
# before the builds.
step "licence lines"
scripts/check-licence.sh

step "shellcheck"
mapfile -t shell_scripts < <(git ls-files '*.sh' .ci/run)
shellcheck "${shell_scripts[@]}"
echo "shellcheck: clean"

step "the scripts' Python: it compiles, set-up's derivation of deb-src entries, the benchmark's copy of a prefix in use"
mapfile -t python_scripts < <(git ls-files '*.py')
python3 -m py_compile "${python_scripts[@]}"
scripts/apt-deb-src-test.py
scripts/bench-test.py

# The native tests' own directories (each test makes one below TMPDIR) in
# memory when the machine has a tmpfs for it: on a disk, creating and
# deleting the kill trials' tens of thousands of files waited on the disk's
# journal for minutes.  A failed test's directory is kept there, and said
# where.
tests_tmpdir=
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  tests_tmpdir=$(mktemp -d /dev/shm/kivo-tests.XXXXXX)
fi
export KIVO_NATIVE_TMPDIR=$tests_tmpdir
# The tests under Wine in memory too, in a tmpfs mounted for the run below
# /tmp where the machine lets it be mounted, else on the disk: on ext4, the
# kill trials' files made again right after thousands were deleted spent
# most of those cases' time in the search for a free inode.  Not below
# /dev/shm: Wine starts no program from a path longer than MAX_PATH there.
# Its name is short, as the tests' paths below /tmp are: the case of a
# command line too long for the target keeps the target's path within
# MAX_PATH, past which kivo.exe hands the shell its shorter 8.3 form.
wine_tests_tmpdir=$(mktemp -d /tmp/kwt.XXXXXX)
if ! mount -t tmpfs -o mode=0700 kivo-wine-tests "$wine_tests_tmpdir" 2>/dev/null; then
  rmdir "$wine_tests_tmpdir"
  wine_tests_tmpdir=
fi
export KIVO_WINE_TMPDIR=$wine_tests_tmpdir
# Every Wine program of the run, the tests' with their own TMPDIR too, finds
# the one server the Windows lane keeps (scripts/wine.sh).
export KIVO_WINE_SERVER_TMPDIR=${TMPDIR:-/tmp}

# Each lane is this script again, in a session of its own, so that a failure
# in one stops the other with everything it started.
end_step
export KIVO_TEST_STARTED=$started
setsid "$PWD/scripts/test.sh" --lane native >"$logs/native.log" 2>&1 &
native=$!
setsid "$PWD/scripts/test.sh" --lane windows >"$logs/windows.log" 2>&1 &
windows=$!
trap 'kill -TERM -- "-$native" "-$windows" 2>/dev/null || true' EXIT

# The native lane is shown as it runs, the Windows lane's log after it.
tail -n +1 -f --pid="$native" "$logs/native.log" &
shown=$!
status=0
wait -n -p finished "$native" "$windows" || status=$?
if [ "$finished" = "$windows" ] && ((status != 0)); then
  kill -TERM -- "-$native" 2>/dev/null || true
  wait "$shown" || true
  printf '\n== the Windows lane failed; its log (%s):\n' "$logs/windows.log"
  cat "$logs/windows.log"
  summary
  failed_tests_kept
  exit 1
fi
if [ "$finished" = "$windows" ]; then
  wait "$native" || status=$?
fi
wait "$shown" || true
if ((status != 0)); then
  printf '\n== the native lane failed; the Windows lane, stopped if it still ran, logged into %s\n' \
    "$logs/windows.log"
  summary
  failed_tests_kept
  exit 1
fi
printf '\n== the Windows lane (%s)\n' "$logs/windows.log"
tail -n +1 -f --pid="$windows" "$logs/windows.log"
wait "$windows" || {
  printf '\n== the Windows lane failed\n'
  summary
  failed_tests_kept
  exit 1
}
trap - EXIT
summary
[ -z "$tests_tmpdir" ] || rm -rf "$tests_tmpdir"
# Lazily: a Wine program may still be on its way out of it.
[ -z "$wine_tests_tmpdir" ] || { umount --lazy "$wine_tests_tmpdir" && rmdir "$wine_tests_tmpdir"; }
echo "test.sh: every step passed in $(elapsed) s"
