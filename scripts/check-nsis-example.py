#!/usr/bin/python3
# Usage: scripts/check-nsis-example.py — builds kivo.exe for a per-user install (asInvoker) and the installers of examples/nsis for versions 1.0.0.5, 1.0.0.6 and 1.0.0.7, then under Wine installs and starts them through kivo.exe in turn: each update replaces the version before it, the arguments arrive unchanged, the log says so; an update whose copy fails leaves the old version in use; a kivo.xml whose version is not all there deletes nothing; a running kivo.exe is replaced; a rename over a held kivo.xml is tried again for 5 s; then installs race starts in a loop at seeded random moments; a kivo.exe of the same version differing in its last byte, then one signed, replace the installed one and the very same one leaves it alone; roll-backs into a stale version that a start is removing, launched at seeded random moments, wait for that start and succeed (KIVO_TEST_SEED=N replays the seeded rounds).
# SPDX-License-Identifier: Apache-2.0
import os
import random
import shutil
import subprocess
import sys
import time

from kivotools.build import build_directory, build_kivo
from kivotools.checks import Checks, read, run
from kivotools.script import configured_version, usage_line
from kivotools.seed import replay_note, test_seed
from kivotools.signing import make_test_certificate, sign, verifies
from kivotools.wine import WINE, build_example_app, can_run_32bit, local_app_data, wait_for, wine

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORK = os.path.join(REPO, "build/nsis-example")
KIVO_BUILD = build_directory("nsis-example-kivo")
VERSIONS = ("1.0.0.5", "1.0.0.6", "1.0.0.7")


def build():
    """kivo.exe for a per-user install, the example application, and three
    installers per version: with kivo.exe as built, signed, and with its
    last byte changed."""
    kivo = build_kivo(KIVO_BUILD, execution_level="asInvoker")
    build_example_app(f"{WORK}/app.exe")
    # A program that runs until told to stop: a running kivo.exe of another version.
    run("i686-w64-mingw32-g++-posix", "-O2", "-Wall", "-Wextra", "-Werror", "-static", "-municode",
        "e2e/hold_file.cc", "-o", f"{WORK}/holder.exe")
    # The same kivo.exe, signed: the same file version, another content.
    make_test_certificate(WORK)
    sign(kivo, f"{WORK}/signed-kivo.exe", f"{WORK}/cert.pem", f"{WORK}/key.pem")
    # And one whose last byte, a section's padding, differs: the same size,
    # the same bytes up to there.
    with open(kivo, "rb") as built:
        image = bytearray(built.read())
    image[-1] ^= 1
    with open(f"{WORK}/patched-kivo.exe", "wb") as patched:
        patched.write(image)
    for installer, bundled in (("setup", kivo), ("setup-signed", f"{WORK}/signed-kivo.exe"),
                               ("setup-patched", f"{WORK}/patched-kivo.exe")):
        for version in VERSIONS:
            run("makensis", "-V2", f"-DVERSION={version}", f"-DAPP_EXE={WORK}/app.exe",
                f"-DKIVO_EXE={bundled}", f"-DOUT_FILE={WORK}/{installer}-{version}.exe",
                "examples/nsis/example.nsi", stdout=subprocess.DEVNULL)


class Rollout:
    """An install directory under Wine, its installers and starts through kivo.exe."""

    def __init__(self, checks, fresh=True):
        self.checks = checks
        self.windows, self.unix = local_app_data("Kivo Example")
        if fresh:
            shutil.rmtree(self.unix, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.unix, *parts)

    def install(self, version, expect_exit=0, installer="setup"):
        code, _ = wine(f"{WORK}/{installer}-{version}.exe", "/S")
        self.checks.same(f"{installer}-{version}.exe /S: exit code", code, expect_exit)
        self.checks.check(f"{installer}-{version}.exe: no kivo.xml.new left",
                          not os.path.exists(self.path("kivo.xml.new")))

    def configured(self):
        return configured_version(self.path("kivo.xml"))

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


