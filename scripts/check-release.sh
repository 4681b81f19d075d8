#!/usr/bin/env bash
# Usage: scripts/check-release.sh — releases HEAD twice into build/check-release with a throw-away self-signed certificate, branded as another vendor's product (PEM files) and as kivo (PKCS#12), and checks the binaries, the signatures, a rebuilt unsigned kivo.exe plus the detached signature against the signed one, the zip's contents, SHA256SUMS, and a run of the signed kivo.exe on the demo install directory under Wine.
# SPDX-License-Identifier: Apache-2.0
set -euo pipefail
cd "$(dirname "$0")/.."
work=build/check-release
rm -rf "$work"
mkdir -p "$work"

failures=0
# expect NAME COMMAND...: runs COMMAND, its output hidden, and prints whether it held.
expect() {
  local name=$1
  shift
  if "$@" >/dev/null; then
    echo "ok   $name"
  else
    echo "FAIL $name"
    failures=$((failures + 1))
  fi
}
# check_pe EXE: the binary checks against the last release's build; failures on stderr.
check_pe() {
  scripts/check-pe.sh "$1" build/release/build >"$1.checks" || { grep -v '^ok' "$1.checks" >&2; return 1; }
}
has_line() { grep -qxF -- "$2" "$1"; }

# A throw-away code-signing certificate, valid for a day, as PEM files and as
# a PKCS#12 file whose password comes from the environment, as a vendor's would.
export KIVO_SIGN_PASSWORD="throw-away $$"
openssl req -x509 -newkey rsa:3072 -nodes -days 1 -subj "/CN=kivo throw-away test signer" \
  -addext extendedKeyUsage=codeSigning -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
openssl pkcs12 -export -in "$work/cert.pem" -inkey "$work/key.pem" \
  -passout env:KIVO_SIGN_PASSWORD -out "$work/cert.p12"

echo "-- another vendor's kivo.exe: its own icon and names, signed with PEM files"
scripts/make-icon.py --background 8B1A1A --sign F2C14E "$work/vendor.ico"
scripts/release.sh --dist "$work/branded" --cert "$work/cert.pem" --key "$work/key.pem" \
  --ca-file "$work/cert.pem" -DKIVO_PRODUCT_NAME="Example Tool" \
  '-DKIVO_COMPANY_NAME=Müller & Söhne "Werkzeuge" GmbH' -DKIVO_FILE_DESCRIPTION="Example Tool" \
  "-DKIVO_LEGAL_COPYRIGHT=© 2026 Müller & Söhne GmbH" -DKIVO_PRODUCT_VERSION=5.2.17 \
  -DKIVO_ICON="$work/vendor.ico"
unzip -q "$work"/branded/kivo-*.zip kivo.exe -d "$work/branded/unzipped"
branded=$work/branded/unzipped/kivo.exe
scripts/pe-facts.py "$branded" "$work/vendor.ico" >"$work/branded/facts"
expect "branded: the vendor's product name" has_line "$work/branded/facts" "version.ProductName=Example Tool"
expect "branded: the vendor's icon" has_line "$work/branded/facts" "icon-file=same"
expect "branded: the binary checks, signed" check_pe "$branded"

echo "-- kivo's own release, signed with a PKCS#12 file"
scripts/release.sh --dist "$work/dist" --pkcs12 "$work/cert.p12" --ca-file "$work/cert.pem"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' build/release/build/CMakeCache.txt)
zip=kivo-$version.zip signature=kivo-$version.exe.p7s
unzipped=$work/dist/unzipped
unzip -q "$work/dist/$zip" -d "$unzipped"
expect "zip: kivo.exe kivo.xml README.txt LICENSE.txt THIRD-PARTY-NOTICES.txt" test \
  "$(unzip -Z1 "$work/dist/$zip" | sort | paste -sd' ')" = \
  "LICENSE.txt README.txt THIRD-PARTY-NOTICES.txt kivo.exe kivo.xml"
expect "SHA256SUMS: the zip and the signature" test \
  "$(sed 's/^[0-9a-f]* *//' "$work/dist/SHA256SUMS" | sort | paste -sd' ')" = "$signature $zip"
expect "SHA256SUMS: the sums hold" bash -c "cd '$work/dist' && sha256sum --strict --quiet -c SHA256SUMS"
expect "README.txt names the version" grep -q "kivo $version\." "$unzipped/README.txt"
expect "LICENSE.txt is the Apache License 2.0" \
  cmp <(tr -d '\r' <"$unzipped/LICENSE.txt") /usr/share/common-licenses/Apache-2.0
for component in TinyXML MinGW-w64 winpthreads libstdc++ libgcc "GCC RUNTIME LIBRARY EXCEPTION"; do
  expect "THIRD-PARTY-NOTICES.txt: $component" grep -qF "$component" "$unzipped/THIRD-PARTY-NOTICES.txt"
done
expect "the signature verifies" osslsigncode verify -CAfile "$work/cert.pem" -in "$unzipped/kivo.exe"
expect "the binary checks, signed" check_pe "$unzipped/kivo.exe"

# Anyone can rebuild the commit and attach the published signature.
scripts/build-commit.sh HEAD "$work/rebuild/source" "$work/rebuild/build"
osslsigncode attach-signature -CAfile "$work/cert.pem" -sigin "$work/dist/$signature" \
  -in "$work/rebuild/build/kivo.exe" -out "$work/rebuild/signed.exe" >/dev/null
expect "rebuilt unsigned kivo.exe + detached signature = the released kivo.exe" \
  cmp "$work/rebuild/signed.exe" "$unzipped/kivo.exe"

if scripts/wine.sh --can-run-32bit; then
  mkdir -p "$work/signed"
  cp "$unzipped/kivo.exe" "$work/signed/kivo.exe"
  scripts/demo.sh "$work/signed/kivo.exe" >"$work/demo.txt"
  demo=build/demo/signed
  expect "signed kivo.exe under Wine: exit code 0" has_line "$work/demo.txt" "exit code: 0"
  expect "signed kivo.exe under Wine: the stale version is gone" test ! -e "$demo/1.0.0.4"
  expect "signed kivo.exe under Wine: the program started" test -f "$demo/1.0.0.5/received"
else
  echo "skip the signed kivo.exe under Wine: this machine runs no 32-bit x86 code"
fi

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed; see $work"; exit 1; }
echo "release checks passed"
