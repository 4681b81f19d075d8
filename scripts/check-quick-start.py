#!/usr/bin/python3
# Usage: scripts/check-quick-start.py — follows the README's quick start as a new vendor would: clones the committed HEAD into build/quick-start/clone, adds the vendor's own files (an icon, an application, the example installer with its four lines changed), runs the quick start's shell blocks there as they stand (test certificate, branded signed per-user release, installers, the checks of the shipped kivo.exe), then under Wine installs the application, starts it, updates it once (started from within the version it removes), starts kivo.exe renamed, breaks and mends a start as support would, and rolls back; one ok/FAIL line per check.
# SPDX-License-Identifier: Apache-2.0
import os
import re
import shutil
import subprocess
import sys

from kivotools.build import REPO
from kivotools.checks import Checks, read, run
from kivotools.script import usage_line
from kivotools.signing import verifies
from kivotools.wine import build_example_app, can_run_32bit, local_app_data, wait_for, wine

WORK = os.path.join(REPO, "build/quick-start")
CLONE = os.path.join(WORK, "clone")
PRODUCT = "Acme Notes"
FIRST, SECOND = "3.1.0.1", "3.1.0.2"
# The vendor's values for the four lines at the top of example.nsi.
INSTALLER_DEFINES = {
    "PRODUCT_NAME": f'"{PRODUCT}"',
    "INSTALL_DIR": '"$LOCALAPPDATA\\${PRODUCT_NAME}"',
    "INSTALLER_MUTEX": f'"Local\\{PRODUCT} installer"',
    "PROGRAM": '"notes.exe"',
}


def quick_start_blocks():
    """The shell blocks of the clone's README's quick start, in order."""
    readme = read(os.path.join(CLONE, "README.md"))
    section = readme[readme.index("\n## Quick start\n"):]
    section = section[:section.index("\n## ", 1)]
    return re.findall(r"^```sh\n(.*?)^```$", section, re.M | re.S)


def vendor_files(checks):
    """What the quick start takes the vendor to have: an icon, the
    application, and example.nsi with its four lines changed."""
    run(os.path.join(CLONE, "scripts/make-icon.py"), "--background", "1A5E8B", os.path.join(CLONE, "acme.ico"),
        stdout=subprocess.DEVNULL)
    os.makedirs(os.path.join(CLONE, "acme"))
    build_example_app(os.path.join(CLONE, "acme/notes.exe"))
    script = read(os.path.join(CLONE, "examples/nsis/example.nsi"))
    for name, value in INSTALLER_DEFINES.items():
        script, count = re.subn(rf"^!define {name} .*$", lambda _: f"!define {name} {value}", script, flags=re.M)
        checks.same(f"example.nsi: one line defines {name}", count, 1)
    with open(os.path.join(CLONE, "acme-notes.nsi"), "w", encoding="utf-8") as installer:
        installer.write(script)


def run_block(checks, name, block):
    """Runs a quick-start block in the clone, as bash with errexit; its
    output shown when it fails."""
    print(f"-- quick start: {name}\n{block}", end="", flush=True)
    done = subprocess.run(["bash", "-euo", "pipefail", "-c", block], cwd=CLONE, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, check=False)
    if done.returncode != 0:
        print(done.stdout, end="", flush=True)
    return checks.same(f"quick start, {name}: exit code", done.returncode, 0)


def follow_quick_start(checks):
    """The clone, the vendor's files, and each block of the quick start; the
    installers' block once per version. Returns whether all of it ran."""
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    run("git", "clone", "--quiet", REPO, CLONE)
    # TinyXML's source as set-up fetched it for the work tree: the clone's
    # set-up then finds it there instead of downloading it again.
    if os.path.isdir(os.path.join(REPO, "build-cache")):
        os.symlink(os.path.join(REPO, "build-cache"), os.path.join(CLONE, "build-cache"))
    vendor_files(checks)
    blocks = quick_start_blocks()
    names = ("a test certificate", "the release", "the installer", "checking what is shipped")
    if not checks.same("the quick start's shell blocks", len(blocks), len(names)):
        return False
    for name, block in zip(names, blocks):
        if not run_block(checks, name, block):
            return False
        if name == "the installer":
            if not run_block(checks, f"the installer of {SECOND}", block.replace(FIRST, SECOND)):
                return False
    return True


