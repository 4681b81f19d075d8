#!/usr/bin/python3
# Usage: scripts/check-nsis-example.py — builds kivo.exe for a per-user install (asInvoker) and the installers of examples/nsis for versions 1.0.0.5, 1.0.0.6 and 1.0.0.7, then under Wine installs and starts them through kivo.exe in turn: each update replaces the version before it, the arguments arrive unchanged, the log says so; an update whose copy fails leaves the old version in use; a kivo.xml whose version is not all there deletes nothing.
# SPDX-License-Identifier: Apache-2.0
import os
import shutil
import subprocess
import sys
import time

from kivotools.build import build_kivo
from kivotools.checks import Checks

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORK = os.path.join(REPO, "build/nsis-example")
WINE = os.path.join(REPO, "scripts/wine.sh")


def run(*command, **options):
    """Runs |command|; its failure ends the whole check."""
    return subprocess.run(command, check=True, **options)


def wine(*command):
    """Runs a Windows program under Wine; returns (exit code, output)."""
    done = subprocess.run((WINE,) + command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                          check=False)
    return done.returncode, done.stdout.replace("\r", "")


def build():
    """kivo.exe for a per-user install, the example application, and one installer per version."""
    kivo = build_kivo(f"{WORK}/kivo", execution_level="asInvoker")
    run("i686-w64-mingw32-g++-posix", "-O2", "-Wall", "-Wextra", "-Werror", "-static", "-municode", "-mwindows",
        "examples/nsis/example-app.cc", "-o", f"{WORK}/app.exe")
    for version in ("1.0.0.5", "1.0.0.6", "1.0.0.7"):
        run("makensis", "-V2", f"-DVERSION={version}", f"-DAPP_EXE={WORK}/app.exe",
            f"-DKIVO_EXE={kivo}", f"-DOUT_FILE={WORK}/setup-{version}.exe",
            "examples/nsis/example.nsi", stdout=subprocess.DEVNULL)


def install_dir():
    """(the Windows path, the Unix path) of the installers' directory under %LOCALAPPDATA%."""
    _, local = wine("cmd", "/c", "echo", "%LOCALAPPDATA%")
    windows = local.strip() + "\\Kivo Example"
    _, unix = wine("winepath", "-u", windows)
    return windows, unix.strip()


def read(path):
    try:
        with open(path, encoding="utf-8") as text:
            return text.read()
    except OSError:
        return None


def wait_for(path, seconds=30):
    """The text of |path| once the started application has written it, or None."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        text = read(path)
        if text is not None:
            return text
        time.sleep(0.2)
    return None


class Rollout:
    """An install directory under Wine, its installers and starts through kivo.exe."""

    def __init__(self, checks):
        self.checks = checks
        self.windows, self.unix = install_dir()
        shutil.rmtree(self.unix, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.unix, *parts)

    def install(self, version, expect_exit=0):
        code, _ = wine(f"{WORK}/setup-{version}.exe", "/S")
        self.checks.same(f"setup-{version}.exe /S: exit code", code, expect_exit)
        self.checks.check(f"setup-{version}.exe: no kivo.xml.new left", not os.path.exists(self.path("kivo.xml.new")))

    def configured(self):
        text = read(self.path("kivo.xml")) or ""
        start = text.find('Version="')
        return text[start + 9:text.index('"', start + 9)] if start >= 0 else None

    def start(self, args, expect_exit=0):
        """Starts kivo.exe with |args|; returns kivo.log."""
        for entry in os.listdir(self.unix):
            if os.path.isfile(self.path(entry, "started.txt")):
                os.remove(self.path(entry, "started.txt"))
        code, _ = wine(self.windows + "\\kivo.exe", *args)
        self.checks.same(f"kivo.exe {' '.join(args)}: exit code", code, expect_exit)
        return read(self.path("kivo.log")) or ""

    def started(self, version, expected):
        text = wait_for(self.path(version, "started.txt"))
        self.checks.same(f"{version} started with the arguments unchanged", text, expected)


def rollout(checks):
    site = Rollout(checks)
    site.install("1.0.0.5")
    checks.same("after the first install: kivo.xml names", site.configured(), "1.0.0.5")
    log = site.start(["-x", "b c"])
    site.started("1.0.0.5", '-x "b c"')
    checks.check("the log: the parameter line", '[info] kivo param:-x "b c"\n' in log.replace("\r", ""))

    print("-- the update to 1.0.0.6", flush=True)
    site.install("1.0.0.6")
    checks.same("after the update: kivo.xml names", site.configured(), "1.0.0.6")
    checks.check("after the update, before a start: 1.0.0.5 is still there", os.path.isdir(site.path("1.0.0.5")))
    log = site.start(["--open", "d e", 'say "hi"'])
    site.started("1.0.0.6", r'--open "d e" "say \"hi\""')
    checks.check("after the start: 1.0.0.5 is gone", not os.path.exists(site.path("1.0.0.5")))
    stale = f"[info] remove file path:{site.windows}\\1.0.0.5\n"
    held = stale in log.replace("\r", "") and "[info] app run..." in log and "error" not in log
    checks.check("the log: 1.0.0.5 removed, the program started", held, "" if held else log)

    print("-- an update to 1.0.0.7 whose copy fails", flush=True)
    with open(site.path("1.0.0.7"), "w", encoding="ascii") as blocker:
        blocker.write("a file where the version directory should go\n")
    site.install("1.0.0.7", expect_exit=2)
    checks.same("after the failed update: kivo.xml still names", site.configured(), "1.0.0.6")
    log = site.start(["again"])
    site.started("1.0.0.6", "again")
    os.remove(site.path("1.0.0.7"))

    print("-- 1.0.0.7 installed, then its program lost before the next start", flush=True)
    site.install("1.0.0.7")
    os.remove(site.path("1.0.0.7", "app.exe"))
    log = site.start(["lost"], expect_exit=255)
    held = "[error] new app file not exists!" in log
    checks.check("the log: new app file not exists!", held, "" if held else log)
    checks.check("nothing deleted: 1.0.0.6 is still there", os.path.isfile(site.path("1.0.0.6", "app.exe")))
    checks.check("nothing started", not os.path.exists(site.path("1.0.0.6", "started.txt")))

    print("-- 1.0.0.7 installed again", flush=True)
    site.install("1.0.0.7")
    site.start(["back"])
    site.started("1.0.0.7", "back")
    checks.check("then 1.0.0.6 is gone", not os.path.exists(site.path("1.0.0.6")))


def main():
    if len(sys.argv) != 1:
        sys.exit(open(__file__, encoding="utf-8").read().splitlines()[1])
    os.chdir(REPO)
    if subprocess.run([WINE, "--can-run-32bit"], check=False).returncode != 0:
        print("skip the NSIS example under Wine: this machine runs no 32-bit x86 code")
        return
    os.makedirs(WORK, exist_ok=True)
    build()
    checks = Checks()
    rollout(checks)
    sys.exit(checks.verdict("NSIS example checks passed"))


if __name__ == "__main__":
    main()
