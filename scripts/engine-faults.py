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
import subprocess
import sys

from kivotools.faults import caught

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ENGINE = os.path.join(REPO, "platform", "tree_removal.cc")
WORK = os.path.join(REPO, "build", "engine-faults")
SHARED = ["platform/tree_kept_reason.cc", "testing/simulated_tree.cc",
          "platform/tree_removal_scenario.cc",
          "platform/tree_removal_promises.cc",
          "platform/tree_removal_test.cc",
          "platform/tree_removal_simulation_test.cc",
          "testing/test_main.cc"]
FLAGS = ["-std=c++17", "-O1", "-I", REPO, "-DGTEST_HAS_PTHREAD=1"]

# (name, what the fault does, text in the engine, its replacement); a
# variant that makes several replacements gives a list of (text,
# replacement) pairs in place of the last two.
VARIANTS = [
    ("no-held-program-check",
     "the held identity is never compared with the program's",
     "      (is_program(*r, entry.held_as) ||\n",
     "      (false ||\n"),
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
     "  if (gone) {\n    *r->kept = TreeKept();",
     "  if (true) {\n    *r->kept = TreeKept();"),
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
    ("restores-the-listed-attribute",
     "a read-only attribute is cleared and put back as the listing showed "
     "it, whatever the held file has",
     [("  if (!is_read_only(entry.held))\n    return true;",
       "  if (!is_read_only(entry.listed))\n    return true;"),
      ("  entry.cleared_from = entry.held;",
       "  entry.cleared_from = entry.listed;")]),
    ("held-name-ignores-case",
     "the Wine name check compares names without regard to case",
     "  if (name == r->above_name + r->separator + r->entries[index].path)",
     "  if (same_ignoring_case(name,\n"
     "                         r->above_name + r->separator +\n"
     "                             r->entries[index].path))"),
    ("held-name-within-the-version",
     "the Wine name check asks only that the held name start with the "
     "version's",
     "  if (name == r->above_name + r->separator + r->entries[index].path)",
     "  if (name.compare(0, r->above_name.size() + 1 + r->entries[0].path.size(),\n"
     "                   r->above_name + r->separator + r->entries[0].path) == 0)"),
    ("not-found-counts-as-gone",
     "an entry whose hold answers \"not found\" is taken as gone and "
     "skipped",
     "    if (!held)\n      return false;",
     "    if (!held && r->kept->error == kErrorNotFound) {\n"
     "      *r->kept = TreeKept();\n"
     "      continue;\n"
     "    }\n"
     "    if (!held)\n      return false;"),
    ("second-listing-misses-a-name-gone",
     "the second listings do not see an entry renamed out of its directory",
     "  return listed.size() == dir.children.size() ||\n"
     "         keep_entry(r, kKeptChanged, index);",
     "  return true;"),
    ("second-listing-ignores-identity",
     "the second listings do not see an entry swapped for another",
     "(!is_known(was.identity) || now.identity == was.identity)",
     "true"),
    ("no-final-look",
     "the install directory is not looked at once the marks are closed: "
     "Wine, deleting by name, may have missed",
     "bool is_gone(Removal* r) {\n",
     "bool is_gone(Removal* r) {\n  return true;\n"),
    ("partly-removed-whatever-the-listing",
     "a version that stays is said partly removed, whatever its listing "
     "shows",
     "    went = went || lost;",
     "    went = true;"),
    ("attribute-not-put-back-when-a-directory-stays",
     "a read-only directory that stays does not get its attribute back",
     "    restore_read_only(r, h.entry, &ignored);\n    *lost",
     "    *lost"),
    ("budget-checked-only-when-listing",
     "the budget is checked when listing, not at each hold (a read-only file "
     "takes two handles)",
     "  if (budget_left(*r) == 0)\n    return keep_entry(r, kKeptTooLarge, 0);\n",
     ""),
    ("listing-room-counts-held-only",
     "the room to list counts the entries held, not those listed and not yet "
     "held",
     "const size_t needed = r.entries.size() + 1;",
     "const size_t needed = r.held.size() + 1;"),
    ("a-root-that-went-reported-kept",
     "a directory that stayed below is reported though the root went (it "
     "was moved out)",
     "  if (gone) {\n    *r->kept = TreeKept();\n    return true;\n  }",
     "  if (gone && r->kept->because == kKeptNotKept)\n    return true;"),
    ("lost-entries-by-name",
     "a directory that stays is said to have lost nothing while every name "
     "it held shows, though another process made a file at the name of one "
     "that went",
     "        !same_listed(child, *now))\n      return true;",
     "        false)\n      return true;"),
    ("final-look-refused-trusted-under-wine",
     "a final look that cannot be read leaves the marks' word even where "
     "the system deletes by name and the marks may all have missed",
     "    return !r->system.held_name ||\n"
     "           keep_entry(r, kKeptPartlyRemoved, 0, error);",
     "    return true;"),
    ("final-look-by-name",
     "the final look takes whatever stands at the version's name for the "
     "version, though it went and another process made a file there",
     "    if (entry.name == root.name && same_listed(was, entry))",
     "    if (entry.name == root.name && (was.name == entry.name))"),
]

# Helpers some variants call, put in before the engine's hold.
HELPERS = {
    "held-name-ignores-case": """
bool same_ignoring_case(const SystemPath& a, const SystemPath& b) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [&](char x, char y) { return lower(x) == lower(y); });
}
""",
}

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
HELPERS["opens-by-path"] = REOPEN


def run(command, **kwargs):
    return subprocess.run(command, cwd=REPO, capture_output=True, text=True,
                          **kwargs)


def compile_object(source, target):
    done = run(["g++"] + FLAGS + ["-c", source, "-o", target])
    if done.returncode != 0:
        sys.exit("engine-faults: %s does not compile:\n%s" %
                 (source, done.stderr))


def failure_message(output):
    """The first failure's message, in a line or two."""
    message = []
    lines = output.splitlines()
    for i, line in enumerate(lines):
        if "Failure" in line:
            message = [l.strip() for l in lines[i + 1:i + 8]
                       if "Which is:" in l or l.strip().startswith('"')]
            break
    text = message[0] if message else "(no message)"
    return text[:400]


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
    for name, what, *change in VARIANTS:
        if wanted and name not in wanted:
            continue
        pairs = change[0] if len(change) == 1 else [tuple(change)]
        if any(engine.count(old) != 1 for old, _ in pairs):
            print("%-30s STALE: its text is not in the engine once" % name)
            missed += 1
            continue
        source = engine
        for old, new in pairs:
            source = source.replace(old, new)
        if name in HELPERS:
            source = source.replace("// Opens the entry |index| through",
                                    HELPERS[name] + "\n// Opens the entry "
                                    "|index| through", 1)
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
                      "--gtest_fail_fast"], timeout=900,
                     env=dict(os.environ, KIVO_TEST_SEEDS="20000"))
        if not caught(name, 30, what, tested, failure_message(tested.stdout)):
            missed += 1
    sys.exit(1 if missed else 0)


if __name__ == "__main__":
    main()
