#!/usr/bin/env bash
# Usage: scripts/third-party-notices.sh BUILD_DIR — prints the notices for what the static kivo.exe in BUILD_DIR contains (TinyXML, the MinGW-w64 runtime and winpthreads, libstdc++, libgcc), assembled from the copyright files of the installed Debian packages they come from.
# SPDX-License-Identifier: Apache-2.0
set -euo pipefail
[ $# -eq 1 ] || { sed -n 2p "$0" >&2; exit 2; }
arch=$(sed -n 's/^KIVO_PE_ARCH:[A-Z]*=//p' "$1/CMakeCache.txt")
[ -n "$arch" ] || { echo "third-party-notices.sh: $1 is not a Windows build of kivo" >&2; exit 2; }
compiler=$arch-w64-mingw32-g++-posix

# The Debian package that installed FILE.
package_of() {
  local owner
  owner=$(dpkg -S "$(realpath "$1")" | head -1)
  echo "${owner%%:*}"
}

# Each component with the package it comes from: "description|package".
components=()
add() {
  local package
  package=$(package_of "$2")
  [ -n "$package" ] || { echo "third-party-notices.sh: no Debian package holds $2" >&2; exit 1; }
  components+=("$1|$package")
}
add "TinyXML, the XML parser that reads kivo.xml" /usr/include/tinyxml.h
add "The MinGW-w64 runtime (start-up code and C library glue)" \
  "$("$compiler" -print-file-name=crt2.o)"
add "winpthreads, the MinGW-w64 threads library" "$("$compiler" -print-file-name=libwinpthread.a)"
add "libstdc++, the GNU C++ library (GPL 3 with the GCC Runtime Library Exception)" \
  "$("$compiler" -print-file-name=libstdc++.a)"
add "libgcc, GCC's support library (GPL 3 with the GCC Runtime Library Exception)" \
  "$("$compiler" -print-libgcc-file-name)"

cat <<'HEAD'
THIRD-PARTY NOTICES
===================

kivo.exe is linked statically: besides kivo's own code (Apache License 2.0,
see LICENSE.txt) it contains the components below. After the list follows
the copyright file of each Debian package they come from, as installed on
the machine that built this release.

HEAD
# Packages can share one copyright file: print each file once, naming them all.
declare -A packages_of
files=()
for component in "${components[@]}"; do
  package=${component##*|}
  file=$(realpath "/usr/share/doc/$package/copyright")
  echo "- ${component%|*}: Debian package $package $(dpkg-query -W -f '${Version}' "$package")"
  case " ${packages_of[$file]:-} " in
    "  ") files+=("$file"); packages_of[$file]=$package ;;
    *" $package "*) ;;
    *) packages_of[$file]+=" $package" ;;
  esac
done
for file in "${files[@]}"; do
  printf '\n\n== Copyright file of the Debian package(s) %s\n\n' "${packages_of[$file]}"
  cat "$file"
done
