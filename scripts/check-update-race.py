#!/usr/bin/python3
# Usage: scripts/check-update-race.py [--only native|wine] — an updater that announces a version in kivo.xml.new, copies it file by file and renames kivo.xml.new over kivo.xml, while starts through kivo land at every step and at random moments, natively and under Wine; KIVO_TEST_SEED=N replays a run.
# SPDX-License-Identifier: Apache-2.0
"""The updater's race with starts through kivo.

The updater is this script, as simple as a vendor's updater gets: it writes
kivo.xml.new naming the new version (in two writes, then flushed), creates
the version's directory, copies the program and DATA_FILES files of 64 KiB
one by one (each flushed), and renames kivo.xml.new over kivo.xml: 25 steps
(STEPS), and a start can land before each of them (POINTS).

Every point is hit in each of three kinds of round, in a seeded random order:
- between: the start runs whole at the point, the updater waiting for it;
- racing: the start is launched at the point and the updater goes on after
  a random pause of up to one start's time, so that the start's listing,
  reads and removal fall among the updater's next steps;
- killed: the updater dies at the point (kivo.xml.new and a partial version
  are left behind); a start runs; then the updater runs again, whole.
After each round the updater's word is checked against what is on disk, and
a start with arguments must run the new version with them. The versions
cycle 1.0.0.4, 1.0.0.5, 1.0.0.6 from 1.0.0.5, so that every third update
is a downgrade.  Each round's updater spells the version's Path in one of
the ways the system resolves to the version (SPELLINGS; under Wine also
with the trailing dot that it drops), drawn from the seed.
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import time

from kivotools.build import build_kivo
from kivotools.checks import Checks, read, run
from kivotools.script import configured_version, usage_line
from kivotools.seed import replay_note, test_seed

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORK = os.path.join(REPO, "build", "update-race")
WINE = os.path.join(REPO, "scripts", "wine.sh")
DATA_FILES = 20
DATA_SIZE = 64 * 1024
VERSIONS = ("1.0.0.4", "1.0.0.5", "1.0.0.6")
FIRST = "1.0.0.5"
STEP_NAMES = (["kivo.xml.new, first half", "kivo.xml.new, the rest, flushed", "the version's directory",
               "the program"] + ["data file %d" % n for n in range(1, DATA_FILES + 1)] +
              ["rename kivo.xml.new over kivo.xml"])
STEPS = len(STEP_NAMES)
POINTS = STEPS  # before step 1, ..., before the rename
SHOWN_FAILURES = 10
# Ways to write a version's Path that lead to it; "x" is a directory of the
# install directory.  Wine drops a trailing dot from every name of a path,
# but a trailing blank only from the last: kivo.xml's Path followed by the
# File, "1.0.0.6 \app.exe", leads nowhere, so a blank is no spelling that
# an update can put over kivo.xml (the unit tests and e2e rows have it).
SPELLINGS = ("%s", "./%s", "x/../%s", "%s/")
WINDOWS_SPELLINGS = SPELLINGS + ("%s.",)


def config_text(version, program, spelling="%s"):
    return ('<KivoInfo>\r\n  <VersionInfo Version="%s" Path="%s" File="%s"/>\r\n</KivoInfo>\r\n' %
            (version, spelling % version, program))


def write_flushed(path, data, mode=0o644):
    with open(path, "wb") as f:
        os.fchmod(f.fileno(), mode)
        f.write(data)
        f.flush()
        os.fsync(f.fileno())


class Site:
    """An install directory, its starter and the program a version runs.

    |program| is the built application; its started copy writes |marker|
    beside itself, and |started_args| turns the marker's text back into the
    arguments it was given."""

    def __init__(self, name, directory, starter, starter_name, program, program_name, marker, prefix=(),
                 spellings=SPELLINGS):
        self.name = name
        self.spellings = spellings
        self.dir = directory
        self.starter = [*prefix, os.path.join(directory, starter_name)]
        self.program = read(program, "rb")
        self.program_name = program_name
        self.marker = marker
        shutil.rmtree(directory, ignore_errors=True)
        os.makedirs(os.path.join(directory, "x"))
        shutil.copy(starter, os.path.join(directory, starter_name))

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def configured(self):
        return configured_version(self.path("kivo.xml"))

    def clear_markers(self):
        for version in VERSIONS:
            for name in (self.marker, self.marker + ".part", self.marker + ".tmp"):
                if os.path.exists(self.path(version, name)):
                    os.remove(self.path(version, name))

    def launch(self, args):
        return subprocess.Popen(self.starter + list(args), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, cwd=self.dir)

    def started_args(self, version, seconds=10.0):
        """The arguments the program of |version| was started with, once it wrote them; None."""
        deadline = time.monotonic() + seconds
        while True:
            text = read(self.path(version, self.marker), "rb")
            if text is not None:
                return parse_marker(self.marker, text)
            if time.monotonic() > deadline:
                return None
            time.sleep(0.005)

    def started_version(self, args, versions, seconds=10.0):
        """Which of |versions| was started with |args| (waiting for it), or None."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            for version in versions:
                text = read(self.path(version, self.marker), "rb")
                if text is not None and parse_marker(self.marker, text) == list(args):
                    return version
            time.sleep(0.005)
        return None


