#!/usr/bin/python3
# Usage: scripts/decision-faults.py [--in-memory] [NAME...] — builds the decisions' tests (the update race in the in-memory install directory, the install directory's and the starter's unit tests) against faulty copies of installdir/installdir.cc, starter/starter.cc and platform/removal-posix.cc, one fault each, in build/decision-faults/, and prints for each the first test that fails (with --in-memory, of the tests over the in-memory install directory alone); exits 1 when a fault passes every test.
# SPDX-License-Identifier: Apache-2.0
"""Faulty variants of the decisions around the removal engine (which
version is stale, which one an update announces, what the last check
keeps, what a removal moved aside), each of which the tests must catch.

The native unit tests are built once, with the preset's own compile and
link commands; each variant is one source with one replacement, made in a
scratch copy, compiled with that source's command and linked in before the
core library, so that its objects replace the core's.  A replacement that
no longer matches the source is reported as such, so that the list follows
the code's changes.
"""

import json
import os
import shlex
import subprocess
import sys

from kivotools.build import build_kivo
from kivotools.faults import caught

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(REPO, "build", "decision-faults", "base")
WORK = os.path.join(REPO, "build", "decision-faults")
TESTS = ":".join([
    "Versions/UpdateRace.*", "RemoveStaleVersions*", "ResolveVersionDirectory*",
    "Announcement*", "LastCheck*", "ConfigureAndClean*", "LoadConfig*",
    "MovedAside*", "RemovalPosix*", "Rows/InstallDecisions.*", "Removals/KilledRun.*"])
IN_MEMORY = "Versions/UpdateRace.*:Rows/InstallDecisions.*:Removals/KilledRun.*"

# (name, what the fault does, source, text in it, its replacement).  Left
# out as no fault: is_version_directory comparing by name alone, without
# asking whether the entries are the same; a version's name is digits and
# dots, and a resolved path names it as listed, so the two never differ.
VARIANTS = [
    ("announcement-as-text",
     "the announcement's Path is compared as it is written, not resolved",
     "starter/starter.cc",
     "  return resolve_version_directory(system, dir, record.path, false, "
     "announced)\n             ? kConfigNamed\n             : kConfigUnreadable;",
     "  announced->name = record.path;\n  announced->path = record.path;\n"
     "  return kConfigNamed;"),
    ("walk-from-bare-drive",
     "the target's path is walked from its drive, not its root",
     "installdir/installdir.cc",
     "fs::path walked = target.root_path();",
     "fs::path walked = target.root_name();"),
    ("record-identity-not-compared",
     "a tree moved aside is known by its record's name alone",
     "platform/aside_record-posix.cc",
     "         identity_of(above.fd, name, &identity) &&\n"
     "         identity == record->identity;",
     "         identity_of(above.fd, name, &identity);"),
    ("held-check-skipped",
     "the last check is not asked once the removal holds the version",
     "installdir/installdir.cc",
     "checked && recheck_held ? &last_check : nullptr",
     "nullptr"),
    ("first-check-skipped",
     "the last check is not asked before the removal begins",
     "installdir/installdir.cc",
     "  if (checked && !version_still_stale(&check))\n    return;\n",
     ""),
    ("stale-check-inverted",
     "a name that is no version is taken for a stale version",
     "installdir/installdir.cc",
     "    if (!is_version_name(leaf) || leaf == current ||",
     "    if (is_version_name(leaf) || leaf == current ||"),
    ("put-back-without-if-free",
     "a tree moved aside is put back over whatever took its name",
     "platform/removal-posix.cc",
     "                              record.version.c_str(), RENAME_NOREPLACE) "
     "== 0;",
     "                              record.version.c_str(), 0) == 0;"),
    ("path-leading-nowhere-is-stale",
     "a kivo.xml whose Path leads nowhere (through the version moved aside) "
     "does not keep it",
     "starter/starter.cc",
     "      leads_nowhere(system, dir, record.path)) {",
     "      false) {"),
    ("unreadable-announcement-ignored",
     "an announcement that cannot be read does not stop the cleanup",
     "starter/starter.cc",
     "      read_announcement(system, dir, &announced) == kConfigUnreadable) {",
     "      false) {"),
    ("no-put-back",
     "a version moved aside and wanted again is never put back",
     "installdir/installdir.cc",
     "    put_back_wanted(system, &directories, current, keep, rules);",
     "    (void)keep;"),
    ("final-target-ignored",
     "where the target's links lead is not kept",
     "installdir/installdir.cc",
     "        (!final_target.empty() &&\n"
     "         on_target_path(system, to_path(directory), final_target)))",
     "        false)"),
    ("aside-not-recognised",
     "a tree a killed run moved aside is not taken for its version",
     "installdir/installdir.cc",
     "        may_remove &&\n"
     "        system.moved_aside(system.context, to_path(directory), &aside);",
     "        false;"),
    ("resolved-parent-not-checked",
     "a Path is taken for the version it passes, wherever it resolves",
     "installdir/installdir.cc",
     "    if (system.same_entry(system.context, entry.parent_path(), install)) {",
     "    if (entry.parent_path().filename() == install.filename()) {"),
]


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, **kwargs)