def hold(site, program, name):
    """Runs |program| (hold_file) under Wine in the install directory,
    holding |name| there open without sharing; returns its release."""
    for signal in ("ready", "release"):
        if os.path.exists(site.path(signal)):
            os.remove(site.path(signal))
    holder = subprocess.Popen([WINE, program] + [f"{site.windows}\\{n}" for n in (name, "ready", "release")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    site.checks.check(f"{name} held open", wait_for(site.path("ready")) is not None)

    def release():
        open(site.path("release"), "w", encoding="ascii").close()
        holder.wait()
        for signal in ("ready", "release"):
            os.remove(site.path(signal))
    return release


def other_version(site):
    return "1.0.0.5" if site.configured() != "1.0.0.5" else "1.0.0.6"


def replace_running_kivo(checks):
    """An installer whose kivo.exe differs from the installed one, which runs."""
    site = Rollout(checks, fresh=False)
    old = site.configured()
    shutil.copy(f"{WORK}/holder.exe", site.path("kivo.exe"))
    open(site.path("held.txt"), "w", encoding="ascii").close()
    release = hold(site, site.path("kivo.exe"), "held.txt")
    new = other_version(site)
    site.install(new)
    with open(f"{KIVO_BUILD}/kivo.exe", "rb") as bundled, open(site.path("kivo.exe"), "rb") as installed:
        checks.check("kivo.exe is the installer's", bundled.read() == installed.read())
    aside = [name for name in os.listdir(site.unix) if name.startswith("kivo.exe.") and name.endswith(".old")]
    checks.same("the running kivo.exe moved aside", len(aside), 1)
    release()
    site.start(["replaced"])
    site.started(new, "replaced")
    site.install(old)
    checks.check("the next install deletes the kivo.exe moved aside, now that it has ended",
                 not any(name.endswith(".old") for name in os.listdir(site.unix)))
    os.remove(site.path("held.txt"))


def rename_retried(checks):
    """kivo.xml held open without sharing while the installer renames over it:
    for 1 s, which the installer waits out; then for longer than its 5 s."""
    site = Rollout(checks, fresh=False)
    old, new = site.configured(), other_version(site)
    release = hold(site, f"{WORK}/holder.exe", "kivo.xml")
    installer = subprocess.Popen([WINE, f"{WORK}/setup-{new}.exe", "/S"], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
    time.sleep(1)
    release()
    checks.same(f"kivo.xml held for 1 s: setup-{new}.exe's exit code", installer.wait(), 0)
    checks.same("kivo.xml names", site.configured(), new)
    old, new = new, old
    release = hold(site, f"{WORK}/holder.exe", "kivo.xml")
    site.install(new, expect_exit=2)
    release()
    checks.same("kivo.xml held throughout: kivo.xml still names", site.configured(), old)
    site.start(["held"])
    site.started(old, "held")


def kivo_identity(site):
    """What tells whether kivo.exe was replaced: its inode and modification time."""
    found = os.stat(site.path("kivo.exe"))
    return found.st_ino, found.st_mtime_ns


def kivo_content_changes(checks):
    """A kivo.exe that differs from the installed one in its last byte only,
    then the installed one signed (the same file version), each replace it;
    an installer bringing the very same kivo.exe leaves it alone."""
    site = Rollout(checks, fresh=False)
    with open(f"{KIVO_BUILD}/kivo.exe", "rb") as unsigned:
        checks.check("before: the installed kivo.exe is the unsigned build", read(site.path("kivo.exe"), "rb") ==
                     unsigned.read())
    for installer, bundled, what in (("setup-patched", "patched-kivo.exe", "a kivo.exe differing in its last byte"),
                                     ("setup-signed", "signed-kivo.exe", "the signed kivo.exe of the same version")):
        new = other_version(site)
        site.install(new, installer=installer)
        checks.check(what + " is installed", read(site.path("kivo.exe"), "rb") == read(f"{WORK}/{bundled}", "rb"))
        site.start([installer])
        site.started(new, installer)
    checks.run("the installed kivo.exe's signature verifies", verifies, site.path("kivo.exe"), f"{WORK}/cert.pem")
    before = kivo_identity(site)
    site.install(other_version(site), installer="setup-signed")
    checks.same("the same kivo.exe again: the installed one left alone (inode, modification time)",
                kivo_identity(site), before)
    leftovers = sorted(name for name in os.listdir(site.unix) if name.startswith("kivo.exe."))
    checks.same("the same kivo.exe again: nothing beside it", leftovers, [])


# A stale version being removed by a start when an installer rolls back to
# it: the start holds its files until it has removed the version, or kept it
# as announced, and the installer's copy must wait for that. The stale
# version is made large enough that the start is still at it when the
# installer, launched once the removal has begun, reaches its copy: its
# size comes from the time an install takes and a start takes per file,
# measured first, so that the rounds hit the race on a slow machine too.
ROLLBACK_ROUNDS = 4
FILES_EACH = 100


def fill_stale(site, version, files):
    """|version| as a stale directory of |files| small files, 100 to a directory."""
    shutil.rmtree(site.path(version), ignore_errors=True)
    for number in range(files):
        directory = site.path(version, f"d{number // FILES_EACH}")
        if number % FILES_EACH == 0:
            os.makedirs(directory)
        open(os.path.join(directory, f"f{number}"), "wb").close()


def timed(function, *args):
    began = time.monotonic()
    function(*args)
    return time.monotonic() - began


def stale_size(site):
    """How many files keep a start busy for 1.5 times an install's time."""
    install_seconds = timed(site.install, other_version(site))
    idle = timed(site.start, ["idle"])
    fill_stale(site, other_version(site), 2000)
    # Never under 30 µs a file, Wine's best, however the two starts' times
    # happened to fall; at most 8,000 files, which a start removes well
    # within the installer's 20 s of tries on a loaded machine too.
    per_file = max((timed(site.start, ["calibrating"]) - idle) / 2000, 30e-6)
    files = min(max(round(1.5 * install_seconds / per_file), 500), 8000)
    print(f"an install takes {install_seconds:.2f} s, a start {per_file * 1e6:.0f} µs a stale file: "
          f"stale versions of {files} files", flush=True)
    return files, install_seconds


def removal_begun(site, version, start):
    """Waits until |start| logs that it removes |version|, or ends."""
    line = f"[info] remove file path:{site.windows}\\{version}"
    while start.poll() is None and line not in (read(site.path("kivo.log")) or ""):
        time.sleep(0.01)


def program_started(site, text, seconds=30):
    """Waits until a version's program has recorded that it started with
    |text|."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if any(read(site.path(version, "started.txt")) == text for version in ("1.0.0.5", "1.0.0.6")):
            return
        time.sleep(0.05)


def rollback_during_removal(checks, rng):
    """Rounds of: a start removing the stale version V, and V's installer
    launched a random moment later; it must wait for the start and succeed."""
    site = Rollout(checks, fresh=False)
    files, install_seconds = stale_size(site)
    outcomes = {"removed first": 0, "kept as announced": 0, "announced before the start looked": 0}
    for number in range(ROLLBACK_ROUNDS):
        old, back = site.configured(), other_version(site)
        fill_stale(site, back, files)
        # The last round's log names this version's removal too: the start's
        # own lines are the only sign that its removal began.
        if os.path.exists(site.path("kivo.log")):
            os.remove(site.path("kivo.log"))
        start = subprocess.Popen([WINE, site.windows + "\\kivo.exe", "removing", str(number)],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        removal_begun(site, back, start)
        time.sleep(rng.uniform(0, 0.5 * install_seconds))
        code, _ = wine(f"{WORK}/setup-{back}.exe", "/S")
        start.wait()
        if start.returncode == 0:
            # The program it started writes its record in its own time,
            # which must not land on the next start's.
            program_started(site, f"removing {number}")
        log = (read(site.path("kivo.log")) or "").replace("\r", "")
        if f"[info] remove file path:{site.windows}\\{back}\n" not in log:
            outcomes["announced before the start looked"] += 1
        elif f"[warning] remove file path error:{site.windows}\\{back}\n" in log:
            outcomes["kept as announced"] += 1
        else:
            outcomes["removed first"] += 1
        copied = read(site.path(back, "app.exe"), "rb") == read(f"{WORK}/app.exe", "rb")
        checks.check(f"roll-back {number} from {old} to {back} while a start removes {back}: exit code {code}, "
                     f"kivo.xml names {site.configured()}, app.exe {'whole' if copied else 'lost'}",
                     code == 0 and site.configured() == back and copied)
        site.start(["back", str(number)])
        site.started(back, f"back {number}")
    print("roll-backs during a removal:", ", ".join(f"{name} {count}" for name, count in outcomes.items()))


# Where a start through kivo.exe landed in an install, as its log and the
# version it started tell.
LANDINGS = ("before kivo.xml.new", "kivo.xml.new being written", "the version announced, the old one run",
            "after the rename")


class Race:
    """Installs while starts through kivo.exe run in a loop at seeded random moments."""

    def __init__(self, checks, seed):
        self.checks = checks
        self.site = Rollout(checks, fresh=False)
        self.rng = random.Random(seed)
        self.landed = dict.fromkeys(LANDINGS, 0)
        self.figures = {"installs": 0, "racing starts": 0, "installer failures": 0, "false successes": 0,
                        "versions lost": 0, "racing starts that failed": 0}
        with open(f"{WORK}/app.exe", "rb") as app:
            self.app = app.read()

    def clear_markers(self):
        for version in VERSIONS:
            if os.path.isfile(self.site.path(version, "started.txt")):
                os.remove(self.site.path(version, "started.txt"))

    def racing_start(self, number, old, new):
        """One start during an install; counts where it landed."""
        self.clear_markers()
        self.figures["racing starts"] += 1
        args = f"race {number}"
        code, _ = wine(self.site.windows + "\\kivo.exe", "race", str(number))
        log = read(self.site.path("kivo.log")) or ""
        ran = None
        deadline = time.monotonic() + 10
        while code == 0 and ran is None and time.monotonic() < deadline:
            ran = next((v for v in (old, new) if read(self.site.path(v, "started.txt")) == args), None)
            time.sleep(0.01)
        if code != 0 or ran is None:
            self.figures["racing starts that failed"] += 1
            self.checks.check(f"racing start {number}: exit code {code}, started {ran}", False, log)
            return
        if ran == new:
            self.landed["after the rename"] += 1
        elif "kivo.xml.new unreadable" in log:
            self.landed["kivo.xml.new being written"] += 1
        elif f"kept for the update in kivo.xml.new:{new}" in log:
            self.landed["the version announced, the old one run"] += 1
        else:
            self.landed["before kivo.xml.new"] += 1

    def round(self, number, new):
        old = self.site.configured()
        code = self.install_raced(number, old, new)
        self.check_install(number, code, old, new)

    def install_raced(self, number, old, new):
        """Runs the installer of |new| with starts in a loop; returns its exit code."""
        self.figures["installs"] += 1
        installer = subprocess.Popen([WINE, f"{WORK}/setup-{new}.exe", "/S"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        time.sleep(self.rng.uniform(0, 0.15))
        starts = 0
        while installer.poll() is None:
            self.racing_start(f"{number}.{starts}", old, new)
            starts += 1
            time.sleep(self.rng.uniform(0, 0.03))
        return installer.wait()

    def check_install(self, number, code, old, new):
        """The installer's exit code against the disk, then a start with arguments."""
        copied = read(self.site.path(new, "app.exe"), "rb") == self.app
        now = self.site.configured()
        left = os.path.exists(self.site.path("kivo.xml.new"))
        self.figures["installer failures"] += code != 0
        self.figures["versions lost"] += not copied
        truthful = (now == new and copied) if code == 0 else now == old
        self.checks.check(f"install {number} of {new} over {old}: exit code {code}, kivo.xml names {now}, "
                          f"its app.exe {'whole' if copied else 'lost'}" + (", kivo.xml.new left" if left else ""),
                          truthful and code == 0 and not left)
        self.clear_markers()
        start_code, _ = wine(self.site.windows + "\\kivo.exe", "after", str(number), "b c")
        started = start_code == 0 and wait_for(self.site.path(now, "started.txt")) == f'after {number} "b c"'
        self.figures["false successes"] += code == 0 and not started
        self.checks.check(f"then {now} starts with its arguments", started)

    def report(self, seconds):
        print("%(installs)d installs, %(racing starts)d starts during them" % self.figures +
              ", %.1f s; starts landed:" % seconds)
        for landing in LANDINGS:
            print("   %-42s %d" % (landing, self.landed[landing]))
        for name in ("versions lost", "installer failures", "false successes", "racing starts that failed"):
            self.checks.same("racing installs: " + name, self.figures[name], 0)


# An install takes about 0.2 s under Wine, a start through kivo.exe about
# 0.1 s, and the time from writing kivo.xml.new to the rename is a good part
# of the install: 24 installs (eight of each version, every third a
# downgrade) land 30 to 40 starts, some before kivo.xml.new, some while it
# announces the version, some after the rename, in about 15 s. The few
# microseconds in which kivo.xml.new is being written are hit by
# check-update-race.py, whose updater writes it in two steps.
RACING_INSTALLS = 24


def racing_installs(checks, seed):
    print("-- installs racing starts", flush=True)
    race = Race(checks, seed)
    began = time.monotonic()
    for number in range(RACING_INSTALLS):
        # Never the configured version: a re-install overwrites it in place,
        # and a start meanwhile can find its program held by the installer.
        race.round(number, VERSIONS[(VERSIONS.index(race.site.configured()) + 1) % len(VERSIONS)])
    race.report(time.monotonic() - began)


def main():
    if len(sys.argv) != 1:
        sys.exit(usage_line(__file__))
    os.chdir(REPO)
    if not can_run_32bit():
        print("skip the NSIS example under Wine: this machine runs no 32-bit x86 code")
        return
    os.makedirs(WORK, exist_ok=True)
    build()
    checks = Checks()
    rollout(checks)
    print("-- an update whose kivo.exe differs from the installed one, which runs", flush=True)
    replace_running_kivo(checks)
    print("-- kivo.xml held open without sharing while an update renames over it", flush=True)
    rename_retried(checks)
    seed = test_seed()
    replay = replay_note(seed)
    print("-- the racing rounds below: " + replay, flush=True)
    racing_installs(checks, seed)
    print("-- kivo.exe of the same version but another content (a byte, a signature), then the same again",
          flush=True)
    kivo_content_changes(checks)
    print("-- roll-backs into a stale version that a start is removing", flush=True)
    rollback_during_removal(checks, random.Random(seed))
    if checks.failed:
        print(replay)
    sys.exit(checks.verdict("NSIS example checks passed"))


if __name__ == "__main__":
    main()