def parse_marker(marker, data):
    """The native fake app writes its working directory, then each argument,
    each ended by NUL; the Windows example writes its parameter line."""
    text = data.decode("utf-8", "replace")
    if marker == "received":
        return text.split("\0")[1:-1]
    words, word, quoted, any_word = [], "", False, False
    for char in text:
        if char == '"':
            quoted, any_word = not quoted, True
        elif char == " " and not quoted:
            if word or any_word:
                words.append(word)
            word, any_word = "", False
        else:
            word, any_word = word + char, True
    if word or any_word:
        words.append(word)
    return words


class Updater:
    """The plain-copy updater of one version into |site|."""

    def __init__(self, site, version, payload, spelling="%s"):
        self.site = site
        self.version = version
        self.spelling = spelling
        self.payload = payload
        self.written = {}  # path -> bytes, for everything copied so far

    def steps(self):
        site, version = self.site, self.version
        new = site.path("kivo.xml.new")
        text = config_text(version, site.program_name, self.spelling).encode("ascii")
        half = len(text) // 2
        self.written = {}

        def first_half():
            with open(new, "wb") as f:
                f.write(text[:half])

        def rest():
            with open(new, "ab") as f:
                f.write(text[half:])
                f.flush()
                os.fsync(f.fileno())

        def directory():
            os.makedirs(site.path(version), exist_ok=True)

        def copy(name, data, mode=0o644):
            def step():
                write_flushed(site.path(version, name), data, mode)
                self.written[site.path(version, name)] = data
            return step

        def rename():
            os.replace(new, site.path("kivo.xml"))

        return ([first_half, rest, directory, copy(site.program_name, site.program, 0o755)] +
                [copy("data%02d.bin" % n, data) for n, data in enumerate(self.payload, 1)] + [rename])

    def run(self, point=None, at_point=None, die=False):
        """Runs the steps, calling |at_point| before step |point| (or dying
        there when |die|). Returns (reported success, error text)."""
        new = self.site.path("kivo.xml.new")
        for index, step in enumerate(self.steps()):
            if index == point:
                if at_point:
                    at_point()
                if die:
                    return False, "killed"
            try:
                step()
            except OSError as error:
                # Before the rename, or the rename itself: kivo.xml is as it was.
                if os.path.exists(new):
                    os.remove(new)
                return False, "%s: %s" % (STEP_NAMES[index], error)
        return True, ""

    def lost(self):
        """The files copied so far that are no longer there as written."""
        return sorted(os.path.relpath(path, self.site.dir) for path, data in self.written.items()
                      if read(path, "rb") != data)


