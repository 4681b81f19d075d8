#!/usr/bin/env bash
# Usage: scripts/release.sh [--pkcs12 FILE | --cert FILE --key FILE] [--password-file FILE] [--timestamp URL] [--ca-file FILE] [--dist DIR] [-DNAME=VALUE...] [COMMIT] — builds kivo.exe with the windows preset from a clean copy of COMMIT (default HEAD), branded by the -D cache variables, checks it, signs it (Authenticode, SHA-256) when given a certificate, and writes DIR (default dist)/kivo-<version>.zip (kivo.exe, kivo.xml, README.txt, LICENSE.txt, THIRD-PARTY-NOTICES.txt), the detached signature kivo-<version>.exe.p7s when signed, and SHA256SUMS.
# SPDX-License-Identifier: Apache-2.0
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."
repo=$PWD

# Signing material: options, else the environment. The password is never an
# option, so that it stays out of the process list.
pkcs12=${KIVO_SIGN_PKCS12:-} cert=${KIVO_SIGN_CERT:-} key=${KIVO_SIGN_KEY:-}
password_file=${KIVO_SIGN_PASSWORD_FILE:-} timestamp_url=${KIVO_SIGN_TIMESTAMP_URL:-}
ca_file=${KIVO_SIGN_CA_FILE:-}
cmake_args=() commit=HEAD dist=$repo/dist
absolute() { case $1 in /*) echo "$1" ;; *) echo "$caller/$1" ;; esac; }
usage() { sed -n 2p "$0" >&2; exit 2; }
while [ $# -gt 0 ]; do
  case $1 in
    --pkcs12) pkcs12=$(absolute "${2:?}"); shift ;;
    --cert) cert=$(absolute "${2:?}"); shift ;;
    --key) key=$(absolute "${2:?}"); shift ;;
    --password-file) password_file=$(absolute "${2:?}"); shift ;;
    --timestamp) timestamp_url=${2:?}; shift ;;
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
build=build/release/build
stage=build/release/stage
rm -rf build/release
scripts/build-commit.sh "$commit" "$source" "$build" "${cmake_args[@]}"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
product=$(sed -n 's/^KIVO_PRODUCT_NAME:[A-Z]*=//p' "$build/CMakeCache.txt")
check() {
  local out
  out=$(scripts/check-pe.py "$1" "$build") || { grep -v '^ok' <<<"$out" >&2; exit 1; }
}
check "$build/kivo.exe"

zip_name=kivo-$version.zip
signature_name=kivo-$version.exe.p7s
mkdir -p "$stage" "$dist"
rm -f "$dist/$zip_name" "$dist/$signature_name" "$dist/SHA256SUMS"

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
  [ -z "$timestamp_url" ] || sign_args+=(-ts "$timestamp_url")
  verify_args=()
  [ -z "$ca_file" ] || verify_args+=(-CAfile "$ca_file")
  osslsigncode sign "${sign_args[@]}" -in "$build/kivo.exe" -out "$stage/kivo.exe" \
    <<<"${KIVO_SIGN_PASSWORD:-}" >/dev/null
  osslsigncode verify "${verify_args[@]}" -in "$stage/kivo.exe" >/dev/null ||
    { echo "release: the signature of kivo.exe does not verify" >&2; exit 1; }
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

# Fixed names, modes, line ends and times (the commit's), so that the zip
# too is the same for the same commit and signature.
crlf() { sed 's/\r*$/\r/' >"$stage/$1"; }
crlf kivo.xml <"$source/resources/kivo.example.xml"
sed "s/@KIVO_VERSION@/$version/" "$source/resources/README.txt" | crlf README.txt
crlf LICENSE.txt </usr/share/common-licenses/Apache-2.0
scripts/third-party-notices.sh "$build" | crlf THIRD-PARTY-NOTICES.txt
chmod 0755 "$stage/kivo.exe"
chmod 0644 "$stage"/*.xml "$stage"/*.txt
touch -d "@$(git log -1 --format=%ct "$commit")" "$stage"/*
files=(kivo.exe kivo.xml README.txt LICENSE.txt THIRD-PARTY-NOTICES.txt)
(cd "$stage" && TZ=UTC zip -q -X -D "$dist/$zip_name" "${files[@]}")

(cd "$dist" && sha256sum "$zip_name" ${signing:+"$signature_name"} >SHA256SUMS)
echo "kivo.exe: $(stat -c %s "$stage/kivo.exe") bytes, sha256 $(sha256sum <"$stage/kivo.exe" | cut -d' ' -f1)${signing:+ (signed)}"
sed "s|^|${dist#"$repo"/}: |" "$dist/SHA256SUMS"
