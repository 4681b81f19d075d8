#!/usr/bin/python3
# Usage: scripts/bench.py [--quick] [--only native|wine] — prints kivo's start-up and stale-version cleanup against floors (minimal_start and rm -rf natively; minimal_shell_start and floor_delete, the i686 builds under Wine), with 95% intervals and counts of system calls and Wine round trips, and how long a second start takes while a first run removes a version.
# SPDX-License-Identifier: Apache-2.0
"""kivo's benchmark.

Every time is taken by bench/time_run (spawn to reap, nothing of ours) in
runs interleaved with the runs they are compared with, so that load on the
machine falls on both sides alike; a ratio is the median of the ratios of
the paired runs.  Intervals are 95% distribution-free intervals of the
median (order statistics), so every figure has at least six runs.  The Wine
series runs the Wine server and every client pinned to one CPU.

Counts do not depend on the load: strace counts the system calls of a run
natively and the write/writev calls of the Wine client, each of which is one
request to the Wine server (one round trip).  A Wine run's count can still
differ from the next by a hundred or so with the timing of the stand-in it
starts, so a count is the median of three (one above 10,000 files).  A count
per entry is that of a run on a stale version less that of a run with
nothing to remove, over the entries (files and directories) of the version.

--quick checks that everything works, with few runs and small trees; its
figures mean little.  The stand-in started by kivo and the minimal starters
is awaited by its own process id: this process adopts orphans
(PR_SET_CHILD_SUBREAPER), and the stand-in is one once its starter exits.
"""

import argparse
import ctypes
import math
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from kivotools.build import build_directory, build_kivo

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(REPO, "build", "bench")
TEMPLATES = os.path.join(BENCH, "templates")
WORK = os.path.join(BENCH, "work")
STAND_IN = "bench_target"
CONFIG = ('<KivoInfo><VersionInfo Version="1.0.0.1" Path="1.0.0.1" '
          'File="%s"/></KivoInfo>\n')


def log(text):
    print("bench: " + text, file=sys.stderr, flush=True)


def die(text):
    log(text)
    sys.exit(1)


# --- statistics -------------------------------------------------------------

def median_interval(values):
    """The median of |values| and its 95% interval from order statistics
    (None for an end when fewer than six values give no such interval)."""
    v = sorted(values)
    n = len(v)
    # The widest k for which [v[k], v[n-1-k]] still covers the median with
    # 95% confidence: P(Binomial(n, 1/2) < k + 1) <= 2.5%.
    k, tail = -1, 0.0
    while True:
        tail += math.comb(n, k + 1) / 2 ** n
        if tail > 0.025:
            break
        k += 1
    low, high = (v[k], v[n - 1 - k]) if k >= 0 else (None, None)
    return statistics.median(v), low, high


def figure(values, scale=1.0, digits=2):
    m, low, high = median_interval(values)
    text = "%.*f" % (digits, m * scale)
    if low is None:
        return text + " [n<6]"
    return "%s [%.*f, %.*f]" % (text, digits, low * scale, digits,
                                high * scale)


def verdict(values, goal):
    m, _, high = median_interval(values)
    if m > goal:
        return "missed"
    return "met" if high is not None and high <= goal else "met (median)"


# --- processes --------------------------------------------------------------

def adopt_orphans():
    libc = ctypes.CDLL(None, use_errno=True)
    pr_set_child_subreaper = 36
    if libc.prctl(pr_set_child_subreaper, 1, 0, 0, 0) != 0:
        die("cannot adopt orphaned processes (prctl)")


def own_children():
    """(pid, name) of every process whose parent is this one."""
    me = str(os.getpid())
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        if stat[stat.rindex(")") + 2:].split()[1] == me:
            found.append((int(entry), name))
    return found


def await_stand_ins():
    """Waits for every started stand-in this process has adopted."""
    for pid, name in own_children():
        if name.startswith(STAND_IN):
            os.waitpid(pid, 0)


