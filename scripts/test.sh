#!/usr/bin/env bash
# Usage: scripts/test.sh — installs what is missing, runs the quick checks first (licence lines, shellcheck, the scripts' Python, clang-tidy), then builds and runs every test: native, sanitizers, kivo.exe under Wine, branded and signed releases, the NSIS example under Wine, an updater raced by starts (native and Wine), fuzz smoke runs, and the benchmark in quick mode.
# SPDX-License-Identifier: Apache-2.0
set -euo pipefail
cd "$(dirname "$0")/.."

# Each step says how long the run has taken so far.
step() { printf '\n== %s (at %d s)\n' "$*" "$SECONDS"; }

build_and_test() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j2
  ctest --preset "$1" -j2 --no-tests=error "${@:2}"
}

step "setup"
scripts/setup.sh all

# The checks of seconds first, so that a slip they can see stops the run
# before the builds.
step "licence lines"
scripts/check-licence.sh

step "shellcheck"
mapfile -t shell_scripts < <(git ls-files '*.sh' .ci/run)
shellcheck "${shell_scripts[@]}"
echo "shellcheck: clean"

step "the scripts' Python: it compiles, and set-up's derivation of deb-src entries"
mapfile -t python_scripts < <(git ls-files '*.py')
python3 -m py_compile "${python_scripts[@]}"
scripts/apt-deb-src-test.py

step "clang-tidy"
scripts/tidy.sh

step "native build and tests"
build_and_test native

# Under the sanitizers every test runs but the exhaustive enumerations of
# orders of events, which run the same code thousands of times over: the
# native and Wine steps run them whole.
step "native tests under AddressSanitizer and UBSan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  build_and_test sanitize -E 'EveryTreeOfUpToTwo|EveryTreeOfThree|AKillOnEitherSide'


step "kivo.exe (32-bit product): binary checks"
build_and_test windows -R pe_check
if scripts/wine.sh --can-run-32bit; then
  step "kivo.exe under Wine"
  ctest --preset windows --no-tests=error -E pe_check
else
  step "kivo.exe under Wine: 64-bit twin, as this machine runs no 32-bit x86 code"
  build_and_test windows-x64
fi

step "release: a branded and a signed kivo.exe, the zip, the signed exe under Wine"
scripts/check-release.py

step "the NSIS example: installers that roll versions out through kivo.exe, under Wine"
scripts/check-nsis-example.py

step "an updater that copies file by file while starts race it, natively and under Wine"
scripts/check-update-race.py

step "fuzz smoke runs"
scripts/fuzz.sh 5

step "benchmark, quick mode (checks that it works; its figures mean little)"
scripts/bench.py --quick
echo "test.sh: every step passed in $SECONDS s"
