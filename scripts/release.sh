#!/usr/bin/env bash
# Usage: scripts/release.sh [--pkcs12 FILE | --cert FILE --key FILE] [--password-file FILE] [--timestamp URL] [--timestamp-ca-file FILE] [--ca-file FILE] [--dist DIR] [-DNAME=VALUE...] [COMMIT] — builds kivo.exe with the windows preset from a clean copy of COMMIT (default HEAD), branded by the -D cache variables, checks it, signs it (Authenticode, SHA-256) when given a certificate, and writes DIR (default dist)/<product>-<version>.zip (kivo.exe, kivo.xml, README.txt, BUILDINFO.txt, LICENSE.txt, THIRD-PARTY-NOTICES.txt), the detached signature <product>-<version>.exe.p7s when signed, and SHA256SUMS.
# SPDX-License-Identifier: Apache-2.0
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."
repo=$PWD

# Signing material: options, else the environment. The password is never an
# option, so that it stays out of the process list.
pkcs12=${KIVO_SIGN_PKCS12:-} cert=${KIVO_SIGN_CERT:-} key=${KIVO_SIGN_KEY:-}
password_file=${KIVO_SIGN_PASSWORD_FILE:-} timestamp_url=${KIVO_SIGN_TIMESTAMP_URL:-}
ca_file=${KIVO_SIGN_CA_FILE:-} timestamp_ca_file=${KIVO_SIGN_TIMESTAMP_CA_FILE:-}
cmake_args=() commit=HEAD dist=$repo/dist
absolute() { case $1 in /*) echo "$1" ;; *) echo "$caller/$1" ;; esac; }
usage() { sed -n 2p "$0" >&2; exit 2; }
while [ $# -gt 0 ]; do
  case $1 in
    --pkcs12) pkcs12=$(absolute "${2:?}"); shift ;;
    --cert) cert=$(absolute "${2:?}"); shift ;;
    --key) key=$(absolute "${2:?}"); shift ;;
    --password-file) password_file=$(absolute "${2:?}"); shift ;;
    # An empty URL (an unset variable, say) means no time stamp.
    --timestamp) [ $# -ge 2 ] || usage; timestamp_url=$2; shift ;;
    --timestamp-ca-file) timestamp_ca_file=$(absolute "${2:?}"); shift ;;
    --ca-file) ca_file=$(absolute "${2:?}"); shift ;;
    --dist) dist=$(absolute "${2:?}"); shift ;;
    -DKIVO_ICON=*) cmake_args+=("-DKIVO_ICON=$(absolute "${1#*=}")") ;;
    -D?*=*) cmake_args+=("$1") ;;
    -*) usage ;;
    *) commit=$1 ;;
  esac
  shift
done
# Either a PKCS#12 file, or a certificate and its key, or nothing.
case "${pkcs12:+p}${cert:+c}${key:+k}" in "" | p | ck) ;; *) usage ;; esac
signing=${pkcs12:-$cert}

commit=$(git rev-parse --verify "$commit^{commit}")
echo "release: building commit $commit (uncommitted changes are not included)"

# Only committed files go into a release: build from a copy of the commit.
source=build/release/source
build=$source/build/windows
stage=build/release/stage
rm -rf build/release
scripts/build-kivo.py --commit "$commit" --source-dir "$source" "$build" "${cmake_args[@]}" >/dev/null
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(cached CMAKE_PROJECT_VERSION)
product=$(cached KIVO_PRODUCT_NAME)
product_version=$(cached KIVO_PRODUCT_VERSION)
check() {
  local out
  out=$(scripts/check-pe.py "$1" "$build") || { grep -v '^ok' <<<"$out" >&2; exit 1; }
}
check "$build/kivo.exe"

# Named after the product: blanks become '-', and characters that no file
# name on Windows may hold go.
base_name=$(tr -s ' \t' '--' <<<"$product-$product_version" | tr -d '\\/:*?"<>|')
zip_name=$base_name.zip
signature_name=$base_name.exe.p7s
mkdir -p "$stage" "$dist"
rm -f "$dist/$zip_name" "$dist/$signature_name" "$dist/SHA256SUMS"

# verify_signature EXE: the signature, and the time stamp when there is one,
# must verify; osslsigncode exits 0 even when the time stamp does not.
verify_signature() {
  local out
  if ! out=$(osslsigncode verify "${verify_args[@]}" -in "$1" 2>&1) ||
    ! grep -qx 'Signature verification: ok' <<<"$out"; then
    grep -i 'fail\|error' <<<"$out" >&2
    echo "release: the signature of kivo.exe does not verify" >&2
    exit 1
  fi
  if grep -q 'verification: failed' <<<"$out" || { [ -n "$timestamp_url" ] &&
    ! grep -qx 'Timestamp Server Signature verification: ok' <<<"$out"; }; then
    grep -i 'timestamp\|fail' <<<"$out" >&2
    echo "release: the time stamp of kivo.exe does not verify" \
      "(the time-stamping service's root certificate: --timestamp-ca-file)" >&2
    exit 1
  fi
}

# The unsigned build stays as it is, byte for byte; signing writes a copy.
# The detached signature reattached to the unsigned build must give the
# signed exe again, bit for bit: anyone can then check a release by
# rebuilding the commit and attaching dist's signature.
if [ -n "$signing" ]; then
  sign_args=(-h sha256 -n "$product")
  if [ -n "$pkcs12" ]; then sign_args+=(-pkcs12 "$pkcs12"); else sign_args+=(-certs "$cert" -key "$key"); fi
  [ -z "$password_file" ] || sign_args+=(-readpass "$password_file")
  if [ -z "$password_file" ] && [ -n "${KIVO_SIGN_PASSWORD:-}" ]; then
    sign_args+=(-readpass /dev/stdin)
  fi
  if [ -n "$timestamp_url" ]; then
    sign_args+=(-ts "$timestamp_url")
  else
    echo "release: signing without a time stamp: the signature ends with the certificate"
  fi
  verify_args=()
  [ -z "$ca_file" ] || verify_args+=(-CAfile "$ca_file")
  [ -z "$timestamp_ca_file" ] || verify_args+=(-TSA-CAfile "$timestamp_ca_file")
  osslsigncode sign "${sign_args[@]}" -in "$build/kivo.exe" -out "$stage/kivo.exe" \
    <<<"${KIVO_SIGN_PASSWORD:-}" >/dev/null
  verify_signature "$stage/kivo.exe"
  osslsigncode extract-signature -in "$stage/kivo.exe" -out "$dist/$signature_name" >/dev/null
  osslsigncode attach-signature "${verify_args[@]}" -sigin "$dist/$signature_name" \
    -in "$build/kivo.exe" -out build/release/reattached.exe >/dev/null
  cmp -s build/release/reattached.exe "$stage/kivo.exe" ||
    { echo "release: the detached signature does not give the signed kivo.exe back" >&2; exit 1; }
  check "$stage/kivo.exe"
  echo "release: kivo.exe signed and verified; detached signature ${dist#"$repo"/}/$signature_name"
else
  cp "$build/kivo.exe" "$stage/kivo.exe"
fi

# What the release was built from and with, so that it can be built again.
build_info() {
  local compiler
  compiler=$(sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' "$build"/CMakeFiles/*/CMakeCXXCompiler.cmake)
  echo "Built from commit $commit of kivo $version."
  echo
  echo "CMake options given:"
  if [ ${#cmake_args[@]} -eq 0 ]; then echo "  (none)"; else printf '  %s\n' "${cmake_args[@]}"; fi
  echo
  echo "Icon: $(basename "$(cached KIVO_ICON)"), sha256 $(sha256sum <"$(cached KIVO_ICON)" | cut -d' ' -f1)"
  echo "Execution level: $(cached KIVO_EXECUTION_LEVEL)"
  echo
  echo "Toolchain:"
  echo "  $("$compiler" --version | head -1)"
  echo "  $(cmake --version | head -1)"
  dpkg-query -W -f '  Debian package ${Package} ${Version}\n' gcc-mingw-w64-i686-posix \
    g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix-runtime mingw-w64-i686-dev \
    binutils-mingw-w64-i686 cmake 2>/dev/null | grep -v ' $' || true
  echo "  TinyXML source: Debian source package $(basename "$(cached KIVO_CACHE_DIR)"/tinyxml_*.dsc .dsc)"
  if [ -n "$signing" ]; then echo "  Signed with $(osslsigncode --version | head -1 | sed "s/, using://")"; fi
}

# Fixed names, modes, line ends and times (the commit's), so that the zip
# too is the same for the same commit and signature.
crlf() { sed 's/\r*$/\r/' >"$stage/$1"; }
crlf kivo.xml <"$source/resources/kivo.example.xml"
revision=$(git rev-parse --short=12 "$commit")
sed -e "s/@KIVO_VERSION@/$version/" -e "s/@KIVO_COMMIT@/$revision/" "$source/resources/README.txt" | crlf README.txt
build_info | crlf BUILDINFO.txt
crlf LICENSE.txt </usr/share/common-licenses/Apache-2.0
scripts/third-party-notices.py "$build" | crlf THIRD-PARTY-NOTICES.txt
chmod 0755 "$stage/kivo.exe"
chmod 0644 "$stage"/*.xml "$stage"/*.txt
touch -d "@$(git log -1 --format=%ct "$commit")" "$stage"/*
files=(kivo.exe kivo.xml README.txt BUILDINFO.txt LICENSE.txt THIRD-PARTY-NOTICES.txt)
(cd "$stage" && TZ=UTC zip -q -X -D "$dist/$zip_name" "${files[@]}")

(cd "$dist" && sha256sum "$zip_name" ${signing:+"$signature_name"} >SHA256SUMS)
echo "kivo.exe: $(stat -c %s "$stage/kivo.exe") bytes, sha256 $(sha256sum <"$stage/kivo.exe" | cut -d' ' -f1)${signing:+ (signed)}"
sed "s|^|${dist#"$repo"/}: |" "$dist/SHA256SUMS"
