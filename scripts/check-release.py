#!/usr/bin/python3
# Usage: scripts/check-release.py — runs release.sh on HEAD three times into build/check-release with a throw-away self-signed certificate: branded as another vendor's product (PEM files, no time stamp), as kivo (PKCS#12, time-stamped by a throw-away service), and once with a time stamp that does not verify, which must stop it; checks the binaries, the signatures, the zip's contents, SHA256SUMS and the third-party notices; rebuilds kivo.exe from HEAD once and checks that it plus the detached signature is the released kivo.exe; runs the signed kivo.exe on the demo install directory under Wine.
# SPDX-License-Identifier: Apache-2.0
import glob
import hashlib
import http.server
import os
import re
import shutil
import subprocess
import sys
import threading
import zipfile

import pefile

from kivotools import pe
from kivotools.build import build_kivo, cmake_cache
from kivotools.checks import Checks, run
from kivotools.notices import OWN, linked
from kivotools.script import usage_line
from kivotools.signing import make_test_certificate

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORK = "build/check-release"
BUILD = "build/release/source/build/windows"


def release(*args, env=None):
    """Runs release.sh with |args|, its output shown; returns the output."""
    done = subprocess.run(("scripts/release.sh",) + args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, env=env, check=False)
    print(done.stdout, end="", flush=True)
    if done.returncode != 0:
        raise subprocess.CalledProcessError(done.returncode, ["scripts/release.sh"])
    return done.stdout


def head_revision():
    return subprocess.run(["git", "rev-parse", "HEAD"], stdout=subprocess.PIPE, text=True,
                          check=True).stdout.strip()


def succeeds(*command):
    """(whether |command| exited 0, its output's last line)."""
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, check=False)
    lines = done.stdout.strip().splitlines()
    return done.returncode == 0, lines[-1] if lines else f"exit code {done.returncode}"


def pe_checks_pass(exe):
    """The binary checks of |exe| against the last release's build; failures on stderr."""
    done = subprocess.run(["scripts/check-pe.py", exe, BUILD], stdout=subprocess.PIPE, text=True, check=False)
    failed = [line for line in done.stdout.splitlines() if not line.startswith("ok")]
    if done.returncode != 0:
        sys.stderr.write("\n".join(failed) + "\n")
    passed = sum(1 for line in done.stdout.splitlines() if line.startswith("ok"))
    return done.returncode == 0, f"{passed} passed, {len(failed) - 1 if failed else 0} failed"


def exe_alone_checks(checks, exe):
    """check-pe.py on a shipped kivo.exe, with no build tree beside it: it passes,
    and fails once the exe loses a header flag."""
    checks.run("branded: the binary checks without a build tree", succeeds, "scripts/check-pe.py", exe)
    image = pefile.PE(exe)
    image.OPTIONAL_HEADER.DllCharacteristics &= ~0x100  # IMAGE_DLLCHARACTERISTICS_NX_COMPAT
    os.makedirs(f"{WORK}/no-nx", exist_ok=True)
    image.write(f"{WORK}/no-nx/kivo.exe")
    done = subprocess.run(["scripts/check-pe.py", f"{WORK}/no-nx/kivo.exe"], stdout=subprocess.PIPE, text=True,
                          check=False)
    checks.check("branded: the binary checks without a build tree fail an exe without NX_COMPAT",
                 done.returncode != 0 and "FAIL header flag NX_COMPAT" in done.stdout)


def cache_value(name):
    return cmake_cache(BUILD).get(name)


def make_certificate(env):
    """A throw-away code-signing certificate, valid for a day, as PEM files and
    as a PKCS#12 file whose password comes from the environment, as a vendor's would."""
    make_test_certificate(WORK)
    run("openssl", "pkcs12", "-export", "-in", f"{WORK}/cert.pem", "-inkey", f"{WORK}/key.pem",
        "-passout", "env:KIVO_SIGN_PASSWORD", "-out", f"{WORK}/cert.p12", env=env)


