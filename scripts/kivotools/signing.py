# SPDX-License-Identifier: Apache-2.0
"""Throw-away code signing for the checks: a self-signed certificate, and
kivo.exe signed with it as release.sh signs."""
import os
import subprocess

from kivotools.checks import run


def make_test_certificate(directory, subject="kivo throw-away test signer"):
    """A code-signing certificate valid for a day and its key, without a
    password, as DIRECTORY/cert.pem and DIRECTORY/key.pem; returns both paths."""
    cert, key = f"{directory}/cert.pem", f"{directory}/key.pem"
    run("openssl", "req", "-x509", "-newkey", "rsa:3072", "-nodes", "-days", "1",
        "-subj", f"/CN={subject}", "-addext", "extendedKeyUsage=codeSigning",
        "-keyout", key, "-out", cert, stderr=subprocess.DEVNULL)
    return cert, key


def sign(exe, signed, cert, key):
    """Writes |exe| signed (Authenticode, SHA-256, no time stamp) to |signed|,
    in place of any file there (osslsigncode writes over none)."""
    if os.path.exists(signed):
        os.remove(signed)
    run("osslsigncode", "sign", "-h", "sha256", "-certs", cert, "-key", key, "-in", exe, "-out", signed,
        stdout=subprocess.DEVNULL)


def verifies(exe, cert):
    """(whether the signature of |exe| verifies against |cert|, osslsigncode's verdict line)."""
    done = subprocess.run(["osslsigncode", "verify", "-CAfile", cert, "-in", exe], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, check=False)
    verdict = next((line for line in done.stdout.splitlines() if line.startswith("Signature verification")),
                   done.stdout.strip().splitlines()[-1] if done.stdout.strip() else f"exit code {done.returncode}")
    return done.returncode == 0 and verdict == "Signature verification: ok", verdict
