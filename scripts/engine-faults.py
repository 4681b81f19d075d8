#!/usr/bin/python3
# Usage: scripts/engine-faults.py [NAME...] — builds the removal simulation against faulty copies of platform/tree_removal.cc, one fault each, in build/engine-faults/, and prints for each the first test that fails and its message; exits 1 when a fault passes every test.
# SPDX-License-Identifier: Apache-2.0
"""Faulty variants of the removal engine, each of which the simulation must
catch.

Every variant is the engine's source with one replacement, made in a scratch
copy: nothing of it is ever built into the product.  The simulation's tests
and the simulated file system are compiled once; each variant compiles only
its engine and links.  A replacement that no longer matches the engine's
source is reported as such, so that the list follows the engine's changes.
"""

import os
import re
import subprocess
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ENGINE = os.path.join(REPO, "platform", "tree_removal.cc")
WORK = os.path.join(REPO, "build", "engine-faults")
SHARED = ["platform/tree_kept_reason.cc", "testing/simulated_tree.cc",
          "platform/tree_removal_test.cc",
          "testing/test_main.cc"]
FLAGS = ["-std=c++17", "-O1", "-I", REPO, "-DGTEST_HAS_PTHREAD=1"]

# (name, what the fault does, text in the engine, its replacement)
VARIANTS = [
    ("no-held-program-check",
     "the held identity is never compared with the program's",
     "  if (with_identity && !is_real_directory(attributes) &&\n"
     "      is_program(*r, entry.held_as))\n"
     "    return keep_entry(r, kKeptProgram, index);\n",
     ""),
    ("no-second-identity-check",
     "a read-only file held twice is not proved the same file both times",
     "(entry.held_as == first || keep_entry(r, kKeptChanged, index))",
     "true"),
    ("read-only-identity-not-asked",
     "a read-only file's identity is not asked",
     "return query_held(r, index, is_read_only(entry.listed) || unknown);",
     "return query_held(r, index, unknown);"),
    ("read-only-held-as-plain",
     "a read-only file is held like a plain one",
     ": is_read_only(listed) ? hold_read_only_file(r, i)",
     ": false ? hold_read_only_file(r, i)"),
    ("budget-off-by-one",
     "the install directory's handle is left out of the budget",
     "const size_t needed = r.entries.size() + 1;",
     "const size_t needed = r.entries.size();"),
    ("directories-marked-early",
     "directories are marked with the files, not last",
     "    if (is_real_directory(r->entries[h.entry].listed))\n"
     "      continue;\n"
     "    int error = 0;\n"
     "    if (!r->system.set_delete_on_close(r->system.context, h.handle, true,",
     "    int error = 0;\n"
     "    if (!r->system.set_delete_on_close(r->system.context, h.handle, true,"),
    ("true-when-a-directory-stays",
     "true is returned though a directory would not go",
     "    removed = removed && gone;\n",
     ""),
    ("followed-link-check-dropped",
     "a link opened as its target is not told from the link",
     "  if (is_link(entry.listed) && !is_link(attributes))\n"
     "    return keep_entry(r, kKeptLinkFollowed, index);\n",
     ""),
    ("held-name-check-dropped",
     "where links open as their targets, a held entry's name is not asked",
     "  if (!s.held_name)\n    return true;\n  SystemPath name;",
     "  if (true)\n    return true;\n  SystemPath name;"),
    ("no-second-listing",
     "held directories are not listed again before the marks",
     "    if (is_real_directory(r->entries[i].listed) && !unchanged(r, i))",
     "    if (false && !unchanged(r, i))"),
    ("opens-by-path",
     "the version is opened through the install directory opened again by "
     "its path, not through the handle held",
     "  if (!r->system.hold(r->system.context, dir, entry.name, how, &handle,\n"
     "                      &error)) {",
     "  if (!hold_through_path(r, dir, entry, how, &handle, &error)) {"),
    ("false-at-once",
     "the engine returns false at once",
     "  Removal r{system, above, separator, guard, kept, nullptr, {}, {}, {}};",
     "  return false;\n"
     "  Removal r{system, above, separator, guard, kept, nullptr, {}, {}, {}};"),
    ("does-nothing",
     "the engine does nothing and says the tree is gone",
     "  Removal r{system, above, separator, guard, kept, nullptr, {}, {}, {}};",
     "  return true;\n"
     "  Removal r{system, above, separator, guard, kept, nullptr, {}, {}, {}};"),
    ("gone-names-not-seen",
     "a held entry renamed away is not missed in the second listings",
     "  return listed.size() == dir.children.size() ||",
     "  return true ||"),
    ("replaced-entries-not-seen",
     "the second listings do not compare the identities they show",
     "(!is_known(was.identity) || now.identity == was.identity);",
     "true;"),
    ("no-listing-after-marks",
     "the directories are not listed again once the entries are marked",
     "!mark_all(&r) ||\n      !nothing_appeared(&r)) {",
     "!mark_all(&r)) {"),
    ("placeholders-are-links",
     "every reparse point counts as a link, whatever its tag",
     "  return not_a_link ? attributes & ~kAttributeReparsePoint : attributes;",
     "  return not_a_link ? attributes : attributes;"),
    ("no-identity-taken-as-not-the-program",
     "a file the system gives no identity for passes the program's guard",
     " ||\n       (r->guard.has_program && !is_known(entry.held_as))))",
     "))"),
    ("last-check-after-marking",
     "the last check is asked once the entries are marked",
     "!last_check_agrees(&r) || !mark_all(&r)",
     "!mark_all(&r) || !last_check_agrees(&r)"),
]