def reap_orphans():
    """Reaps whatever else this process adopted and has ended."""
    try:
        while os.waitpid(-1, os.WNOHANG)[0] > 0:
            pass
    except ChildProcessError:
        pass


def run(command, env=None, cwd=None):
    """The standard output of |command|, which must succeed.  Output goes
    through files, not pipes: a Wine service that a run starts keeps what
    it inherits open long after the run."""
    with tempfile.TemporaryFile("w+") as out, \
            tempfile.TemporaryFile("w+") as err:
        code = subprocess.run(command, env=env, cwd=cwd, stdout=out,
                              stderr=err).returncode
        out.seek(0)
        err.seek(0)
        if code != 0:
            die("failed: %s\n%s%s" % (" ".join(command), out.read(),
                                      err.read()))
        return out.read()


# --- building ---------------------------------------------------------------

def build(preset, targets):
    """Builds |targets| of |preset| into build/bench-PRESET, with the
    benchmark's programs and without the tests; returns the directory."""
    directory = build_directory("bench-" + preset)
    try:
        build_kivo(directory, preset, targets=targets,
                   cmake_args=["-DKIVO_BENCH=ON"])
    except subprocess.CalledProcessError:
        die("building %s failed: the errors are above" % preset)
    return directory


# --- stale versions ---------------------------------------------------------