class Install:
    """The installed application under Wine, in %LOCALAPPDATA%."""

    def __init__(self, checks):
        self.checks = checks
        self.windows, self.unix = local_app_data(PRODUCT)
        shutil.rmtree(self.unix, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.unix, *parts)

    def install(self, version):
        code, _ = wine(os.path.join(CLONE, f"acme-notes-setup-{version}.exe"), "/S")
        self.checks.same(f"acme-notes-setup-{version}.exe /S: exit code", code, 0)

    def start(self, args, exe="kivo.exe", expect_exit=0, cwd=None):
        """Starts |exe| with |args| in the working directory |cwd|; returns kivo.log."""
        for entry in os.listdir(self.unix) if os.path.isdir(self.unix) else ():
            if os.path.isfile(self.path(entry, "started.txt")):
                os.remove(self.path(entry, "started.txt"))
        code, _ = wine(f"{self.windows}\\{exe}", *args, cwd=cwd)
        self.checks.same(f"{exe} {' '.join(args)}: exit code", code, expect_exit)
        return (read(self.path("kivo.log")) or "").replace("\r", "")

    def started(self, version, expected):
        self.checks.same(f"{version}\\notes.exe started with", wait_for(self.path(version, "started.txt")), expected)


def install_update_support_roll_back(checks):
    site = Install(checks)
    print(f"-- {PRODUCT} {FIRST} installed, started", flush=True)
    site.install(FIRST)
    shipped = read(os.path.join(CLONE, "shipped/kivo.exe"), "rb")
    checks.check("the installed kivo.exe is the shipped one", read(site.path("kivo.exe"), "rb") == shipped)
    checks.run("the installed kivo.exe's signature verifies", verifies, site.path("kivo.exe"),
               os.path.join(CLONE, "test-sign.pem"))
    site.start(["--open", "my notes.txt"])
    site.started(FIRST, '--open "my notes.txt"')

    print(f"-- updated to {SECOND}", flush=True)
    site.install(SECOND)
    # Started from within the version this start removes, as a shortcut
    # whose "Start in" an older installer set to it.
    log = site.start(["--update"], cwd=site.path(FIRST))
    site.started(SECOND, "--update")
    checks.check(f"{FIRST} is gone, as kivo.log beside kivo.exe says", not os.path.exists(site.path(FIRST)) and
                 f"[info] remove file path:{site.windows}\\{FIRST}\n" in log)
    moved = "[warning] working directory gone, app starts in its own directory:" in log
    checks.check("the program started in its own directory, as kivo.log says", moved, "" if moved else log)

    print("-- kivo.exe renamed: kivo.xml and kivo.log keep their names", flush=True)
    shutil.copy(site.path("kivo.exe"), site.path("AcmeNotes.exe"))
    log = site.start(["--renamed"], exe="AcmeNotes.exe")
    site.started(SECOND, "--renamed")
    checks.check("kivo.log written by AcmeNotes.exe", "[info] kivo param:--renamed\n" in log)
    os.remove(site.path("AcmeNotes.exe"))

    print("-- a start that fails, and what support reads and does", flush=True)
    os.remove(site.path(SECOND, "notes.exe"))
    log = site.start(["--broken"], expect_exit=255)
    said = "[error] new app file not exists!\n" in log
    checks.check("kivo.log says why: new app file not exists!", said, "" if said else log)
    site.install(SECOND)
    site.start(["--mended"])
    site.started(SECOND, "--mended")

    print(f"-- rolled back to {FIRST}", flush=True)
    site.install(FIRST)
    site.start(["--back"])
    site.started(FIRST, "--back")
    checks.check(f"then {SECOND} is gone", not os.path.exists(site.path(SECOND)))


def main():
    if len(sys.argv) != 1:
        sys.exit(usage_line(__file__))
    checks = Checks()
    if follow_quick_start(checks):
        if can_run_32bit():
            install_update_support_roll_back(checks)
        else:
            print("skip the installs under Wine: this machine runs no 32-bit x86 code")
    sys.exit(checks.verdict("the quick start works as written"))


if __name__ == "__main__":
    main()
