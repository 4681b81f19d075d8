// SPDX-License-Identifier: Apache-2.0
// The removal engine against a simulated file system: a kill after every
// call, a link swapped in between any two calls, an open refused at any
// point, checked exhaustively for small trees and by seeded random search
// for larger ones.
#include "platform/tree_removal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/simulated_tree.h"

namespace {

const char kInstall[] = "/i";
const char kVersion[] = "/i/1.0.0.4";
const char kProgram[] = "/i/1.0.0.5/app";

// What one entry of a stale version is.
enum EntryKind {
  kPlainFile,
  kReadOnlyFile,
  kDirectory,
  kFileOpenByOther,
  kRunningProgram,
  kReadOnlyLoadedLibrary,
  kDirectoryInUse,      // another process's current directory
  kDirectoryLink,       // a Windows link or junction to an outside directory
  kFileLink,            // a Windows link to an outside file
  kWineDirectoryLink,   // a Unix link to an empty outside directory, Wine
  kWineProgramLink,     // a Unix link to the configured program, Wine
  kOutsideHardLink,     // a second name of an outside file
  kSecondName,          // a second name of a file of the version
  kProgramHardLink,     // a second name of the configured program
  kMappedFile,          // mapped as data by another process
  kEntryKinds,
};

// How each kind is made.  An entry is a new node of |node|, unless it is a
// link to |target| or, with |target| and kSimFile, a further name of the
// file at |target|.  |in_use| marks the kinds that make a version one whose
// loss would hurt.  A file mapped as data is in use too, but opens for
// writing like a free one: only the mark tells, and a kill while the marks
// are set can take the files marked before it.  That window stays (the
// README says so), so it is left out there.
struct KindPlan {
  const char* name;
  SimKind node;
  bool read_only;
  SimUse use;
  const char* target;
  SimLinkMode link_mode;
  bool in_use;
};

const KindPlan kKinds[] = {
    {"file", kSimFile, false, kSimUnused, nullptr, kSimWindowsLink, false},
    {"read-only file", kSimFile, true, kSimUnused, nullptr, kSimWindowsLink,
     false},
    {"dir", kSimDirectory, false, kSimUnused, nullptr, kSimWindowsLink, false},
    {"file open", kSimFile, false, kSimOpenByOther, nullptr, kSimWindowsLink,
     true},
    {"running program", kSimFile, false, kSimRunning, nullptr,
     kSimWindowsLink, true},
    {"read-only library loaded", kSimFile, true, kSimRunning, nullptr,
     kSimWindowsLink, true},
    {"dir in use", kSimDirectory, false, kSimOpenByOther, nullptr,
     kSimWindowsLink, true},
    {"dir link", kSimLink, false, kSimUnused, "/out/d", kSimWindowsLink, false},
    {"file link", kSimLink, false, kSimUnused, "/out/f", kSimWindowsLink,
     false},
    {"wine dir link", kSimLink, false, kSimUnused, "/out/empty",
     kSimWineDirLink, false},
    {"wine program link", kSimLink, false, kSimUnused, "/i/1.0.0.5/app",
     kSimWineFileLink, true},
    {"outside hard link", kSimFile, false, kSimUnused, "/out/f",
     kSimWindowsLink, false},
    {"second name", kSimFile, false, kSimUnused, "/i/1.0.0.4/first",
     kSimWindowsLink, false},
    {"program hard link", kSimFile, false, kSimUnused, "/i/1.0.0.5/app",
     kSimWindowsLink, true},
    {"mapped file", kSimFile, false, kSimMapped, nullptr, kSimWindowsLink,
     false},
};
static_assert(sizeof kKinds / sizeof kKinds[0] == kEntryKinds,
              "one plan for every kind");

// What the version's own directory is.
enum RootKind { kRealRoot, kRootDirectoryLink, kRootWineLink, kRootKinds };

struct Planned {
  EntryKind kind;
  int parent;  // index of the directory entry it is in, -1 for the root
};

struct Scenario {
  RootKind root = kRealRoot;
  std::vector<Planned> entries;
  SimFaults faults;
};

std::string describe(const Scenario& s) {
  std::ostringstream text;
  text << "root " << s.root << ";";
  for (size_t i = 0; i < s.entries.size(); ++i)
    text << " [" << i << "] " << kKinds[s.entries[i].kind].name << " in "
         << s.entries[i].parent << ";";
  const SimFaults& f = s.faults;
  text << " kill after " << f.kill_after << ", swap after " << f.swap_after
       << " " << f.swap_path << ", refuse call " << f.refuse_call << " with "
       << f.refuse_with << ", handle limit " << f.handle_limit;
  return text.str();
}

bool is_directory_kind(EntryKind kind) {
  return kKinds[kind].node == kSimDirectory;
}

std::string entry_path(const Scenario& s, size_t index) {
  const Planned& p = s.entries[index];
  const std::string dir =
      p.parent < 0 ? std::string(kVersion) : entry_path(s, p.parent);
  return dir + "/e" + std::to_string(index);
}

void add_entry(const Scenario& s, size_t index) {
  const KindPlan& plan = kKinds[s.entries[index].kind];
  const std::string path = entry_path(s, index);
  if (plan.node == kSimLink) {
    sim_add_link(path, plan.target, plan.link_mode);
  } else if (plan.target) {
    sim_add_name(path, plan.target);
  } else {
    sim_add(path, plan.node);
    sim_node(path)->read_only = plan.read_only;
    sim_node(path)->use = plan.use;
  }
}

void build(const Scenario& s, SimTree* tree) {
  sim_reset(tree);
  sim_add("/out", kSimDirectory);
  sim_add("/out/d", kSimDirectory);
  sim_add("/out/d/keep", kSimFile);
  sim_add("/out/f", kSimFile);
  sim_add("/out/empty", kSimDirectory);
  sim_add(kInstall, kSimDirectory);
  sim_add("/i/1.0.0.5", kSimDirectory);
  sim_add(kProgram, kSimFile);
  if (s.root == kRootDirectoryLink)
    sim_add_link(kVersion, "/out/d", kSimWindowsLink);
  if (s.root == kRootWineLink)
    sim_add_link(kVersion, "/out/empty", kSimWineDirLink);
  if (s.root != kRealRoot)
    return;
  sim_add(kVersion, kSimDirectory);
  sim_add("/i/1.0.0.4/first", kSimFile);
  for (size_t i = 0; i < s.entries.size(); ++i)
    add_entry(s, i);
}

bool in_version(const std::string& path) {
  const std::string version = kVersion;
  return path == version || path.compare(0, version.size() + 1,
                                         version + "/") == 0;
}

bool version_in_use(const Scenario& s) {
  for (const Planned& p : s.entries)
    if (kKinds[p.kind].in_use)
      return true;
  return false;
}

// Where the entry at |path| was before a swap moved it aside; empty when
// no swap moved it.
std::string moved_from(const SimTree& tree, const std::string& path) {
  for (const auto& moved : tree.moved_from)
    if (path.compare(0, moved.first.size(), moved.first) == 0 &&
        (path.size() == moved.first.size() || path[moved.first.size()] == '/'))
      return moved.second + path.substr(moved.first.size());
  return std::string();
}

// The same entry; after a kill a read-only file may have lost its
// attribute for now, never its bytes.
bool same_file(const SimEntryState& was, const SimEntryState& is,
               bool killed) {
  return was == is || (killed && was.kind == is.kind &&
                       was.content == is.content && was.target == is.target);
}

// The promises, checked after one run.  Empty when all hold.
std::string broken_promise(const Scenario& s, const SimTree& tree,
                           const SimSnapshot& before, const SimSnapshot& after,
                           bool removed) {
  for (const auto& entry : before)
    if (!in_version(entry.first) &&
        (after.count(entry.first) == 0 ||
         !(after.at(entry.first) == entry.second)))
      return "changed outside the version: " + entry.first;
  // What a swap moved aside may be gone (a file of the version, held
  // before it moved, goes where it is now), but never changed.
  for (const auto& entry : after) {
    const std::string was = moved_from(tree, entry.first);
    if (!was.empty() &&
        !(before.count(was) && same_file(before.at(was), entry.second,
                                         tree.killed)))
      return "changed what a swap moved aside: " + entry.first;
  }
  if (sim_open_handles() != 0 && !tree.killed)
    return "handles left open";
  if (!tree.killed && removed != (after.count(kVersion) == 0))
    return removed ? "said removed, but it stays" : "said kept, but it is gone";
  if (tree.swapped)
    return std::string();
  for (const auto& entry : before) {
    if (!in_version(entry.first))
      continue;
    const bool present = after.count(entry.first) != 0;
    const bool same = present && after.at(entry.first) == entry.second;
    if (tree.killed && version_in_use(s) &&
        !(present && same_file(entry.second, after.at(entry.first), true)))
      return "a kill took part of a version in use: " + entry.first;
    if (tree.killed && !version_in_use(s))
      continue;
    if (!tree.killed && !removed && !same)
      return "kept, but not whole: " + entry.first;
  }
  return std::string();
}

struct RunResult {
  std::string broken;  // empty when every promise held
  int calls;
};

RunResult run(const Scenario& s) {
  SimTree tree;
  build(s, &tree);
  tree.faults = s.faults;
  const SimSnapshot before = sim_snapshot();
  TreeGuard guard;
  guard.has_program = sim_identity(kProgram, &guard.program);
  TreeKept kept;
  bool removed = false;
  try {
    removed = remove_tree_held(sim_tree_system(), kVersion, '/', guard, &kept);
  } catch (const SimKilled&) {
  }
  return {broken_promise(s, tree, before, sim_snapshot(), removed),
          tree.calls};
}

// Counts of what a search checked.
struct Checked {
  long trees = 0;
  long kills = 0;
  long swaps = 0;
  long refusals = 0;
};

// What a link can be swapped in for: the version itself or one of its
// entries, with an outside target of the same kind.
struct Victim {
  std::string path;
  std::string target;
};

std::vector<Victim> victims(const Scenario& s) {
  std::vector<Victim> all = {{kVersion, "/out/d"}};
  if (s.root == kRealRoot)
    for (size_t i = 0; i < s.entries.size(); ++i)
      all.push_back({entry_path(s, i), is_directory_kind(s.entries[i].kind)
                                           ? "/out/d"
                                           : "/out/f"});
  return all;
}

std::string failed(const RunResult& r, const Scenario& s) {
  return r.broken.empty() ? std::string() : r.broken + "\n  " + describe(s);
}

// Every fault of one kind at every call of a clean run, for one tree.
std::string check_every_interleaving(const Scenario& s, Checked* checked) {
  ++checked->trees;
  const RunResult clean = run(s);
  if (!clean.broken.empty())
    return failed(clean, s);
  std::string broken;
  for (int call = 1; call <= clean.calls && broken.empty(); ++call) {
    Scenario faulty = s;
    faulty.faults.kill_after = call;
    ++checked->kills;
    broken = failed(run(faulty), faulty);
    for (const HoldOpen refusal : {kHoldInUse, kHoldRefused, kHoldExhausted}) {
      faulty = s;
      faulty.faults.refuse_call = call;
      faulty.faults.refuse_with = refusal;
      ++checked->refusals;
      broken += failed(run(faulty), faulty);
    }
    for (const Victim& victim : victims(s)) {
      faulty = s;
      faulty.faults.swap_after = call;
      faulty.faults.swap_path = victim.path;
      faulty.faults.swap_target = victim.target;
      ++checked->swaps;
      broken += failed(run(faulty), faulty);
    }
  }
  return broken;
}

void print_checked(const char* what, const Checked& c,
                   std::chrono::steady_clock::duration took) {
  std::printf(
      "%s: %ld trees, %ld kill points, %ld link swaps, %ld refusals, %.1f s\n",
      what, c.trees, c.kills, c.swaps, c.refusals,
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

// True when every entry sits in the version or in a directory.
bool is_valid_tree(const Scenario& s) {
  for (const Planned& p : s.entries)
    if (p.parent >= 0 && !is_directory_kind(s.entries[p.parent].kind))
      return false;
  return true;
}

// Checks every valid tree of |count| entries of |kinds| under every fault.
void check_every_tree(size_t count, const std::vector<EntryKind>& kinds,
                      Checked* checked) {
  Scenario s;
  s.entries.assign(count, {kinds[0], -1});
  do {
    if (is_valid_tree(s)) {
      ASSERT_EQ(check_every_interleaving(s, checked), "");
    }
  } while (next_tree(&s, kinds));
}

TEST(TreeRemovalSimulation, EveryTreeOfUpToTwoEntriesUnderEveryFault) {
  std::vector<EntryKind> all;
  all.reserve(kEntryKinds);
  for (int k = 0; k < kEntryKinds; ++k)
    all.push_back(static_cast<EntryKind>(k));
  Checked checked;
  const auto start = std::chrono::steady_clock::now();
  for (int root = 0; root < kRootKinds; ++root) {
    Scenario s;
    s.root = static_cast<RootKind>(root);
    ASSERT_EQ(check_every_interleaving(s, &checked), "");
  }
  for (size_t count = 1; count <= 2; ++count)
    check_every_tree(count, all, &checked);
  print_checked("exhaustive, up to two entries", checked,
                std::chrono::steady_clock::now() - start);
}

TEST(TreeRemovalSimulation, EveryTreeOfThreeCommonEntriesUnderEveryFault) {
  const std::vector<EntryKind> common = {
      kPlainFile,      kReadOnlyFile,  kDirectory,         kFileOpenByOther,
      kRunningProgram, kDirectoryLink, kWineDirectoryLink, kSecondName};
  Checked checked;
  const auto start = std::chrono::steady_clock::now();
  check_every_tree(3, common, &checked);
  print_checked("exhaustive, three entries", checked,
                std::chrono::steady_clock::now() - start);
}

// A random tree of up to |max_entries| entries and one random mix of
// faults: a kill, a swap and a refusal may all happen in one run.
Scenario random_scenario(std::mt19937* random, size_t max_entries) {
  Scenario s;
  std::uniform_int_distribution<int> kind(0, kEntryKinds - 1);
  const size_t count = 1 + (*random)() % max_entries;
  for (size_t i = 0; i < count; ++i) {
    int parent = -1;
    for (size_t j = 0; j < i; ++j)
      if (is_directory_kind(s.entries[j].kind) && (*random)() % 2)
        parent = static_cast<int>(j);
    s.entries.push_back({static_cast<EntryKind>(kind(*random)), parent});
  }
  return s;
}

void add_random_faults(std::mt19937* random, int calls, Scenario* s) {
  SimFaults& f = s->faults;
  if ((*random)() % 2)
    f.kill_after = 1 + static_cast<int>((*random)() % calls);
  if ((*random)() % 2) {
    f.swap_after = 1 + static_cast<int>((*random)() % calls);
    const size_t victim = (*random)() % (s->entries.size() + 1);
    f.swap_path = victim == s->entries.size() ? std::string(kVersion)
                                              : entry_path(*s, victim);
    f.swap_target = victim == s->entries.size() ||
                            is_directory_kind(s->entries[victim].kind)
                        ? "/out/d"
                        : "/out/f";
  }
  if ((*random)() % 2) {
    f.refuse_call = 1 + static_cast<int>((*random)() % calls);
    f.refuse_with = static_cast<HoldOpen>(1 + (*random)() % 3);
  }
  if ((*random)() % 4 == 0)
    f.handle_limit = 1 + (*random)() % (s->entries.size() + 2);
}

TEST(TreeRemovalSimulation, RandomLargerTreesUnderRandomFaults) {
  // KIVO_SIM_SEED replays one seed; KIVO_SIM_SEEDS searches further.
  const char* replay = std::getenv("KIVO_SIM_SEED");
  const char* more = std::getenv("KIVO_SIM_SEEDS");
  const unsigned first = replay ? static_cast<unsigned>(std::stoul(replay)) : 1;
  const unsigned count =
      replay ? 1 : more ? static_cast<unsigned>(std::stoul(more)) : 20000;
  const auto start = std::chrono::steady_clock::now();
  for (unsigned seed = first; seed < first + count; ++seed) {
    std::mt19937 random(seed);
    Scenario s = random_scenario(&random, 24);
    const int calls = run(s).calls;
    add_random_faults(&random, calls, &s);
    const std::string broken = run(s).broken;
    ASSERT_EQ(broken, "") << "seed " << seed << " (replay with KIVO_SIM_SEED="
                          << seed << ")\n  " << describe(s);
  }
  std::printf("random search: %u seeds from %u, trees of up to 24 entries, "
              "%.1f s\n",
              count, first,
              std::chrono::duration<double>(
                  std::chrono::steady_clock::now() - start)
                  .count());
}

}  // namespace