def tree_template(files):
    """build/bench/templates/tree-N: N empty files, 100 to a directory,
    three levels deep (dT/dU/fNN), so every size has the same shape.
    Returns its path and its number of entries, the top included."""
    path = os.path.join(TEMPLATES, "tree-%d" % files)
    if not os.path.exists(path + ".done"):
        shutil.rmtree(path, ignore_errors=True)
        for top in range(files // 1000):
            for middle in range(10):
                directory = os.path.join(path, "d%d" % top, "d%d" % middle)
                os.makedirs(directory)
                for leaf in range(100):
                    open(os.path.join(directory, "f%02d" % leaf), "w").close()
        open(path + ".done", "w").close()
    return path, 1 + files // 1000 * 11 + files


def place_stale(template, inst):
    """Puts a copy of |template| (hard links) into |inst| as 0.0.0.0,
    flushed so that the timed run does not pay for writing it."""
    stale = os.path.join(inst, "0.0.0.0")
    run(["cp", "-al", template, stale])
    run(["sync", "-f", inst])
    return stale


def check_gone(path, who):
    if os.path.lexists(path):
        die("%s left %s behind" % (who, path))


def make_install_dir(inst, starter, starter_name, target):
    shutil.rmtree(inst, ignore_errors=True)
    os.makedirs(os.path.join(inst, "1.0.0.1"))
    shutil.copy(starter, os.path.join(inst, starter_name))
    shutil.copy(target, os.path.join(inst, "1.0.0.1"))
    with open(os.path.join(inst, "kivo.xml"), "w") as f:
        f.write(CONFIG % os.path.basename(target))


# --- one platform -----------------------------------------------------------

class Side:
    """How to run things on one platform: natively, or under Wine pinned."""

    def __init__(self, time_run, prefix=(), env=None, windows=False):
        self.time_run = time_run
        self.prefix = list(prefix)
        self.env = env
        self.windows = windows

    def path(self, path):
        return "Z:" + path.replace("/", "\\") if self.windows else path

    def time(self, command):
        """Microseconds of one run of |command|, the stand-in awaited."""
        out = run(self.prefix + [self.time_run] + command, env=self.env)
        await_stand_ins()
        return int(out.split()[-1])

    def count(self, command, wine_requests):
        """System calls of one run of |command| (under Wine: the client's
        requests to the server)."""
        output = os.path.join(BENCH, "strace.out")
        trace = ["-e", "trace=write,writev"] if wine_requests else []
        run(self.prefix + ["strace", "-f", "-c", "-o", output] + trace +
            command, env=self.env)
        await_stand_ins()
        with open(output) as f:
            for line in f:
                fields = line.split()
                if fields and fields[-1] == "total":
                    return int(fields[3])
        die("no total in " + output)


def measure_start(side, kivo, floor, runs):
    """kivo's ordinary run against the floor's, both starting the stand-in
    with the arguments a b; returns the paired ratios."""
    kivo_times, floor_times = [], []
    for i in range(runs):
        pair = [(kivo_times, kivo), (floor_times, floor)]
        for times, command in (pair if i % 2 == 0 else pair[::-1]):
            times.append(side.time(command + ["a", "b"]))
    ratios = [k / f for k, f in zip(kivo_times, floor_times)]
    unit = "round trips" if side.windows else "system calls"
    kivo_count = statistics.median(
        side.count(kivo + ["a", "b"], side.windows) for _ in range(3))
    floor_count = statistics.median(
        side.count(floor + ["a", "b"], side.windows) for _ in range(3))
    print("   %-22s %-24s %d %s" % ("kivo", figure(kivo_times, 1e-3) + " ms",
                                   kivo_count, unit))
    print("   %-22s %-24s %d %s" % (floor_name(floor),
                                   figure(floor_times, 1e-3) + " ms",
                                   floor_count, unit))
    print("   %-22s x%-23s x%.2f   (%d pairs)" % (
        "ratio", figure(ratios), kivo_count / floor_count, runs))
    return ratios


def floor_name(command):
    for part in command:
        base = os.path.basename(part)
        if base.startswith(("minimal", "floor", "rm")):
            return os.path.splitext(base)[0]
    return command[0]


def measure_cleanup(side, inst, kivo, floor, floor_label, sizes, wine_counts):
    """One stale version of N files: kivo's run less its run with nothing to
    remove, against the floor's removal less its removal of an empty
    directory, per entry; then the counts per entry."""
    print("   %-8s %5s │ %-26s %-26s %-22s│ %s" % (
        "files", "runs", "kivo µs/entry", floor_label + " µs/entry",
        "ratio", "calls/entry kivo, %s, ratio" % floor_label if not wine_counts
        else "round trips/entry kivo, floor, ratio"))
    results = {}
    empty = os.path.join(inst, "empty")
    for files, runs in sizes:
        template, entries = tree_template(files)
        samples = {k: [] for k in ("kivo", "kivo0", "floor", "floor0")}

        def one(kind):
            if kind == "kivo":
                stale = place_stale(template, inst)
                samples[kind].append(side.time(kivo))
                check_gone(stale, "kivo")
            elif kind == "kivo0":
                samples[kind].append(side.time(kivo))
            elif kind == "floor":
                stale = place_stale(template, inst)
                samples[kind].append(side.time(floor + [side.path(stale)]))
                check_gone(stale, floor_label)
            else:
                os.mkdir(empty)
                samples[kind].append(side.time(floor + [side.path(empty)]))
                check_gone(empty, floor_label)

        kinds = ["kivo", "kivo0", "floor", "floor0"]
        for i in range(runs):
            for j in range(4):
                one(kinds[(i + j) % 4])
        kivo_net = [(a - b) / entries for a, b in
                    zip(samples["kivo"], samples["kivo0"])]
        floor_net = [(a - b) / entries for a, b in
                     zip(samples["floor"], samples["floor0"])]
        ratios = [k / f for k, f in zip(kivo_net, floor_net) if f > 0]
        counts = count_cleanup(side, inst, template, entries, kivo, floor,
                               wine_counts)
        print("   %-8s %5d │ %-26s %-26s x%-21s│ %.2f, %.2f, x%.2f" % (
            "{:,}".format(files), runs, figure(kivo_net), figure(floor_net),
            figure(ratios), counts[0], counts[1], counts[0] / counts[1]))
        results[files] = (ratios, counts)
    return results


def count_cleanup(side, inst, template, entries, kivo, floor, wine_requests):
    """Calls per entry of kivo's cleanup and of the floor's, each the median
    of three counts up to 10,000 files (a Wine run's count can differ by a
    hundred or so from the next, with the timing of the started stand-in)."""
    repeats = 3 if entries < 20000 else 1
    empty = os.path.join(inst, "empty")

    def counted(command, stale, who):
        count = side.count(command, wine_requests)
        check_gone(stale, who)
        return count

    kivo_with, kivo_without, floor_with, floor_without = [], [], [], []
    for _ in range(repeats):
        stale = place_stale(template, inst)
        kivo_with.append(counted(kivo, stale, "kivo"))
        kivo_without.append(side.count(kivo, wine_requests))
        stale = place_stale(template, inst)
        floor_with.append(counted(floor + [side.path(stale)], stale,
                                  "the floor"))
        os.mkdir(empty)
        floor_without.append(counted(floor + [side.path(empty)], empty,
                                     "the floor"))
    median = statistics.median
    return ((median(kivo_with) - median(kivo_without)) / entries,
            (median(floor_with) - median(floor_without)) / entries)


def second_start_goal(name, side, inst, kivo, plan):
    """Section 3 of |name|'s side: a second start timed while a first run
    removes a stale version; the goal it meets or misses."""
    files, runs = plan["second_start"]
    print("\n3. A second start while a first run removes a stale version "
          "of {:,} files.".format(files))
    seconds = measure_second_start(side, inst, kivo, files, runs)
    return ("%s second start <= 2 s" % name,
            verdict([s * 1e-6 for s in seconds], 2.0))


def measure_second_start(side, inst, kivo, files, runs):
    """A start while a first run removes a stale version of |files| files:
    the first is launched, and a quarter of its time alone later the second
    is timed (spawn to reap).  The second waits for the install directory
    at most 2 s, then deletes nothing and starts the program."""
    template, _ = tree_template(files)
    alone = []
    for _ in range(3):
        stale = place_stale(template, inst)
        alone.append(side.time(kivo))
        check_gone(stale, "kivo")
    delay = statistics.median(alone) / 4 * 1e-6
    seconds, overlapped = [], 0
    for _ in range(runs):
        stale = place_stale(template, inst)
        first = subprocess.Popen(side.prefix + kivo, env=side.env,
                                 stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        time.sleep(delay)
        overlapped += first.poll() is None
        seconds.append(side.time(kivo + ["second"]))
        first.wait()
        await_stand_ins()
        # The second run may have found the directory free and removed
        # what the first left; either way nothing of it may remain.
        check_gone(stale, "kivo")
    print("   the first run alone: %s ms; the second start, launched %.0f ms "
          "after it: %s ms\n   (%d runs; in %d the first still ran when "
          "the second was launched)" % (figure(alone, 1e-3), delay * 1e3,
                          figure(seconds, 1e-3), runs, overlapped))
    return seconds


# --- the two halves ---------------------------------------------------------

def bench_native(plan, time_run):
    out = build("native", ["kivo", "minimal_start", "bench_target",
                           "time_run"])
    inst = os.path.join(WORK, "native")
    make_install_dir(inst, os.path.join(out, "kivo"), "kivo",
                     os.path.join(out, "bench", STAND_IN))
    side = Side(time_run)
    kivo = [os.path.join(inst, "kivo")]
    print("\n== Native (%s %s), kivo linked as built: %s ==" % (
        platform.system(), platform.release(), linkage(kivo[0])))
    print("1. Ordinary start, nothing to clean: kivo against minimal_start "
          "(posix_spawn); ms, medians [95% interval].")
    ratios = measure_start(
        side, kivo, [os.path.join(out, "bench", "minimal_start"),
                     os.path.join(inst, "1.0.0.1", STAND_IN)],
        plan["native_start"])
    goals = [("native start <= x1.5 minimal_start", verdict(ratios, 1.5))]
    print("\n2. One stale version of N files: kivo's run less its run with "
          "nothing to remove,\n   against rm -rf less rm -rf of an empty "
          "directory; per entry (files and directories).")
    results = measure_cleanup(side, inst, kivo, ["rm", "-rf"], "rm -rf",
                              plan["native_trees"], False)
    for files, (ratios, _) in results.items():
        goals.append(("native cleanup <= x1.25 rm -rf at {:,}".format(files),
                      verdict(ratios, 1.25)))
    goals.append(second_start_goal("native", side, inst, kivo, plan))
    return goals


def linkage(program):
    """The shared libraries |program| loads, or "static"."""
    result = subprocess.run(["ldd", program], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    names = [line.split()[0] for line in result.stdout.split("\n")
             if "=>" in line]
    return ", ".join(names) or "static"


def wine_loader():
    """The Wine that runs the i686 product, or the 64-bit one (and the twin
    build) where the machine runs no 32-bit code."""
    if subprocess.run(["/usr/lib/wine/wine", "--version"],
                      stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL).returncode == 0:
        return "/usr/bin/wine", "windows"
    return "/usr/lib/wine/wine64", "windows-x64"


def copy_live_tree(source, target):
    """Copies |source|, which other programs may be changing meanwhile, to
    |target|: an entry that goes while it is copied (an installer's file
    renamed, a version removed, even one installed again before the copy
    ends) is left out; any other failure raises."""
    os.makedirs(target)
    try:
        entries = list(os.scandir(source))
    except FileNotFoundError:
        return
    for entry in entries:
        copy = os.path.join(target, entry.name)
        try:
            if entry.is_symlink():
                os.symlink(os.readlink(entry.path), copy)
            elif entry.is_dir():
                copy_live_tree(entry.path, copy)
            else:
                shutil.copy2(entry.path, copy)
        except FileNotFoundError:
            pass


def start_wine_server(env, cpu):
    """A Wine prefix of the benchmark's own and one server for the whole
    run, pinned: otherwise it quits in the pauses and every next run pays
    for starting it."""
    prefix = env["WINEPREFIX"]
    if not os.path.exists(os.path.join(prefix, "system.reg")):
        # The test command's prefix, which its other checks may be using.
        seed = os.path.join(REPO, "build", "wineprefix")
        if os.path.exists(os.path.join(seed, "system.reg")):
            copy_live_tree(seed, prefix)
    subprocess.run(["wineserver", "-k"], env=env, stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-w"], env=env)
    # Not run(): the server keeps whatever output it is given open.
    subprocess.run(["taskset", "-c", cpu, "wineserver", "-p"], env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=True)
    if not os.path.exists(os.path.join(prefix, "system.reg")):
        log("creating the Wine prefix " + prefix)
        run(["taskset", "-c", cpu, wine_loader()[0], "wineboot", "--init"],
            env=env)


def bench_wine(plan, time_run):
    loader, preset = wine_loader()
    print("\n== Under Wine (%s), %s build, server and clients on CPU %s ==" % (
        run([loader, "--version"]).strip(),
        "i686" if preset == "windows" else "64-bit twin", plan["cpu"]))
    if not shutil.which("wineserver"):
        print("   skipped: Wine is not installed")
        return []
    out = build(preset, ["kivo", "minimal_shell_start", "bench_target",
                         "floor_delete"])
    env = dict(os.environ, WINEPREFIX=os.path.join(BENCH, "wineprefix"),
               WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    start_wine_server(env, plan["cpu"])
    try:
        return wine_series(plan, time_run, out, loader, env)
    finally:
        subprocess.run(["wineserver", "-k"], env=env,
                       stderr=subprocess.DEVNULL)
        reap_orphans()


def wine_series(plan, time_run, out, loader, env):
    inst = os.path.join(WORK, "wine")
    make_install_dir(inst, os.path.join(out, "kivo.exe"), "kivo.exe",
                     os.path.join(out, "bench", STAND_IN + ".exe"))
    for program in ("minimal_shell_start.exe", "floor_delete.exe"):
        shutil.copy(os.path.join(out, "bench", program), inst)
    side = Side(time_run, ["taskset", "-c", plan["cpu"]], env, True)
    kivo = [loader, os.path.join(inst, "kivo.exe")]
    # The first run of a program in a prefix loads far more.
    side.time(kivo)
    side.time([loader, os.path.join(inst, "minimal_shell_start.exe"),
               side.path(os.path.join(inst, "1.0.0.1", STAND_IN + ".exe"))])
    size = os.path.getsize(os.path.join(out, "kivo.exe"))
    print("   kivo.exe: {:,} bytes ({:.3f} MiB)".format(size, size / 2 ** 20))
    goals = [("kivo.exe <= 1.40 MiB", "met" if size <= 1.4 * 2 ** 20
              else "missed")]
    print("1. Ordinary start, nothing to clean: kivo.exe against "
          "minimal_shell_start.exe\n   (ShellExecuteExW); ms, medians "
          "[95% interval].")
    ratios = measure_start(
        side, kivo, [loader, os.path.join(inst, "minimal_shell_start.exe"),
                     side.path(os.path.join(inst, "1.0.0.1",
                                            STAND_IN + ".exe"))],
        plan["wine_start"])
    goals.append(("Wine start <= x1.10 minimal_shell_start",
                  verdict(ratios, 1.10)))
    print("\n2. One stale version of N files, as natively, against "
          "floor_delete.exe\n   (FindFirstFileExW, DeleteFileW, "
          "RemoveDirectoryW, no checks).")
    results = measure_cleanup(
        side, inst, kivo, [loader, os.path.join(inst, "floor_delete.exe")],
        "floor", plan["wine_trees"], True)
    # Under Wine every held entry is also asked its name, as Wine may open a
    # link as what it leads to: four round trips where the floor has two.
    for files, (ratios, counts) in results.items():
        goals.append(("Wine cleanup time <= x2.0 floor at {:,}".format(files),
                      verdict(ratios, 2.0)))
        goals.append(("Wine round trips <= x2.0 floor at {:,}".format(files),
                      "met" if counts[0] <= 2.0 * counts[1] else "missed"))
    goals.append(second_start_goal("Wine", side, inst, kivo, plan))
    return goals


PLANS = {
    # Runs per figure: pairs for a start, rounds of four runs for a size.
    "full": {"native_start": 41, "native_trees": [(1000, 21), (10000, 11),
                                                  (100000, 7)],
             # Under Wine a version of more than 18,000 entries stays
             # whole: kivo does not hold that many of Wine's handles.
             "wine_start": 31, "wine_trees": [(1000, 21), (10000, 11)],
             "second_start": (10000, 11)},
    "quick": {"native_start": 6, "native_trees": [(1000, 6)],
              "wine_start": 6, "wine_trees": [(1000, 6)],
              "second_start": (1000, 3)},
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="check that everything works, few runs")
    parser.add_argument("--only", choices=["native", "wine"])
    options = parser.parse_args()
    mode = "quick" if options.quick else "full"
    plan = dict(PLANS[mode], cpu=str(os.cpu_count() - 1))
    for tool in ("cmake", "strace", "taskset"):
        if not shutil.which(tool):
            die(tool + " is missing: scripts/setup.sh installs it")
    adopt_orphans()
    os.makedirs(TEMPLATES, exist_ok=True)
    started = time.monotonic()
    print("kivo benchmark, %s mode, %s, %d CPUs, load average %s" % (
        mode, time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
        os.cpu_count(), " ".join(open("/proc/loadavg").read().split()[:3])))
    time_run = os.path.join(build("native", ["time_run"]), "bench",
                            "time_run")
    goals = []
    if options.only != "wine":
        goals += bench_native(plan, time_run)
    if options.only != "native":
        goals += bench_wine(plan, time_run)
    print("\nGoals (verdict on the median; \"met\" alone: the whole interval "
          "is within):")
    for goal, result in goals:
        print("   %-44s %s" % (goal, result))
    print("\n%.0f s" % (time.monotonic() - started))


if __name__ == "__main__":
    main()