class Race:
    """The rounds on one site, with their figures."""

    def __init__(self, checks, site, rng, pause_seconds):
        self.checks = checks
        self.site = site
        self.rng = rng
        self.pause = pause_seconds
        self.payload = [rng.randbytes(DATA_SIZE) for _ in range(DATA_FILES)]
        self.failures = []
        self.figures = {"rounds": 0, "starts": 0, "lost": 0, "false successes": 0, "updater failures": 0,
                        "racing starts that failed": 0, "downgrades": 0}
        self.landed = {kind: [0] * POINTS for kind in ("between", "racing", "killed")}
        self.spelled = {spelling: 0 for spelling in site.spellings}
        self.racing_ran = {"old": 0, "new": 0}

    def fail(self, text):
        self.failures.append(text)
        if len(self.failures) <= SHOWN_FAILURES:
            print("FAIL %s: %s" % (self.site.name, text), flush=True)

    def start(self, args, expect_version, what):
        """A start, awaited; checks its exit code and what it started."""
        self.site.clear_markers()
        self.figures["starts"] += 1
        code = self.site.launch(args).wait()
        got = self.site.started_args(expect_version) if code == 0 else None
        if code != 0 or got != list(args):
            self.fail("%s: exit code %d, %s started with %r, expected %r" % (what, code, expect_version, got,
                                                                             list(args)))
            return False
        return True

    def install_first(self):
        updater = Updater(self.site, FIRST, self.payload)
        ok, error = updater.run()
        self.checks.check("%s: the first install of %s" % (self.site.name, FIRST), ok, error)
        self.start(["first"], FIRST, "the first start")

    def round(self, number, kind, point):
        old = self.site.configured()
        new = VERSIONS[number % len(VERSIONS)]
        spelling = self.rng.choice(self.site.spellings)
        self.spelled[spelling] += 1
        what = "round %d (%s at step %d, %s, %s to %s as Path=\"%s\")" % (
            number, kind, point + 1, STEP_NAMES[point], old, new, spelling % new)
        self.figures["rounds"] += 1
        self.figures["downgrades"] += new < old
        self.landed[kind][point] += 1
        self.site.clear_markers()
        updater = Updater(self.site, new, self.payload, spelling)
        race_args = ["race", str(number)]
        racing = []
        deleted = []

        def between():
            self.start(race_args, old, what + ": the start in between")
            deleted.extend(updater.lost())
            if deleted:
                self.fail("%s: the start deleted %s" % (what, ", ".join(deleted)))

        def launch():
            self.figures["starts"] += 1
            racing.append(self.site.launch(race_args))
            time.sleep(self.rng.uniform(0, self.pause))

        hook = {"between": between, "racing": launch, "killed": between}[kind]
        ok, error = updater.run(point, hook, die=kind == "killed")
        if racing:
            self.check_racing(racing[0], race_args, old, new, what)
        if kind == "killed":
            ok, error = updater.run()
        self.check_outcome(updater, ok, error, old, new, what, number, deleted)

    def check_racing(self, process, args, old, new, what):
        code = process.wait()
        ran = self.site.started_version(args, (old, new)) if code == 0 else None
        if code != 0 or ran is None:
            self.figures["racing starts that failed"] += 1
            self.fail("%s: the racing start: exit code %d, started %s" % (what, code, ran))
        else:
            self.racing_ran["new" if ran == new else "old"] += 1

    def check_outcome(self, updater, ok, error, old, new, what, number, deleted):
        """The updater's word against the disk, and a start afterwards."""
        lost = updater.lost()
        if not ok:
            self.figures["updater failures"] += 1
            self.fail("%s: the updater failed: %s" % (what, error))
        if lost or deleted or not ok:
            self.figures["lost"] += 1
            if lost:
                self.fail("%s: lost %s" % (what, ", ".join(lost)))
        expect = new if ok else old
        if self.site.configured() != expect:
            self.fail("%s: kivo.xml names %s, expected %s" % (what, self.site.configured(), expect))
        if os.path.exists(self.site.path("kivo.xml.new")):
            self.fail("%s: kivo.xml.new left behind" % what)
        started = self.start(["after", str(number), "b c"], expect, what + ": the start after it")
        if ok and not started:
            self.figures["false successes"] += 1

    def report(self, seconds):
        f = self.figures
        print("%s: %d rounds (%d between, %d racing, %d killed; %d downgrades), %d starts, %.1f s" % (
            self.site.name, f["rounds"], sum(self.landed["between"]), sum(self.landed["racing"]),
            sum(self.landed["killed"]), f["downgrades"], f["starts"], seconds))
        print("   racing starts ran the old version %d times, the new one %d times; pause up to %.0f ms" % (
            self.racing_ran["old"], self.racing_ran["new"], self.pause * 1000))
        print("   Paths: " + ", ".join('"%s" %d' % (spelling % "V", count) for spelling, count in self.spelled.items()))
        print("   %-36s %8s %8s %8s" % ("starts landed before step", "between", "racing", "killed"))
        for point in range(POINTS):
            print("   %-36s %8d %8d %8d" % ("%2d %s" % (point + 1, STEP_NAMES[point]), self.landed["between"][point],
                                              self.landed["racing"][point], self.landed["killed"][point]))
        name = self.site.name
        self.checks.same(name + ": versions lost", f["lost"], 0)
        self.checks.same(name + ": updaters that reported success for an application that cannot start",
                         f["false successes"], 0)
        self.checks.same(name + ": updater failures", f["updater failures"], 0)
        self.checks.same(name + ": racing starts that failed", f["racing starts that failed"], 0)
        self.checks.same(name + ": other failures", len(self.failures), 0)


