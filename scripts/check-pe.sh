#!/usr/bin/env bash
# Usage: scripts/check-pe.sh KIVO.EXE [BUILD_DIR] — static checks of a built (or signed) kivo.exe against the branding in BUILD_DIR's CMakeCache.txt (default: the exe's directory): format, subsystem, header flags, imports, manifest, version, icon, time stamps; one line per check, exits 1 if any fails.
# SPDX-License-Identifier: Apache-2.0
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
case $# in 1 | 2) ;; *) sed -n 2p "$0" >&2; exit 2 ;; esac
exe=$1
cache=${2:-$(dirname "$exe")}/CMakeCache.txt
[ -f "$exe" ] || { echo "check-pe.sh: no such file $exe" >&2; exit 2; }
[ -f "$cache" ] || { echo "check-pe.sh: no $cache to take the expected values from" >&2; exit 2; }

# The expected values: the build's own cache entries.
expect() { sed -n "s/^$1:[A-Z]*=//p" "$cache"; }
# Four dot-separated numbers, as Windows keeps versions: 1.2 -> 1.2.0.0.
four_parts() { cut -d. -f1-4 <<<"$1.0.0.0"; }
case "$(expect KIVO_PE_ARCH)" in
  i686) format="PE32 i386" ;;
  x86_64) format="PE32+ amd64" ;;
  *) echo "check-pe.sh: $cache is not a Windows build of kivo" >&2; exit 2 ;;
esac
file_version=$(four_parts "$(expect CMAKE_PROJECT_VERSION)")
product_version=$(expect KIVO_PRODUCT_VERSION)

facts=$(/usr/bin/python3 "$here/pe-facts.py" "$exe" "$(expect KIVO_ICON)")
fact() { sed -n "s/^$1=//p" <<<"$facts"; }

failures=0
# report NAME DETAIL COMMAND...: runs COMMAND and prints the check's outcome.
report() {
  local name=$1 detail=$2
  shift 2
  if "$@"; then
    echo "ok   $name: $detail"
  else
    echo "FAIL $name: $detail"
    failures=$((failures + 1))
  fi
}
has() { grep -Eq -- "$2" <<<"$1"; }
has_word() { grep -qw -- "$2" <<<"$1"; }
# same NAME FOUND EXPECTED: a fact that must equal its expected value.
same() {
  if [ "$2" = "$3" ]; then report "$1" "$2" true; else report "$1" "$2, expected $3" false; fi
}

same "format" "$(fact format)" "$format"
same "subsystem (2: GUI)" "$(fact subsystem)" 2
same "PE time stamp" "$(fact timestamp)" 0
same "resource time stamps" "$(fact resource-timestamp)" 0
for flag in NX_COMPAT DYNAMIC_BASE TERMINAL_SERVER_AWARE; do
  report "header flag $flag" "$(fact flags)" has_word "$(fact flags)" "$flag"
done

dlls=$(fact imports)
unexpected=$(tr ' ' '\n' <<<"$dlls" | grep -Eiv '^(kernel32|msvcrt|shell32|advapi32|user32)\.dll$' |
  grep . | paste -sd' ' || true)
report "imports" "${dlls:-none}${unexpected:+ (not on every Windows: $unexpected)}" \
  test -n "$dlls" -a -z "$unexpected"

manifest=$(fact manifest)
report "manifest present" "${#manifest} bytes" has "$manifest" '<assembly '
report "manifest requireAdministrator" 'level="requireAdministrator" uiAccess="false"' \
  has "$manifest" '<requestedExecutionLevel +level="requireAdministrator" +uiAccess="false" */>'
report "manifest activeCodePage" "UTF-8" has "$manifest" '<activeCodePage [^>]*>UTF-8</activeCodePage>'
report "manifest longPathAware" "true" has "$manifest" '<longPathAware [^>]*>true</longPathAware>'
assembly_version=$(four_parts "$product_version")
report "manifest assembly version" "$assembly_version" \
  has "$manifest" "<assemblyIdentity [^>]*version=\"${assembly_version//./\\.}\""
declare -A supported_os=(
  [Vista]=e2011457-1546-43c5-a5fe-008deee3d3f0 [7]=35138b9a-5d96-4fbd-8e2d-a2440225f93a
  [8]=4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38 [8.1]=1f676c76-80e1-4239-95bb-83d0f6d0da78
  [10/11]=8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a)
for os in Vista 7 8 8.1 10/11; do
  report "manifest supportedOS Windows $os" "${supported_os[$os]}" \
    has "$manifest" "<supportedOS +Id=\"\{${supported_os[$os]}\}\" */>"
done

same "version CompanyName" "$(fact version.CompanyName)" "$(expect KIVO_COMPANY_NAME)"
same "version ProductName" "$(fact version.ProductName)" "$(expect KIVO_PRODUCT_NAME)"
same "version FileDescription" "$(fact version.FileDescription)" "$(expect KIVO_FILE_DESCRIPTION)"
same "version LegalCopyright" "$(fact version.LegalCopyright)" "$(expect KIVO_LEGAL_COPYRIGHT)"
same "version ProductVersion" "$(fact version.ProductVersion) (fixed $(fact version.FixedProductVersion))" \
  "$product_version (fixed $(four_parts "$product_version"))"
same "version FileVersion" "$(fact version.FileVersion) (fixed $(fact version.FixedFileVersion))" \
  "$file_version (fixed $file_version)"

# Every image must be there and be the size the icon's directory says;
# Windows picks the nearest size, so these cover 100% to 200% scaling.
icon=$(fact icon)
missing=$(for size in 16 24 32 48 256; do has_word "$icon" "${size}x$size" || echo "${size}x$size"; done)
report "icon sizes" "${icon:-none}${missing:+ (lacks $(paste -sd' ' <<<"$missing"))}" \
  test -n "$icon" -a -z "$missing" -a "${icon//:/}" = "$icon"
same "icon is KIVO_ICON's" "$(fact icon-file)" same

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