TSA_CONFIG = """[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
serial = {work}/tsa-serial
crypto_device = builtin
signer_cert = {work}/tsa.pem
signer_key = {work}/tsa-key.pem
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha1, sha256, sha384, sha512
accuracy = secs:1
ordering = no
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


class TimeStampHandler(http.server.BaseHTTPRequestHandler):
    """An RFC 3161 time-stamping service of our own, answering through openssl ts."""

    def do_POST(self):  # noqa: N802 - the name http.server calls
        with open(f"{WORK}/tsa-query", "wb") as query:
            query.write(self.rfile.read(int(self.headers["Content-Length"])))
        run("openssl", "ts", "-reply", "-config", f"{WORK}/tsa.cnf", "-queryfile", f"{WORK}/tsa-query",
            "-out", f"{WORK}/tsa-reply", stderr=subprocess.DEVNULL)
        with open(f"{WORK}/tsa-reply", "rb") as reply_file:
            reply = reply_file.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


def start_time_stamping_service():
    """A throw-away time-stamping service on localhost; returns its URL."""
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
        "-subj", "/CN=kivo throw-away time-stamping service",
        "-addext", "extendedKeyUsage=critical,timeStamping",
        "-keyout", f"{WORK}/tsa-key.pem", "-out", f"{WORK}/tsa.pem", stderr=subprocess.DEVNULL)
    with open(f"{WORK}/tsa-serial", "w", encoding="ascii") as serial:
        serial.write("01\n")
    with open(f"{WORK}/tsa.cnf", "w", encoding="ascii") as config:
        config.write(TSA_CONFIG.format(work=os.path.abspath(WORK)))
    server = http.server.HTTPServer(("127.0.0.1", 0), TimeStampHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return f"http://127.0.0.1:{server.server_address[1]}/"


def branded_release(checks):
    print("-- another vendor's kivo.exe: its own icon and names, signed with PEM files", flush=True)
    icon = f"{WORK}/vendor.ico"
    run("scripts/make-icon.py", "--background", "8B1A1A", "--sign", "F2C14E", icon)
    # An empty time-stamping URL, as an unset variable gives, means none.
    output = release("--dist", f"{WORK}/branded", "--cert", f"{WORK}/cert.pem",
                     "--key", f"{WORK}/key.pem", "--ca-file", f"{WORK}/cert.pem", "--timestamp", "",
                     "-DKIVO_PRODUCT_NAME=Example Tool", '-DKIVO_COMPANY_NAME=Müller & Söhne "Werkzeuge" GmbH',
        "-DKIVO_FILE_DESCRIPTION=Example Tool", "-DKIVO_LEGAL_COPYRIGHT=© 2026 Müller & Söhne GmbH",
        "-DKIVO_PRODUCT_VERSION=5.2.17", f"-DKIVO_ICON={icon}", "-DKIVO_EXECUTION_LEVEL=asInvoker")
    checks.check("branded: signed without a time stamp, and says so",
                 "release: signing without a time stamp" in output)
    zips = [os.path.basename(path) for path in glob.glob(f"{WORK}/branded/*.zip")]
    checks.same("branded: the zip is named after the product", zips, ["Example-Tool-5.2.17.zip"])
    with zipfile.ZipFile(f"{WORK}/branded/Example-Tool-5.2.17.zip") as archive:
        archive.extractall(f"{WORK}/branded/unzipped")
    exe = f"{WORK}/branded/unzipped/kivo.exe"
    image = pefile.PE(exe)
    strings = pe.version_strings(image)
    checks.same("branded: the vendor's product name", strings.get("ProductName"), "Example Tool")
    checks.same("branded: the commit in the version information", strings.get("Comments"),
                "commit " + head_revision()[:12])
    with open(f"{WORK}/branded/unzipped/BUILDINFO.txt", encoding="utf-8") as build_info_file:
        build_info = build_info_file.read().replace("\r\n", "\n")
    with open(icon, "rb") as icon_file:
        icon_sum = hashlib.sha256(icon_file.read()).hexdigest()
    for name, text in (("the commit", f"commit {head_revision()} "),
                       ("the -D options", "\n  -DKIVO_PRODUCT_NAME=Example Tool\n"),
                       ("the icon's SHA-256", f"sha256 {icon_sum}\n"),
                       ("the compiler", "i686-w64-mingw32-g++-posix"),
                       ("the TinyXML source", "Debian source package tinyxml_")):
        checks.check("branded: BUILDINFO.txt names " + name, text in build_info, text.strip())
    icon_images = sorted(found or b"" for _, found in pe.icon_images(pe.resources(image)))
    checks.check("branded: the vendor's icon", icon_images == sorted(pe.icon_file_images(icon)), icon)
    checks.same("branded: the vendor's execution level", pe.execution_levels(image), ["asInvoker"])
    checks.run("branded: the binary checks, signed", pe_checks_pass, exe)
    exe_alone_checks(checks, exe)


def unknown_archive_stops():
    """The notices of a link map to which an archive of unknown licence was added."""
    with open(f"{BUILD}/kivo.map", encoding="utf-8", errors="replace") as link_map:
        text = link_map.read()
    marker = "Archive member included to satisfy reference by file (symbol)\n\n"
    with open(f"{WORK}/unknown.map", "w", encoding="utf-8") as doctored:
        doctored.write(text.replace(marker, marker + "/usr/lib/libunknown.a(thing.o)\n"
                                    "                              main.cc.obj (thing)\n", 1))
    done = subprocess.run(["scripts/third-party-notices.py", BUILD, f"{WORK}/unknown.map"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=False)
    return done.returncode != 0 and "libunknown.a" in done.stderr, done.stderr.strip()


def zip_checks(checks, dist, zip_name, signature):
    unzipped = f"{dist}/unzipped"
    with zipfile.ZipFile(f"{dist}/{zip_name}") as archive:
        names = sorted(archive.namelist())
        archive.extractall(unzipped)
    checks.same("zip: its files", names,
                ["BUILDINFO.txt", "LICENSE.txt", "README.txt", "THIRD-PARTY-NOTICES.txt", "kivo.exe", "kivo.xml"])
    with open(f"{dist}/SHA256SUMS", encoding="utf-8") as sums:
        listed = sorted(line.split()[-1].lstrip("*") for line in sums)
    checks.same("SHA256SUMS: the zip and the signature", listed, sorted([signature, zip_name]))
    checks.run("SHA256SUMS: the sums hold", lambda: succeeds(
        "bash", "-c", f"cd '{dist}' && sha256sum --strict --quiet -c SHA256SUMS"))
    version = cache_value("CMAKE_PROJECT_VERSION")
    with open(f"{unzipped}/README.txt", encoding="utf-8") as readme:
        text = f"kivo {version}, built from commit {head_revision()[:12]};"
        checks.check("README.txt names the version and the commit", text in readme.read(), text)
    with open(f"{unzipped}/LICENSE.txt", encoding="utf-8", newline="") as licence, \
            open("/usr/share/common-licenses/Apache-2.0", encoding="utf-8") as apache:
        checks.check("LICENSE.txt is the Apache License 2.0", licence.read().replace("\r\n", "\n") == apache.read())
    with open(f"{unzipped}/THIRD-PARTY-NOTICES.txt", encoding="utf-8") as notices_file:
        notices = notices_file.read()
    for component in ("TinyXML", "MinGW-w64", "winpthreads", "libstdc++", "libgcc", "libssp",
                      "GCC RUNTIME LIBRARY EXCEPTION", "The exception applies to kivo.exe"):
        checks.check("THIRD-PARTY-NOTICES.txt: " + component, component in notices)
    notices = notices.replace("\r\n", "\n")
    inputs = linked(f"{BUILD}/kivo.map")
    uncovered = [name for name in sorted(inputs) if name not in OWN and
                 not re.search(rf"^  {re.escape(name)}: ", notices, re.M)]
    checks.check("THIRD-PARTY-NOTICES.txt covers everything the link map names", not uncovered,
                 f"{len(inputs)} inputs" + (f"; not covered: {' '.join(uncovered)}" if uncovered else ""))
    strays = [word for word in ("widl", "gendef", "GFDL", "gcc-9", "Ada", "Fortran", "libtinyxml-dev")
              if re.search(rf"\b{re.escape(word)}\b", notices)]
    checks.check("THIRD-PARTY-NOTICES.txt: nothing that kivo.exe does not contain", not strays,
                 " ".join(strays) or f"{notices.count(chr(10))} lines")
    checks.run("a link map naming an archive the notices do not know stops them", unknown_archive_stops)
    return unzipped


def own_release(checks, env, time_stamping):
    print("-- kivo's own release, signed with a PKCS#12 file and time-stamped", flush=True)
    dist = f"{WORK}/dist"
    release("--dist", dist, "--pkcs12", f"{WORK}/cert.p12", "--ca-file", f"{WORK}/cert.pem",
            "--timestamp", time_stamping, "--timestamp-ca-file", f"{WORK}/tsa.pem", env=env)
    version = cache_value("CMAKE_PROJECT_VERSION")
    zip_name, signature = f"kivo-{version}.zip", f"kivo-{version}.exe.p7s"
    unzipped = zip_checks(checks, dist, zip_name, signature)
    exe = f"{unzipped}/kivo.exe"
    def time_stamp_verifies():
        done = subprocess.run(["osslsigncode", "verify", "-CAfile", f"{WORK}/cert.pem", "-TSA-CAfile",
                               f"{WORK}/tsa.pem", "-in", exe], stdout=subprocess.PIPE, text=True, check=False)
        lines = done.stdout.splitlines()
        held = done.returncode == 0 and "Signature verification: ok" in lines and \
            "Timestamp Server Signature verification: ok" in lines
        return held, "signature and time stamp verify" if held else done.stdout
    checks.run("the signature and its time stamp verify", time_stamp_verifies)
    checks.same("asks for administrator rights", pe.execution_levels(pefile.PE(exe)), ["requireAdministrator"])
    checks.run("the binary checks, signed", pe_checks_pass, exe)

    # Anyone can rebuild the commit and attach the published signature.
    # Compiled afresh, not from ccache: what is checked is that a build
    # elsewhere gives the same bytes.
    rebuilt = build_kivo(f"{WORK}/rebuild/source/build/windows", commit="HEAD",
                         source_dir=f"{WORK}/rebuild/source", cmake_args=("-DKIVO_CCACHE=OFF",))
    run("osslsigncode", "attach-signature", "-CAfile", f"{WORK}/cert.pem", "-TSA-CAfile", f"{WORK}/tsa.pem",
        "-sigin", f"{dist}/{signature}", "-in", rebuilt, "-out", f"{WORK}/rebuild/signed.exe",
        stdout=subprocess.DEVNULL)
    checks.run("rebuilt unsigned kivo.exe + detached signature = the released kivo.exe", succeeds,
               "cmp", f"{WORK}/rebuild/signed.exe", exe)
    return exe


def untrusted_time_stamp(checks, env, time_stamping):
    print("-- a release whose time stamp does not verify", flush=True)
    def stops():
        try:
            release("--dist", f"{WORK}/untrusted", "--pkcs12", f"{WORK}/cert.p12", "--ca-file",
                    f"{WORK}/cert.pem", "--timestamp", time_stamping, env=env)
        except subprocess.CalledProcessError:
            return not glob.glob(f"{WORK}/untrusted/*.zip"), "release.sh failed, no zip"
        return False, "release.sh went on"
    checks.run("a time stamp that does not verify stops the release", stops)


def signed_exe_under_wine(checks, exe):
    if subprocess.run(["scripts/wine.sh", "--can-run-32bit"], check=False).returncode != 0:
        print("skip the signed kivo.exe under Wine: this machine runs no 32-bit x86 code")
        return
    os.makedirs(f"{WORK}/signed", exist_ok=True)
    shutil.copy(exe, f"{WORK}/signed/kivo.exe")
    demo = run("scripts/demo.sh", f"{WORK}/signed/kivo.exe", stdout=subprocess.PIPE, text=True).stdout
    installed = "build/demo/signed"
    checks.check("signed kivo.exe under Wine: exit code 0", "exit code: 0" in demo.splitlines())
    checks.check("signed kivo.exe under Wine: the stale version is gone", not os.path.exists(f"{installed}/1.0.0.4"))
    checks.check("signed kivo.exe under Wine: the program started", os.path.isfile(f"{installed}/1.0.0.5/received"))


def main():
    if len(sys.argv) != 1:
        sys.exit(usage_line(__file__))
    os.chdir(REPO)
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    env = dict(os.environ, KIVO_SIGN_PASSWORD=f"throw-away {os.getpid()}")
    make_certificate(env)
    checks = Checks()
    time_stamping = start_time_stamping_service()
    try:
        branded_release(checks)
        untrusted_time_stamp(checks, env, time_stamping)
        exe = own_release(checks, env, time_stamping)
        signed_exe_under_wine(checks, exe)
    except subprocess.CalledProcessError as error:
        checks.check(f"{error.cmd[0]} ran", False, f"exit code {error.returncode}; see {WORK}")
    sys.exit(checks.verdict("release checks passed"))


if __name__ == "__main__":
    main()
