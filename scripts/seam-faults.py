#!/usr/bin/python3
# Usage: scripts/seam-faults.py [NAME...] — builds the Windows seam's model tests (the i686 MinGW compiler, the Windows preset's GoogleTest) against faulty copies of platform/tree_system-win32.cc, one fault each, in build/seam-faults/, runs each under Wine and prints the first test that fails; exits 1 when a fault passes every test.
# SPDX-License-Identifier: Apache-2.0
"""Faulty variants of the removal engine's Windows seam, each of which the
model of the NT calls must catch.

Wine shows none of what these faults change (the sharing of a hold, a link
opened as itself, reparse tags, which attributes are set, POSIX deletion,
file indexes of all ones), so the seam is run over the model in
platform/tree_system-win32_model_test.cc.  Every variant is the seam's
source with one replacement, made in a scratch copy; the rest is compiled
once.  A replacement that no longer matches the seam's source is reported
as such, so that the list follows the seam's changes.  Needs the Windows
preset built (for its GoogleTest) and Wine.
"""

import os
import subprocess
import sys

from kivotools.faults import caught

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SEAM = os.path.join(REPO, "platform", "tree_system-win32.cc")
WORK = os.path.join(REPO, "build", "seam-faults")
GTEST = os.path.join(REPO, "build", "windows", "lib", "libgtest.a")
SHARED = ["platform/tree_removal.cc", "platform/tree_kept_reason.cc",
          "testing/simulated_nt-win32.cc",
          "platform/tree_system-win32_model_test.cc", "testing/test_main.cc"]
COMPILER = "i686-w64-mingw32-g++-posix"
FLAGS = ["-std=c++17", "-O1", "-I", REPO, "-isystem",
         "/usr/src/googletest/googletest/include", "-DUNICODE", "-D_UNICODE",
         "-DWIN32_LEAN_AND_MEAN"]

# (name, what the fault does, text in the seam, its replacement)
VARIANTS = [
    ("links-followed",
     "entries are opened without FILE_OPEN_REPARSE_POINT",
     "kFileOpenForBackupIntent | kFileOpenReparsePoint,",
     "kFileOpenForBackupIntent,"),
    ("file-hold-shares-read",
     "a held file can be read by others",
     "return {base | FILE_WRITE_DATA, FILE_SHARE_DELETE | FILE_SHARE_WRITE};",
     "return {base | FILE_WRITE_DATA,\n"
     "              FILE_SHARE_READ | FILE_SHARE_DELETE | FILE_SHARE_WRITE};"),
    ("directories-held-shared",
     "a held directory is shared every way",
     "case kHoldDirectory: return {base | FILE_LIST_DIRECTORY, 0};",
     "case kHoldDirectory:\n      return {base | FILE_LIST_DIRECTORY,\n"
     "              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE};"),
    ("budget-inverted",
     "the handle budget is Windows', not Wine's",
     "wine ? kWineHeldBudget : 0};",
     "wine ? 0 : kWineHeldBudget};"),
    ("attributes-not-masked",
     "attributes that cannot be set are given back to the system",
     "  attributes &= settable;\n",
     "  (void)settable;\n"),
    ("listing-tag-ignored",
     "the listing's reparse tag is not read: every reparse point a link",
     "? info->EaSize",
     "? 0"),
    ("query-tag-ignored",
     "the query's reparse tag is not read: every reparse point a link",
     "  *attributes = link_attributes(tag.attributes, tag.reparse_tag);",
     "  *attributes = tag.attributes;"),
    ("no-posix-semantics",
     "marks are set with the POSIX class but without POSIX semantics",
     "? kDispositionDelete | kDispositionPosixSemantics",
     "? kDispositionDelete"),
    ("no-fallback",
     "a refusal of the POSIX class is taken as the mark's answer",
     "    if (!is_posix_refusal(status)) {",
     "    if (true) {"),
    ("refusal-not-remembered",
     "every mark asks the POSIX class again after the system refused it",
     "    state->posix_refused = true;\n",
     ""),
    ("unmark-marks",
     "a mark is taken back with the POSIX class's delete flag set",
     "kDispositionPosixSemantics : 0;",
     "kDispositionPosixSemantics : kDispositionDelete;"),
    ("all-ones-an-identity",
     "a 64-bit index of all ones is taken as an identity",
     "  return index == kNoFileIndex ? EntryIdentity{0, 0} : "
     "EntryIdentity{0, index};",
     "  return EntryIdentity{0, index};"),
    ("no-128-bit-identity",
     "where the index is all ones, the 128-bit identity is not asked",
     "kFileIdInformation, &id, sizeof id) != 0)",
     "kFileIdInformation, &id, sizeof id) != 0 || true)"),
    ("empty-listing-an-error",
     "an empty directory's first listing of \"no such file\" is an error",
     "(restart && status == kStatusNoSuchFile)",
     "false"),
]


def run(command, **kwargs):
    return subprocess.run(command, cwd=REPO, capture_output=True, text=True,
                          **kwargs)


def compile_object(source, target):
    done = run([COMPILER] + FLAGS + ["-c", source, "-o", target])
    if done.returncode != 0:
        sys.exit("seam-faults: %s does not compile:\n%s" % (source,
                                                            done.stderr))


def failure_message(output):
    """The first failure's message, in a line."""
    lines = output.splitlines()
    message = next((l.strip() for i, l in enumerate(lines)
                    if i > 0 and "Failure" in lines[i - 1]), "(no message)")
    return message[:300]


def main():
    wanted = set(sys.argv[1:])
    if not os.path.exists(GTEST):
        sys.exit("seam-faults: build the windows preset first (%s)" % GTEST)
    os.makedirs(WORK, exist_ok=True)
    objects = []
    for source in SHARED:
        target = os.path.join(WORK, os.path.basename(source) + ".o")
        compile_object(source, target)
        objects.append(target)
    with open(SEAM) as f:
        seam = f.read()
    missed = 0
    for name, what, old, new in VARIANTS:
        if wanted and name not in wanted:
            continue
        if seam.count(old) != 1:
            print("%-24s STALE: its text is not in the seam once" % name)
            missed += 1
            continue
        variant = os.path.join(WORK, name + ".cc")
        with open(variant, "w") as f:
            f.write(seam.replace(old, new))
        seam_object = os.path.join(WORK, name + ".o")
        compile_object(variant, seam_object)
        binary = os.path.join(WORK, name + ".exe")
        linked = run([COMPILER, seam_object] + objects +
                     [GTEST, "-static", "-fstack-protector-strong", "-o",
                      binary])
        if linked.returncode != 0:
            sys.exit("seam-faults: %s does not link:\n%s" %
                     (name, linked.stderr[-2000:]))
        tested = run([os.path.join(REPO, "scripts", "wine.sh"), binary,
                      "--gtest_filter=TreeSystemWin32Model*"], timeout=600)
        if not caught(name, 24, what, tested, failure_message(tested.stdout)):
            missed += 1
    sys.exit(1 if missed else 0)


if __name__ == "__main__":
    main()
