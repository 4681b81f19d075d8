// SPDX-License-Identifier: Apache-2.0
// The removal engine against the simulated file system, under every fault
// of the scenario's rows at every call of a clean run (a kill, a refusal,
// an entry swapped for a link, a hard link or another file, a directory
// above the version swapped, an entry moved out or created), as Windows
// and as Wine behave: exhaustively for small trees, by seeded random search
// for larger ones, and the mixes the search found as rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/tree_removal_scenario.h"
#include "testing/test_seed.h"

using namespace removal_scenario;

namespace {

// Counts of the faults that really happened in a search, by kind.
struct Checked {
  long trees = 0;
  long fired[kSimFaultKinds] = {};
};

// What can be swapped: the version, one of its entries, the install

std::string failed(const RunResult& r, const Scenario& s) {
  return r.broken.empty() ? std::string() : r.broken + "\n  " + describe(s);
}

// Runs |s|, built as |prepared|, with the one fault |f| and counts it in
// |checked| when it happened.  A fault that cannot happen leaves the run
// as clean as the clean run, already checked: it stops there.
std::string check(const Scenario& s, const Prepared& prepared,
                  const SimFault& f, Checked* checked) {
  Scenario faulty = s;
  faulty.faults.rows = {f};
  faulty.faults.stop_when_missed = true;
  const RunResult r = run(faulty, prepared);
  checked->fired[f.kind] += r.fired ? 1 : 0;
  return failed(r, faulty);
}

// Which rows of faults can happen after which call of a clean run: those
// alone are run, as a row that cannot happen leaves the clean run.
struct Due {
  const std::vector<SimFault>* rows;
  std::vector<std::pair<int, size_t>> at;  // the call, the row
};

void note_due(const SimTree& tree, void* context) {
  Due* due = static_cast<Due*>(context);
  for (size_t row = 0; row < due->rows->size(); ++row)
    if (sim_fault_can_happen(tree, (*due->rows)[row]))
      due->at.emplace_back(tree.calls, row);
}

// Every row of the scenario's faults at every call of a clean run, for one
// tree.  Every tree of up to two entries meets every move; the trees of
// three, which repeat the common kinds, are spared them.
std::string check_every_interleaving(const Scenario& s, Checked* checked) {
  ++checked->trees;
  const Prepared prepared = prepare(s);
  std::vector<SimFault> rows = fault_rows(s);
  if (s.entries.size() > 2)
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [](const SimFault& f) {
                                return f.kind == kFaultMove;
                              }),
               rows.end());
  Due due{&rows, {}};
  Prepared probed = prepared;
  probed.tree.after_call = note_due;
  probed.tree.after_call_context = &due;
  const RunResult clean = run(s, probed);
  if (!clean.broken.empty())
    return failed(clean, s);
  Scenario unwanted = s;
  unwanted.last_check_says_no = true;
  const RunResult wanted = run(unwanted, prepared);
  if (!wanted.broken.empty())
    return failed(wanted, unwanted);
  std::string broken;
  for (size_t i = 0; i < due.at.size() && broken.empty(); ++i) {
    SimFault f = rows[due.at[i].second];
    f.call = due.at[i].first;
    broken += check(s, prepared, f, checked);
  }
  return broken;
}

void print_checked(const char* what, const Checked& c,
                   std::chrono::steady_clock::duration took) {
  std::printf(
      "%s: %ld trees; faults that happened: %ld kills, %ld swaps, %ld "
      "moves, %ld refusals, %ld creations; %.1f s\n",
      what, c.trees, c.fired[kFaultKill], c.fired[kFaultSwap],
      c.fired[kFaultMove], c.fired[kFaultRefuse], c.fired[kFaultCreate],
      std::chrono::duration<double>(took).count());
}

// Steps |s| to the next tree of its size, counting like an odometer over
// each entry's kind (from |kinds|) and place (the version or an earlier
// entry).  False after the last.
bool next_tree(Scenario* s, const std::vector<EntryKind>& kinds) {
  for (size_t i = 0; i < s->entries.size(); ++i) {
    Planned& p = s->entries[i];
    if (p.parent + 1 < static_cast<int>(i)) {
      ++p.parent;
      return true;
    }
    p.parent = -1;
    size_t k = 0;
    while (kinds[k] != p.kind)
      ++k;
    if (k + 1 < kinds.size()) {
      p.kind = kinds[k + 1];
      return true;
    }
    p.kind = kinds[0];
  }
  return false;
}

// True when every entry sits in the version or in a directory, and is of
// a kind the system makes.
bool is_valid_tree(const Scenario& s) {
  for (const Planned& p : s.entries)
    if ((p.parent >= 0 && !is_directory_kind(s.entries[p.parent].kind)) ||
        (!s.wine && is_wine_file_link(p.kind)))
      return false;
  return true;
}