def compile_commands():
    """The preset's compile command of each source, by its path in the
    repository."""
    with open(os.path.join(BUILD, "compile_commands.json")) as f:
        return {os.path.relpath(e["file"], REPO): e["command"] for e in json.load(f)}


def compile_variant(command, source, variant_source, target):
    words = shlex.split(command)
    words = [w for w in words if w != "-Werror"]
    words[words.index("-o") + 1] = target
    words[words.index("-c") + 1] = variant_source
    done = run(words, cwd=BUILD)
    if done.returncode != 0:
        sys.exit("decision-faults: the variant of %s does not compile:\n%s" %
                 (source, done.stderr))


def link_command():
    """The preset's link command of the unit tests, as words."""
    makefile_link = os.path.join(BUILD, "CMakeFiles", "kivo_unittests.dir", "link.txt")
    if os.path.exists(makefile_link):
        with open(makefile_link) as f:
            return shlex.split(f.read())
    commands = run(["ninja", "-C", BUILD, "-t", "commands", "kivo_unittests"]).stdout
    words = shlex.split(commands.splitlines()[-1])
    # Ninja's line runs the link between ": &&" and "&& :".
    start = words.index("&&") + 1
    return words[start:words.index("&&", start)]


def link_variant(variant_object, binary):
    words = link_command()
    words[words.index("-o") + 1] = binary
    core = words.index("libkivo_core.a")
    words.insert(core, variant_object)
    done = run(words, cwd=BUILD)
    if done.returncode != 0:
        sys.exit("decision-faults: %s does not link:\n%s" % (binary, done.stderr))


def failure_message(output):
    """The first failure's message, in a line."""
    lines = output.splitlines()
    for i, line in enumerate(lines):
        if "Failure" in line:
            return " ".join(l.strip() for l in lines[i + 1:i + 4])[:400]
    return "(no message)"


def main():
    arguments = sys.argv[1:]
    tests = IN_MEMORY if "--in-memory" in arguments else TESTS
    wanted = set(arguments) - {"--in-memory"}
    # The core file by file: a variant's object takes the place of one
    # file's in the link, which a unity batch of several would not allow.
    build_kivo(BUILD, preset="native", targets=("kivo_unittests",), tests=True,
               cmake_args=("-DCMAKE_EXPORT_COMPILE_COMMANDS=ON", "-DKIVO_UNITY_CORE=OFF"))
    commands = compile_commands()
    missed = 0
    for name, what, source, old, new in VARIANTS:
        if wanted and name not in wanted:
            continue
        with open(os.path.join(REPO, source)) as f:
            text = f.read()
        if text.count(old) != 1:
            print("%-34s STALE: its text is not in %s once" % (name, source))
            missed += 1
            continue
        variant_source = os.path.join(WORK, name + "-" + os.path.basename(source))
        with open(variant_source, "w") as f:
            f.write(text.replace(old, new))
        variant_object = os.path.join(WORK, name + ".o")
        compile_variant(commands[source], source, variant_source, variant_object)
        binary = os.path.join(WORK, name)
        link_variant(variant_object, binary)
        tested = run([binary, "--gtest_filter=" + tests, "--gtest_fail_fast"],
                     cwd=REPO, timeout=1200)
        if not caught(name, 34, what, tested, failure_message(tested.stdout)):
            missed += 1
    sys.exit(1 if missed else 0)


if __name__ == "__main__":
    main()
