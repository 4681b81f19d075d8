#!/usr/bin/python3
# Usage: scripts/check-elevation.py [--prepare-user] (as root) — the kivo.exe that asks for administrator rights on demand, under Wine, as a user who may not delete in a root-owned install directory: it asks once for the clean-only run, that run is refused too, the warning is logged and the program starts with the caller's arguments; nothing stale, or a version in use, asks nothing; root removes the stale version itself. --prepare-user only makes that user and its Wine prefix, which the check then finds ready.
# SPDX-License-Identifier: Apache-2.0
"""Wine's "runas" starts the clean-only run with the asker's own rights, so
the clean-only run is refused as its asker was: what this shows is that the
request is made once and only when rights are what is missing, that the
clean-only run is recognised, cleans by every rule, starts nothing and adds
its lines to the asker's log as one block, and that the program starts from
the asking run whatever the answer. The prompt itself, and a run that gets
the rights, only Windows can show (README)."""

import argparse
import os
import pwd
import shutil
import subprocess
import sys
import time

from kivotools.build import build_directory, build_kivo
from kivotools.checks import Checks, read, run
from kivotools.script import usage_line

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORK = os.path.join(REPO, "build", "elevation")
WINE = os.path.join(REPO, "scripts", "wine.sh")
USER = "kivotest"
PREFIX = os.path.join(WORK, "wineprefix-" + USER)
ARGS = ["a", "b c"]
CONFIG = '<KivoInfo><VersionInfo Version="1.0.0.5" Path="1.0.0.5" File="app.exe"/></KivoInfo>'
ASKING = "stale versions need administrator rights, asking..."
CLEAN_ONLY = "elevated cleanup: stale versions only, nothing started"
REFUSED_AGAIN = "elevated cleanup failed, exit code -1, stale versions may remain!"