// The systems a tree is checked on: Windows marking as older versions do,
// Windows with POSIX semantics, Wine.
enum System { kWindowsLegacy, kWindowsPosix, kWine };

// Checks every valid tree of |count| entries of |kinds| under every fault,
// as Windows (with POSIX semantics too where |base| says so) and Wine
// behave, each as |base| says otherwise.
void check_every_tree(size_t count, const std::vector<EntryKind>& kinds,
                      const Scenario& base, Checked* checked) {
  for (const System system : {kWindowsLegacy, kWindowsPosix, kWine}) {
    if (system == kWindowsPosix && !base.posix)
      continue;
    Scenario s = base;
    s.wine = system == kWine;
    s.posix = system == kWindowsPosix;
    s.entries.assign(count, {kinds[0], -1});
    do {
      if (is_valid_tree(s)) {
        ASSERT_EQ(check_every_interleaving(s, checked), "");
      }
    } while (next_tree(&s, kinds));
  }
}

std::vector<EntryKind> every_kind() {
  std::vector<EntryKind> all;
  all.reserve(kEntryKinds);
  for (int k = 0; k < kEntryKinds; ++k)
    all.push_back(static_cast<EntryKind>(k));
  return all;
}

TEST(TreeRemovalSimulation, EveryTreeOfUpToTwoEntriesUnderEveryFault) {
  const std::vector<EntryKind> all = every_kind();
  Checked checked;
  const auto start = std::chrono::steady_clock::now();
  for (const bool wine : {false, true})
    for (int root = 0; root < kRootKinds; ++root) {
      Scenario s;
      s.wine = wine;
      s.root = static_cast<RootKind>(root);
      ASSERT_EQ(check_every_interleaving(s, &checked), "");
    }
  // The links the Wine name check must see through are one entry's
  // matter: pairs of them would only double the work.
  std::vector<EntryKind> pairs = all;
  pairs.erase(std::remove_if(pairs.begin(), pairs.end(),
                             [](EntryKind k) {
                               return k == kWineCaseLink ||
                                      k == kWineExtendingLink;
                             }),
              pairs.end());
  Scenario both;
  both.posix = true;
  check_every_tree(1, all, both, &checked);
  check_every_tree(2, pairs, both, &checked);
  print_checked("exhaustive, up to two entries", checked,
                std::chrono::steady_clock::now() - start);
}

// Where the listing shows no identity (FAT), every file is asked its own.
// Each fault is tried with the last check saying no too: what the fault
// changed must then be rolled back on the entry it happened to, and only
// there.
TEST(TreeRemovalSimulation, EveryTreeOfOneEntryUnderEveryFaultNoIdentities) {
  const std::vector<EntryKind> all = every_kind();
  Checked checked;
  const auto start = std::chrono::steady_clock::now();
  for (const bool says_no : {false, true}) {
    Scenario base;
    base.listed_identities = false;
    base.last_check_says_no = says_no;
    base.posix = true;
    check_every_tree(1, all, base, &checked);
  }
  print_checked("exhaustive, one entry, no identities listed", checked,
                std::chrono::steady_clock::now() - start);
}

TEST(TreeRemovalSimulation, EveryTreeOfThreeCommonEntriesUnderEveryFault) {
  const std::vector<EntryKind> common = {kPlainFile, kReadOnlyFile, kDirectory,
                                         kFileOpenByOther, kSecondName};
  Checked checked;
  const auto start = std::chrono::steady_clock::now();
  check_every_tree(3, common, Scenario(), &checked);
  print_checked("exhaustive, three entries", checked,
                std::chrono::steady_clock::now() - start);
}