def plan(rng, passes):
    """(kind, point) of every round: each point |passes| times per kind (a
    killed updater from the second point on, as dying before the first step
    changes nothing), shuffled."""
    rounds = [(kind, point) for _ in range(passes) for kind in ("between", "racing", "killed")
              for point in range(POINTS) if kind != "killed" or point > 0]
    rng.shuffle(rounds)
    return rounds


def start_time(site):
    """The median time of a start that has nothing to do, in seconds.  Each
    started program is waited for, so that none writes its record late,
    into a round of the race."""
    times = []
    for _ in range(5):
        site.clear_markers()
        began = time.monotonic()
        site.launch(["timing"]).wait()
        times.append(time.monotonic() - began)
        site.started_args(site.configured())
    site.clear_markers()
    return sorted(times)[2]


def race(checks, site, seed, passes):
    rng = random.Random("%d %s" % (seed, site.name))
    began = time.monotonic()
    rounds = Race(checks, site, rng, 0)
    rounds.install_first()
    # A racing start's pause: up to one start's time, so that its reads
    # and removal fall anywhere among the updater's next steps.
    rounds.pause = start_time(site)
    for number, (kind, point) in enumerate(plan(rng, passes)):
        rounds.round(number, kind, point)
    rounds.report(time.monotonic() - began)


def native_site():
    """The native kivo and fake app as the test command builds them."""
    out = os.path.join(REPO, "build", "native")
    kivo = build_kivo(out, preset="native", targets=("kivo", "fake_app"), tests=True)
    return Site("native", os.path.join(WORK, "native"), kivo, "kivo", os.path.join(out, "fake_app"), "app",
                "received")


def wine_site():
    """kivo.exe as the test command builds it, and the NSIS example's program."""
    i686 = subprocess.run([WINE, "--can-run-32bit"], check=False).returncode == 0
    preset = "windows" if i686 else "windows-x64"
    compiler = "i686-w64-mingw32-g++-posix" if i686 else "x86_64-w64-mingw32-g++-posix"
    kivo = build_kivo(os.path.join(REPO, "build", preset), preset=preset, tests=True)
    os.makedirs(WORK, exist_ok=True)
    app = os.path.join(WORK, "app.exe")
    run(compiler, "-O2", "-Wall", "-Wextra", "-Werror", "-static", "-municode", "-mwindows",
        os.path.join(REPO, "examples", "nsis", "example-app.cc"), "-o", app)
    run(WINE, "--prefix-only")
    return Site("wine (%s)" % ("i686" if i686 else "64-bit twin"), os.path.join(WORK, "wine"),
                kivo, "kivo.exe", app, "app.exe", "started.txt",
                prefix=(WINE,), spellings=WINDOWS_SPELLINGS)


def main():
    parser = argparse.ArgumentParser(description=usage_line(__file__))
    parser.add_argument("--only", choices=["native", "wine"])
    options = parser.parse_args()
    seed = test_seed()
    print(replay_note(seed), flush=True)
    checks = Checks()
    if options.only != "wine":
        race(checks, native_site(), seed, passes=4)
    if options.only != "native":
        race(checks, wine_site(), seed, passes=1)
    code = checks.verdict("update race checks passed")
    if code:
        print(replay_note(seed))
    sys.exit(code)


if __name__ == "__main__":
    main()
