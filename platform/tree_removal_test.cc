// SPDX-License-Identifier: Apache-2.0
// The removal engine's behaviours one at a time, on a scenario or a tree
// of the simulated file system made for it: what a removal costs, the
// budget of handles, the reasons the log gives, and what counts as a lack
// of rights.
#include "platform/tree_removal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/tree_removal_scenario.h"

using namespace removal_scenario;

namespace {

// The calls a clean removal of |s| makes.
int calls_of(const Scenario& s) {
  SimTree tree;
  build(s, &tree);
  TreeGuard guard;
  guard.has_program = sim_identity(&tree, kProgram, &guard.program);
  TreeKept kept;
  EXPECT_TRUE(remove_tree_held(sim_tree_system(&tree),
                               sim_system_path(kInstall),
                               sim_system_path("1.0.0.4"), '/', guard, &kept))
      << tree_kept_reason(kept);
  return tree.calls;
}

TEST(TreeRemoval, APlainFileCostsThreeCallsAndAFourthUnderWine) {
  // Open, mark and close; under Wine the name of what was opened too.
  for (const bool wine : {false, true}) {
    SCOPED_TRACE(wine ? "wine" : "windows");
    Scenario ten;
    ten.wine = wine;
    ten.entries.assign(10, {kPlainFile, -1});
    Scenario twenty = ten;
    twenty.entries.assign(20, {kPlainFile, -1});
    EXPECT_EQ(calls_of(twenty) - calls_of(ten), wine ? 40 : 30);
  }
}

// The handles a removal of |s| holds at once: the install directory, the
// version, its first file and each entry one, a read-only file two.
size_t handles_needed(const Scenario& s) {
  size_t handles = 3;
  for (const Planned& p : s.entries)
    handles += kKinds[p.kind].read_only && !is_directory_kind(p.kind) ? 2 : 1;
  return handles;
}

// |directories| directories, each in the one before it when |deep| or all
// in the version when not, each holding |files| files, every other one
// read-only.
Scenario tree_of_directories(size_t directories, size_t files, bool deep) {
  Scenario s;
  s.wine = true;
  int parent = -1;
  for (size_t d = 0; d < directories; ++d) {
    s.entries.push_back({kDirectory, deep ? parent : -1});
    const int dir = static_cast<int>(s.entries.size()) - 1;
    for (size_t f = 0; f < files; ++f)
      s.entries.push_back({f % 2 ? kReadOnlyFile : kPlainFile, dir});
    parent = dir;
  }
  return s;
}

TEST(TreeRemoval, ABudgetBoundsTheHandlesHeldAndTheEntriesListed) {
  Scenario flat;
  flat.wine = true;
  flat.entries.assign(39, {kPlainFile, -1});
  const struct {
    const char* name;
    Scenario tree;
  } shapes[] = {
      {"flat", flat},
      {"deep", tree_of_directories(8, 3, true)},
      {"wide", tree_of_directories(6, 5, false)},
  };
  const long install_listing = 2;  // 1.0.0.4 and 1.0.0.5
  for (const auto& shape : shapes) {
    const size_t needed = handles_needed(shape.tree);
    for (const size_t budget : {size_t{0}, needed, needed - 1, size_t{10}}) {
      SCOPED_TRACE(std::string(shape.name) + ", budget " +
                   std::to_string(budget) + " of " + std::to_string(needed));
      Scenario s = shape.tree;
      s.budget = budget;
      SimTree tree;
      build(s, &tree);
      TreeKept kept;
      const bool removed =
          remove_tree_held(sim_tree_system(&tree), sim_system_path(kInstall),
                           sim_system_path("1.0.0.4"), '/', TreeGuard(), &kept);
      EXPECT_EQ(removed, budget == 0 || budget == needed)
          << tree_kept_reason(kept) << " at " << sim_text(kept.entry);
      if (budget == 0)
        continue;
      EXPECT_LE(tree.most_held, budget);
      if (removed)
        continue;
      EXPECT_EQ(kept.because, kKeptTooLarge);
      // The listings stopped at most one past what the budget holds.
      EXPECT_LE(tree.listed, install_listing + static_cast<long>(budget) - 1);
    }
  }
}

TEST(TreeRemoval, ReasonsTheLogGives) {
  struct {
    const char* name;
    bool wine;
    EntryKind kind;
    TreeKeptBecause because;
  } const cases[] = {
      {"wine file link", true, kWineFileLink, kKeptLinkFollowed},
      {"wine dir link, listed as a link", false, kWineDirectoryLink,
       kKeptLinkFollowed},
      {"wine program link", true, kWineProgramLink, kKeptProgram},
      {"wine link to a name differing in case", true, kWineCaseLink,
       kKeptLinkFollowed},
      {"wine link into 1.0.0.45", true, kWineExtendingLink, kKeptLinkFollowed},
      {"program hard link", false, kProgramHardLink, kKeptProgram},
      {"file open", false, kFileOpenByOther, kKeptInUse},
      {"mapped", false, kMappedFile, kKeptInUse},
      {"scanned", false, kScannedFile, kKeptPartlyRemoved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    s.wine = c.wine;
    s.entries = {{kPlainFile, -1}, {c.kind, -1}};
    bool removed = true;
    long listed = 0;
    const TreeKept kept = kept_after(s, &removed, &listed);
    EXPECT_FALSE(removed);
    EXPECT_EQ(kept.because, c.because) << tree_kept_reason(kept);
  }
}


TEST(TreeRemoval, AScannersHandleKeepsANameOnlyWithoutPosixDeletion) {
  // A scanner opens a file for its attributes and keeps it open: a name
  // marked as older Windows and Wine mark stays until it closes, and the
  // directory above cannot go; one marked with POSIX semantics goes with
  // our handle.
  struct {
    const char* name;
    bool wine;
    bool posix;
    bool removed;
  } const cases[] = {
      {"windows, legacy", false, false, false},
      {"windows, posix", false, true, true},
      {"wine, which has no posix deletion", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    s.wine = c.wine;
    s.posix = c.posix;
    s.entries = {{kDirectory, -1}, {kScannedFile, 0}};
    bool removed = !c.removed;
    long listed = 0;
    const TreeKept kept = kept_after(s, &removed, &listed);
    EXPECT_EQ(removed, c.removed) << tree_kept_reason(kept);
    if (!c.removed) {
      EXPECT_EQ(kept.because, kKeptPartlyRemoved) << tree_kept_reason(kept);
    }
  }
}

TEST(TreeRemoval, AFileWithNoIdentityIsNotToldFromTheProgram) {
  // A file system that gives no identity at all, and a program on another
  // that does: nothing can prove a file of the version is not the program.
  for (const bool guarded : {false, true}) {
    SCOPED_TRACE(guarded ? "program known" : "no program");
    Scenario s;
    s.listed_identities = false;
    s.entries.assign(1, {kPlainFile, -1});
    SimTree tree;
    build(s, &tree);
    tree.held_identities = false;
    TreeGuard guard;
    guard.has_program = guarded;
    guard.program = {7, 7};
    TreeKept kept;
    const bool removed =
        remove_tree_held(sim_tree_system(&tree), sim_system_path(kInstall),
                         sim_system_path("1.0.0.4"), '/', guard, &kept);
    EXPECT_EQ(removed, !guarded) << tree_kept_reason(kept);
    if (guarded) {
      EXPECT_EQ(kept.because, kKeptProgram);
    }
  }
}
// Another process makes a file at the name of an entry once ours went:
// the name is no proof that the entry stayed, the listed identity is.
TEST(TreeRemoval, AFileMadeAtTheNameOfAnEntryThatWentIsNotTakenForIt) {
  struct {
    const char* name;
    const char* made;  // after the first close, which deletes "first"
    int after_close;
    bool removed;
    TreeKeptBecause because;
  } const cases[] = {
      {"at the name of the version's file", "/p/i/1.0.0.4/first", 1, false,
       kKeptPartlyRemoved},
      {"at the version's own name", "/p/i/1.0.0.4", 2, true, kKeptNotKept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    s.faults.rows = {
        sim_fault_after(kFaultCreate, c.after_close, c.made, kCallClose)};
    bool removed = !c.removed;
    long listed = 0;
    const TreeKept kept = kept_after(s, &removed, &listed);
    EXPECT_EQ(removed, c.removed) << tree_kept_reason(kept);
    EXPECT_EQ(kept.because, c.because) << tree_kept_reason(kept);
  }
}

}  // namespace

// A run with more rights is asked for only where rights were what was
// missing: a file that another process maps also refuses its mark with
// access denied, and no rights would let it go.
TEST(TreeRemoval, LackOfRightsIsAnOpenOrListingDeniedNeverAnEntryInUse) {
  struct {
    const char* name;
    EntryKind kind;
    int refuse_call;  // 0: none
    int refuse_error;
    bool lacks_rights;
  } const cases[] = {
      {"install directory denied", kPlainFile, 1, kErrorAccessDenied, true},
      {"version denied", kPlainFile, 3, kErrorAccessDenied, true},
      {"version shared away", kPlainFile, 3, kErrorSharingViolation, false},
      {"mapped file, mark denied", kMappedFile, 0, 0, false},
      {"running program", kRunningProgram, 0, 0, false},
      {"file open", kFileOpenByOther, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    s.entries.push_back({kPlainFile, -1});
    s.entries.push_back({c.kind, -1});
    if (c.refuse_call != 0) {
      SimFault refusal = sim_fault_after(kFaultRefuse, c.refuse_call);
      refusal.error = c.refuse_error;
      s.faults.rows.push_back(refusal);
    }
    bool removed = true;
    long listed = 0;
    const TreeKept kept = kept_after(s, &removed, &listed);
    EXPECT_FALSE(removed);
    EXPECT_EQ(tree_kept_for_lack_of_rights(kept), c.lacks_rights)
        << tree_kept_reason(kept);
  }
}