# What opens-by-path needs: the install directory opened again by its path
# for every open of the version, as an engine that trusts paths would.
REOPEN = """
bool hold_through_path(Removal* r, SystemHandle dir, const Entry& entry,
                       HoldHow how, SystemHandle* handle, int* error) {
  const TreeSystem& s = r->system;
  if (entry.parent != kNoParent)
    return s.hold(s.context, dir, entry.name, how, handle, error);
  SystemHandle above = nullptr;
  if (!s.hold(s.context, nullptr, r->above, kHoldAbove, &above, error))
    return false;
  const bool held = s.hold(s.context, above, entry.name, how, handle, error);
  s.close(s.context, above);
  return held;
}
"""


def run(command, **kwargs):
    return subprocess.run(command, cwd=REPO, capture_output=True, text=True,
                          **kwargs)


def compile_object(source, target):
    done = run(["g++"] + FLAGS + ["-c", source, "-o", target])
    if done.returncode != 0:
        sys.exit("engine-faults: %s does not compile:\n%s" %
                 (source, done.stderr))


def first_failure(output):
    """The first failing test and its message, in a line or two."""
    message = []
    lines = output.splitlines()
    for i, line in enumerate(lines):
        if "Failure" in line:
            message = [l.strip() for l in lines[i + 1:i + 8]
                       if "Which is:" in l or l.strip().startswith('"')]
            break
    failed = [l for l in lines if l.startswith("[  FAILED  ]")]
    test = failed[0][13:].split(" (")[0] if failed else "?"
    text = message[0] if message else "(no message)"
    return test, text[:400]


def main():
    wanted = set(sys.argv[1:])
    os.makedirs(WORK, exist_ok=True)
    objects = []
    for source in SHARED:
        target = os.path.join(WORK, os.path.basename(source) + ".o")
        compile_object(source, target)
        objects.append(target)
    with open(ENGINE) as f:
        engine = f.read()
    missed = 0
    for name, what, old, new in VARIANTS:
        if wanted and name not in wanted:
            continue
        if engine.count(old) != 1:
            print("%-30s STALE: its text is not in the engine once" % name)
            missed += 1
            continue
        source = engine.replace(old, new)
        if name == "opens-by-path":
            source = source.replace("// Opens the entry |index| through",
                                    REOPEN + "\n// Opens the entry |index| "
                                    "through", 1)
        variant = os.path.join(WORK, name + ".cc")
        with open(variant, "w") as f:
            f.write(source)
        engine_object = os.path.join(WORK, name + ".o")
        compile_object(variant, engine_object)
        binary = os.path.join(WORK, name)
        linked = run(["g++", engine_object] + objects +
                     ["-o", binary, "-lgtest", "-lpthread"])
        if linked.returncode != 0:
            sys.exit("engine-faults: %s does not link:\n%s" %
                     (name, linked.stderr))
        tested = run([binary, "--gtest_filter=TreeRemoval*",
                      "--gtest_break_on_failure=0"], timeout=600,
                     env=dict(os.environ, KIVO_SIM_SEEDS="20000"))
        if tested.returncode == 0:
            print("%-30s PASSES every test: %s" % (name, what))
            missed += 1
            continue
        test, message = first_failure(tested.stdout)
        print("%-30s caught by %s\n    (%s)\n    %s" %
              (name, test, what, re.sub(r"\s+", " ", message)))
    sys.exit(1 if missed else 0)


if __name__ == "__main__":
    main()
