#!/usr/bin/env bash
# Usage: scripts/setup.sh [native|fuzz|windows|all|packages|debian] — installs, where missing, what building and testing need: Debian packages, the i386 architecture for Wine, a Wine prefix, and TinyXML's source for the Windows build; packages is all but the Wine prefix, which scripts/wine.sh then makes when first needed; debian is the Debian packages and the i386 architecture alone.
# SPDX-License-Identifier: Apache-2.0
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-all}

native_packages=(cmake g++ pkg-config python3 bc strace libtinyxml-dev googletest libgtest-dev clang
                 libclang-rt-14-dev clang-tidy clang-tidy-22 clang-format shellcheck ccache ninja-build)
windows_packages=(g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
                  binutils-mingw-w64-i686 binutils-mingw-w64-x86-64 wine wine64
                  wine32:i386 dpkg-dev zip unzip python3-pefile osslsigncode openssl nsis)

# Wait for an apt or dpkg that is already running instead of failing at once.
apt_get() { apt-get -o DPkg::Lock::Timeout=600 "$@"; }

apt_updated=
apt_update_once() {
  [ -n "$apt_updated" ] && return
  apt_get update -q >/dev/null
  apt_updated=1
}

install_missing() {
  local missing=()
  for package in "$@"; do
    dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return
  echo "setup: installing ${missing[*]}"
  apt_update_once
  DEBIAN_FRONTEND=noninteractive apt_get install -y -q --no-install-recommends \
    "${missing[@]}" >/dev/null
}

enable_i386() {
  dpkg --print-foreign-architectures | grep -qx i386 && return
  dpkg --add-architecture i386
  apt_updated=
}

# apt-get source needs deb-src entries: when apt has none, add the twins of
# the machine's own deb entries for its release, whatever mirror they name.
enable_sources() {
  # shellcheck disable=SC2016 # $(URI) is apt's placeholder, not the shell's
  [ -n "$(apt-get indextargets --format '$(URI)' 'Created-By: Sources')" ] && return
  echo "setup: adding deb-src entries beside the machine's deb entries"
  local entries
  entries=$(scripts/apt-deb-src.py)
  echo "$entries" > /etc/apt/sources.list.d/kivo-deb-src.sources
  apt_updated=
}

# Debian's tinyxml source package, its patches applied, into build-cache/.
# One fetch at a time: the test command's Windows lane fetches it while the
# native lane, whose fuzz step fetches it too, is running.
fetch_tinyxml() {
  mkdir -p build-cache
  exec 8>build-cache/.fetch.lock
  flock 8
  if ! compgen -G "build-cache/tinyxml-2.6*/tinyxml.cpp" >/dev/null; then
    enable_sources
    apt_update_once
    (cd build-cache && apt_get source -q tinyxml >/dev/null)
  fi
  exec 8>&-
}

install_debian_packages() {
  install_missing "${native_packages[@]}"
  enable_i386
  install_missing "${windows_packages[@]}"
}

case "$what" in
  native) install_missing "${native_packages[@]}" ;;
  fuzz)
    # TinyXML's source too, so that the parser is fuzzed instrumented.
    install_missing "${native_packages[@]}" dpkg-dev
    fetch_tinyxml ;;
  debian) install_debian_packages ;;
  windows|all|packages)
    install_debian_packages
    fetch_tinyxml
    [ "$what" = packages ] || scripts/wine.sh --prefix-only ;;
  *) echo "usage: scripts/setup.sh [native|fuzz|windows|all|packages|debian]" >&2; exit 2 ;;
esac