// Mixes of faults the random search found, as rows: each broke a promise
// once, the engine's or the checks' own.
TEST(TreeRemovalSimulation, FaultMixesTheSearchFound) {
  // A read-only file swapped, once held for its attributes, for a further
  // name of a file outside; the last check says no, and the rollback must
  // not give the outside file the listed attribute.
  Scenario swapped;
  swapped.listed_identities = false;
  swapped.last_check_says_no = true;
  swapped.entries.push_back({kReadOnlyLoadedLibrary, -1});
  SimFault swap = sim_fault_after(kFaultSwap, 3, "/p/i/1.0.0.4/e0", kCallHold);
  swap.target = "/out/f";
  swap.swap = kSwapHardLink;
  swapped.faults.rows = {swap};
  // A file made before the version is first listed is listed and removed
  // like any; the version's own mark refused leaves it partly removed, and
  // that file was noticed all along.
  Scenario made;
  made.entries.push_back({kFileLink, -1});
  SimFault refusal = sim_fault_after(kFaultRefuse, 4, "", kCallMark);
  refusal.error = kErrorTooManyOpenFiles;
  made.faults.rows = {
      sim_fault_after(kFaultCreate, 1, "/p/i/1.0.0.4/new", kCallQuery),
      refusal};
  // Under Wine, the install directory swapped for a link once the version
  // is marked: every deletion by name misses, and the final look, which
  // would see the version still there, is refused.  It was said removed.
  Scenario unseen;
  unseen.wine = true;
  unseen.entries.push_back({kOutsideHardLink, -1});
  SimFault above = sim_fault_after(kFaultSwap, 18, kInstall);
  above.target = "/q/i";
  above.swap = kSwapWindowsLink;
  SimFault look = sim_fault_after(kFaultRefuse, 20);
  look.error = kErrorTooManyOpenFiles;
  unseen.faults.rows = {above, look};
  unseen.faults.handle_limit = 4;
  for (const Scenario* s : {&swapped, &made, &unseen}) {
    const RunResult r = run(*s);
    EXPECT_TRUE(r.fired) << describe(*s);
    EXPECT_EQ(r.broken, "") << describe(*s);
  }
}

// A random tree of up to |max_entries| entries.
Scenario random_scenario(std::mt19937* random, size_t max_entries) {
  Scenario s;
  s.wine = (*random)() % 2;
  s.posix = (*random)() % 2;
  s.listed_identities = (*random)() % 4 != 0;
  s.last_check_says_no = (*random)() % 8 == 0;
  std::uniform_int_distribution<int> kind(0, kEntryKinds - 1);
  const size_t count = 1 + (*random)() % max_entries;
  for (size_t i = 0; i < count; ++i) {
    int parent = -1;
    for (size_t j = 0; j < i; ++j)
      if (is_directory_kind(s.entries[j].kind) && (*random)() % 2)
        parent = static_cast<int>(j);
    EntryKind k = static_cast<EntryKind>(kind(*random));
    if (!s.wine && is_wine_file_link(k))
      k = kFileLink;
    s.entries.push_back({k, parent});
  }
  if ((*random)() % 4 == 0)
    s.budget = 1 + (*random)() % (count + 4);
  return s;
}

// How often the random search draws a row of each kind: one run in so
// many, by SimFaultKind.
const unsigned kDrawnOneIn[kSimFaultKinds] = {2, 2, 4, 3, 2};

// One random mix of faults, each at a random call: a row of each kind may
// be drawn, so that a kill, a swap, a move, a creation and a refusal may all
// happen in one run; and a limit on the handles open.
void add_random_faults(std::mt19937* random, int calls, Scenario* s) {
  for (int kind = 0; kind < kSimFaultKinds; ++kind) {
    if ((*random)() % kDrawnOneIn[kind] != 0)
      continue;
    // Only the rows of a kind drawn are made: the search draws twenty
    // thousand trees, and a tree of 24 entries has a hundred rows and more.
    const std::vector<SimFault> of_kind =
        fault_rows_of(*s, static_cast<SimFaultKind>(kind));
    SimFault f = of_kind[(*random)() % of_kind.size()];
    f.call = 1 + static_cast<int>((*random)() % calls);
    s->faults.rows.push_back(f);
  }
  if ((*random)() % 4 == 0)
    s->faults.handle_limit = 1 + (*random)() % (s->entries.size() + 3);
}

TEST(TreeRemovalSimulation, RandomLargerTreesUnderRandomFaults) {
  // Seeds 1 to 20000 unless KIVO_TEST_SEED or KIVO_TEST_SEEDS say otherwise.
  const SeedRange seeds = test_seed_range(1, 20000);
  const unsigned first = seeds.first;
  const unsigned count = seeds.count;
  const auto start = std::chrono::steady_clock::now();
  long fired = 0;
  for (unsigned seed = first; seed < first + count; ++seed) {
    std::mt19937 random(seed);
    Scenario s = random_scenario(&random, 24);
    const Prepared prepared = prepare(s);
    const int calls = calls_made(s, prepared);
    add_random_faults(&random, calls, &s);
    const RunResult r = run(s, prepared);
    fired += r.fired ? 1 : 0;
    ASSERT_EQ(r.broken, "")
        << replay_note(seed) << "\n  " << describe(s);
  }
  std::printf(
      "random search: %u seeds from %u, trees of up to 24 entries, "
      "%ld runs where a fault happened, %.1f s\n",
      count, first, fired,
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count());
}

}  // namespace