def user_environment():
    """The environment of a Wine program run as USER in its own prefix."""
    return {"HOME": pwd.getpwnam(USER).pw_dir, "PATH": os.environ["PATH"], "WINEPREFIX": PREFIX,
            "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}


def as_user(*command, **options):
    return subprocess.Popen(["runuser", "-u", USER, "--", "env", *(f"{k}={v}" for k, v in
                             user_environment().items()), *command], **options)


def prepare_work():
    """WORK, which USER may enter."""
    os.makedirs(WORK, exist_ok=True)
    os.chmod(WORK, 0o755)


def prepare_user():
    """USER, unprivileged, with a Wine prefix of its own (kept for later runs)."""
    try:
        pwd.getpwnam(USER)
    except KeyError:
        run("useradd", "--system", "--create-home", USER)
    if not os.path.exists(os.path.join(PREFIX, "system.reg")):
        os.makedirs(PREFIX, exist_ok=True)
        shutil.chown(PREFIX, USER)
        as_user("sh", "-c", "wineboot --init >/dev/null 2>&1; wineserver -w").wait()


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def install(name, kivo, app, stale):
    """A root-owned install directory: kivo.exe, kivo.xml, the configured
    1.0.0.5 (its program free to record how it was started) and, when
    |stale|, a stale 1.0.0.4 with one file; kivo.log writable by USER, as an
    installer makes it for an asInvoker kivo.exe."""
    root = os.path.join(WORK, name)
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(os.path.join(root, "1.0.0.5"))
    shutil.copy(kivo, root)
    shutil.copy(app, os.path.join(root, "1.0.0.5", "app.exe"))
    with open(os.path.join(root, "kivo.xml"), "w", encoding="utf-8") as config:
        config.write(CONFIG)
    if stale:
        os.makedirs(os.path.join(root, "1.0.0.4"))
        with open(os.path.join(root, "1.0.0.4", "old.txt"), "w", encoding="utf-8") as old:
            old.write("old")
    open(os.path.join(root, "kivo.log"), "w", encoding="utf-8").close()
    for path in (root, os.path.join(root, "kivo.log"), os.path.join(root, "1.0.0.5")):
        shutil.chown(path, USER if path != root else "root")
    os.chmod(root, 0o755)
    return root


def started_with(root, seconds=10):
    """The arguments the program recorded, once it has; None when it never did."""
    received = os.path.join(root, "1.0.0.5", "received")
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        text = read(received, "rb")
        if text is not None:
            return [item.decode("utf-8") for item in text.split(b"\0")[1:-1]]
        time.sleep(0.05)
    return None


def run_kivo(root, as_root=False):
    """Runs kivo.exe of |root| with ARGS; its exit code and the lines of its log."""
    kivo = os.path.join(root, "kivo.exe")
    if as_root:
        process = subprocess.Popen([WINE, kivo, *ARGS], cwd=root)
    else:
        process = as_user("wine", kivo, *ARGS, cwd=root)
    code = process.wait(timeout=60)
    # "<time>:  [<level>] <message>": the messages.
    return code, [line.split("] ", 1)[-1] for line in read(os.path.join(root, "kivo.log")).splitlines()]


def clean_only_block(log):
    """The lines between the request and the asker's word on how it went."""
    if ASKING not in log:
        return []
    rest = log[log.index(ASKING) + 1:]
    ends = [n for n, line in enumerate(rest) if line.startswith("elevated cleanup ")]
    return rest[:ends[0]] if ends else rest


def check_refused(checks, kivo, app):
    root = install("refused", kivo, app, stale=True)
    code, log = run_kivo(root)
    checks.same("refused: exit code", code, 0)
    checks.same("refused: asked once", log.count(ASKING), 1)
    block = clean_only_block(log)
    checks.check("refused: the clean-only run's block follows the request, whole, and starts nothing",
                 block[:1] == ["kivo runing..."] and CLEAN_ONLY in block[:3] and
                 any(line.endswith("(refused, error 5)") for line in block) and
                 not any(line.startswith(("kivo param", "app run")) for line in block),
                 "\n".join(log))
    checks.check("refused: the warning", REFUSED_AGAIN in log)
    checks.same("refused: the program started once, from the asker, with its arguments",
                started_with(root), ARGS)
    checks.same("refused: 'app run...' once", log.count("app run..."), 1)
    checks.check("refused: the stale version stays", os.path.isdir(os.path.join(root, "1.0.0.4")))


def check_nothing_stale(checks, kivo, app):
    root = install("nothing-stale", kivo, app, stale=False)
    code, log = run_kivo(root)
    checks.same("nothing stale: exit code", code, 0)
    checks.same("nothing stale: never asked", log.count(ASKING), 0)
    checks.same("nothing stale: the program started", started_with(root), ARGS)


def check_in_use(checks, kivo, app, holder):
    # The held file is USER's: the removal finds it in use before anything
    # is denied, as it is for a version the user may change (Windows checks
    # the rights before the sharing, and so does Wine).
    root = install("in-use", kivo, app, stale=True)
    shutil.chown(os.path.join(root, "1.0.0.4", "old.txt"), USER)
    signals = os.path.join(WORK, "in-use-signals")
    shutil.rmtree(signals, ignore_errors=True)
    os.makedirs(signals)
    shutil.chown(signals, USER)
    ready, release = os.path.join(signals, "ready"), os.path.join(signals, "release")
    held = as_user("wine", holder, windows_path(os.path.join(root, "1.0.0.4", "old.txt")),
                   windows_path(ready), windows_path(release))
    try:
        deadline = time.monotonic() + 20
        while not os.path.exists(ready) and time.monotonic() < deadline:
            time.sleep(0.05)
        checks.check("in use: the holder is ready", os.path.exists(ready))
        code, log = run_kivo(root)
    finally:
        open(release, "w", encoding="utf-8").close()
        held.wait(timeout=30)
    checks.same("in use: exit code", code, 0)
    checks.check("in use: kept as in use", any("in use" in line for line in log), "\n".join(log))
    checks.same("in use: never asked", log.count(ASKING), 0)
    checks.same("in use: the program started", started_with(root), ARGS)


def check_root(checks, kivo, app):
    root = install("as-root", kivo, app, stale=True)
    code, log = run_kivo(root, as_root=True)
    checks.same("as root: exit code", code, 0)
    checks.check("as root: removed the stale version itself",
                 not os.path.exists(os.path.join(root, "1.0.0.4")), "\n".join(log))
    checks.same("as root: never asked", log.count(ASKING), 0)
    checks.same("as root: the program started", started_with(root), ARGS)


def main():
    parser = argparse.ArgumentParser(usage=usage_line(__file__).removeprefix("Usage: "))
    parser.add_argument("--prepare-user", action="store_true")
    options = parser.parse_args()
    if os.geteuid() != 0:
        print("check-elevation: needs root (it makes a user and a root-owned install directory)",
              file=sys.stderr)
        return 2
    if options.prepare_user:
        prepare_work()
        prepare_user()
        return 0
    build = build_directory("elevation-kivo")
    kivo = build_kivo(build, execution_level="asInvoker", tests=True,
                      cmake_args=["-DKIVO_ELEVATE_ON_DEMAND=ON"],
                      targets=("kivo", "fake_app", "hold_file"))
    app, holder = os.path.join(build, "fake_app.exe"), os.path.join(build, "hold_file.exe")
    prepare_work()
    prepare_user()
    checks = Checks()
    try:
        check_refused(checks, kivo, app)
        check_nothing_stale(checks, kivo, app)
        check_in_use(checks, kivo, app, holder)
        check_root(checks, kivo, app)
    finally:
        as_user("wineserver", "-k").wait()
    return checks.verdict("the on-demand kivo.exe asks once, only for lack of rights, and starts the program")


if __name__ == "__main__":
    sys.exit(main())
