// SPDX-License-Identifier: Apache-2.0
// The removal engine against a simulated file system: a kill after every
// call, a refusal of every call, an entry swapped for a link, a hard link or
// another file, a directory above the version swapped for a link, an entry
// created while the removal runs, each between any two calls; as Windows
// and as Wine behave; checked exhaustively for small trees and by seeded
// random search for larger ones.
#include "platform/tree_removal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testing/simulated_tree.h"
#include "testing/test_seed.h"

namespace {

const char kAbove[] = "/p";
const char kInstall[] = "/p/i";
const char kVersion[] = "/p/i/1.0.0.4";
const char kProgram[] = "/p/i/1.0.0.5/app";
// Another install directory with the same names, where a link swapped in
// above the version would lead.
const char kOtherAbove[] = "/q";
const char kOtherInstall[] = "/q/i";

// What one entry of a stale version is.
enum EntryKind {
  kPlainFile,
  kReadOnlyFile,
  kDirectory,
  kReadOnlyDirectory,
  kFileOpenByOther,
  kRunningProgram,
  kReadOnlyLoadedLibrary,
  kDirectoryInUse,     // another process's current directory
  kDirectoryLink,      // a Windows link or junction to an outside directory
  kFileLink,           // a Windows link to an outside file
  kWineDirectoryLink,  // a Unix link to an empty outside directory, Wine
  kWineFileLink,       // a Unix link to an outside file, Wine
  kWineProgramLink,    // a Unix link to the configured program, Wine
  kOutsideHardLink,    // a second name of an outside file
  kSecondName,         // a second name of a file of the version
  kProgramHardLink,    // a second name of the configured program
  kMappedFile,         // mapped as data by another process
  kScannedFile,        // open for its attributes by a scanner
  // Unix links under Wine to a file whose full name the Wine name check
  // must tell from the link's own: one that differs only in case, and one
  // in a version whose name extends this version's.
  kWineCaseLink,
  kWineExtendingLink,
  kPlaceholderFile,  // a reparse point that is no link: a cloud file
  kPlaceholderDir,   // and a cloud directory
  kEntryKinds,
};

// How each kind is made.  An entry is a new node of |node|, unless it is a
// link to |target| or, with |target| and kSimFile, a further name of the
// file at |target|.  |in_use| marks the kinds that make a version one whose
// loss would hurt; |goes| the kinds of a version that, left alone, must go.
// A file mapped as data is in use too, but opens for writing like a free
// one: only the mark tells, and a kill while the marks are set can take the
// files marked before it.  That window stays (the README says so), so it is
// left out of |in_use|.
struct KindPlan {
  const char* name;
  SimKind node;
  bool read_only;
  SimUse use;
  const char* target;
  SimLinkMode link_mode;
  bool in_use;
  bool goes;
};

const KindPlan kKinds[] = {
    {"file", kSimFile, false, kSimUnused, nullptr, kSimWindowsLink, false,
     true},
    {"read-only file", kSimFile, true, kSimUnused, nullptr, kSimWindowsLink,
     false, true},
    {"dir", kSimDirectory, false, kSimUnused, nullptr, kSimWindowsLink, false,
     true},
    {"read-only dir", kSimDirectory, true, kSimUnused, nullptr, kSimWindowsLink,
     false, true},
    {"file open", kSimFile, false, kSimOpenByOther, nullptr, kSimWindowsLink,
     true, false},
    {"running program", kSimFile, false, kSimRunning, nullptr, kSimWindowsLink,
     true, false},
    {"read-only library loaded", kSimFile, true, kSimRunning, nullptr,
     kSimWindowsLink, true, false},
    {"dir in use", kSimDirectory, false, kSimOpenByOther, nullptr,
     kSimWindowsLink, true, false},
    {"dir link", kSimLink, false, kSimUnused, "/out/d", kSimWindowsLink, false,
     true},
    {"file link", kSimLink, false, kSimUnused, "/out/f", kSimWindowsLink, false,
     true},
    {"wine dir link", kSimLink, false, kSimUnused, "/out/empty",
     kSimWineDirLink, false, false},
    {"wine file link", kSimLink, false, kSimUnused, "/out/f", kSimWineFileLink,
     false, false},
    {"wine program link", kSimLink, false, kSimUnused, kProgram,
     kSimWineFileLink, true, false},
    {"outside hard link", kSimFile, false, kSimUnused, "/out/f",
     kSimWindowsLink, false, true},
    {"second name", kSimFile, false, kSimUnused, "/p/i/1.0.0.4/first",
     kSimWindowsLink, false, true},
    {"program hard link", kSimFile, false, kSimUnused, kProgram,
     kSimWindowsLink, true, false},
    {"mapped file", kSimFile, false, kSimMapped, nullptr, kSimWindowsLink,
     false, false},
    {"scanned file", kSimFile, false, kSimScanned, nullptr, kSimWindowsLink,
     false, false},
    {"wine link to a name differing in case", kSimLink, false, kSimUnused, "/P",
     kSimWineFileLink, false, false},
    {"wine link into 1.0.0.45", kSimLink, false, kSimUnused, "/p/i/1.0.0.45",
     kSimWineFileLink, false, false},
    {"placeholder file", kSimFile, false, kSimUnused, nullptr, kSimWindowsLink,
     false, true},
    {"placeholder dir", kSimDirectory, false, kSimUnused, nullptr,
     kSimWindowsLink, false, true},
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
  bool last_check_says_no = false;
  bool wine = false;
  bool posix = false;  // Windows marks with POSIX semantics
  bool listed_identities = true;
  size_t budget = 0;
  RootKind root = kRealRoot;
  std::vector<Planned> entries;
  SimFaults faults;
};

const char* const kSwapNames[] = {"windows link", "wine link", "hard link",
                                  "plain file"};
const char* const kFaultNames[] = {"kill", "swap", "move", "create", "refuse"};
const char* const kCallNames[] = {"hold",      "list",           "query",
                                  "held name", "set attributes", "mark",
                                  "unmark",    "close",          "call"};

std::string describe(const SimFault& f) {
  std::ostringstream text;
  text << kFaultNames[f.kind] << " after " << kCallNames[f.of] << " " << f.call;
  if (f.kind == kFaultSwap)
    text << " " << f.path << " for a " << kSwapNames[f.swap] << " to "
         << f.target;
  else if (f.kind == kFaultMove || f.kind == kFaultCreate)
    text << " " << f.path;
  else if (f.kind == kFaultRefuse)
    text << " with " << f.error;
  return text.str();
}

std::string describe(const Scenario& s) {
  std::ostringstream text;
  text << (s.last_check_says_no ? "last check says no, " : "")
       << (s.wine    ? "wine"
           : s.posix ? "windows, posix deletion"
                     : "windows")
       << (s.listed_identities ? "" : ", no identities listed") << ", budget "
       << s.budget << ", root " << s.root << ";";
  for (size_t i = 0; i < s.entries.size(); ++i)
    text << " [" << i << "] " << kKinds[s.entries[i].kind].name << " in "
         << s.entries[i].parent << ";";
  for (const SimFault& f : s.faults.rows)
    text << " " << describe(f) << ";";
  text << " handle limit " << s.faults.handle_limit;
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

// Adds a file at |path|, and the directories it is in where missing.
void add_file_and_directories(SimTree* tree, const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1))
    if (!sim_node(tree, path.substr(0, slash)))
      sim_add(tree, path.substr(0, slash), kSimDirectory);
  sim_add(tree, path, kSimFile);
}

// Where a link of |kind| at |path| leads: for the links the name check
// must see through, a file of the same name below another directory.
std::string link_target(EntryKind kind, const std::string& path,
                        SimTree* tree) {
  const KindPlan& plan = kKinds[kind];
  if (kind != kWineCaseLink && kind != kWineExtendingLink)
    return plan.target;
  const std::string below = kind == kWineCaseLink
                                ? path.substr(std::string("/p").size())
                                : path.substr(std::string(kVersion).size());
  std::string target = plan.target + below;
  add_file_and_directories(tree, target);
  return target;
}

void add_entry(const Scenario& s, size_t index, SimTree* tree) {
  const EntryKind kind = s.entries[index].kind;
  const KindPlan& plan = kKinds[kind];
  const std::string path = entry_path(s, index);
  if (plan.node == kSimLink) {
    sim_add_link(tree, path, link_target(kind, path, tree), plan.link_mode);
  } else if (plan.target) {
    sim_add_name(tree, path, plan.target);
  } else {
    sim_add(tree, path, plan.node);
    sim_node(tree, path)->use = plan.use;
    sim_node(tree, path)->placeholder =
        s.entries[index].kind == kPlaceholderFile ||
        s.entries[index].kind == kPlaceholderDir;
  }
}

// Read-only last: entries are made inside read-only directories.
void set_read_only(const Scenario& s, SimTree* tree) {
  for (size_t i = 0; i < s.entries.size(); ++i)
    if (kKinds[s.entries[i].kind].read_only)
      sim_node(tree, entry_path(s, i))->read_only = true;
}

void build(const Scenario& s, SimTree* tree) {
  sim_reset(tree);
  tree->wine = s.wine;
  tree->posix_deletion = s.posix && !s.wine;
  tree->budget = s.budget;
  tree->listed_identities = s.listed_identities;
  sim_add(tree, "/out", kSimDirectory);
  sim_add(tree, "/out/d", kSimDirectory);
  sim_add(tree, "/out/d/keep", kSimFile);
  sim_add(tree, "/out/f", kSimFile);
  sim_add(tree, "/out/empty", kSimDirectory);
  sim_add(tree, kOtherAbove, kSimDirectory);
  sim_add_typical_install(tree, kOtherInstall);
  sim_add(tree, kAbove, kSimDirectory);
  sim_add_typical_install(tree, kInstall);
  if (s.root != kRealRoot) {
    sim_node(tree, kInstall)->children.erase("1.0.0.4");
    if (s.root == kRootDirectoryLink)
      sim_add_link(tree, kVersion, "/out/d", kSimWindowsLink);
    else
      sim_add_link(tree, kVersion, "/out/empty", kSimWineDirLink);
    return;
  }
  for (size_t i = 0; i < s.entries.size(); ++i)
    add_entry(s, i, tree);
  set_read_only(s, tree);
}

bool is_below(const std::string& path, const std::string& dir) {
  return path == dir || path.compare(0, dir.size() + 1, dir + "/") == 0;
}

// True when an entry of the version is in use, and still in it: a move
// takes what it moves out of the version.
bool version_in_use(const Scenario& s, const SimTree& tree) {
  const SimFault* move = sim_fault(tree.faults, kFaultMove);
  for (size_t i = 0; i < s.entries.size(); ++i)
    if (kKinds[s.entries[i].kind].in_use &&
        !(tree.fired_at[kFaultMove] && is_below(entry_path(s, i), move->path)))
      return true;
  return false;
}

bool has_kind(const Scenario& s, EntryKind kind) {
  for (const Planned& p : s.entries)
    if (p.kind == kind)
      return true;
  return false;
}

bool version_must_go(const Scenario& s) {
  if (s.root != kRealRoot)
    return false;
  // The install directory, the version, its first file and each entry take
  // a handle, a read-only file two.
  size_t handles = 3;
  for (const Planned& p : s.entries) {
    // With POSIX semantics a scanner's handle keeps no name.
    if (!kKinds[p.kind].goes && !(s.posix && !s.wine && p.kind == kScannedFile))
      return false;
    handles += p.kind == kReadOnlyFile ? 2 : 1;
  }
  return !s.last_check_says_no && (s.budget == 0 || handles <= s.budget);
}

// Where the entry that was at |path| before the run is now: a swap moves
// what was at its path aside, and everything below it.
std::string now_at(const SimTree& tree, const std::string& path) {
  for (const auto& moved : tree.moved_from)
    if (is_below(path, moved.second))
      return moved.first + path.substr(moved.second.size());
  return path;
}

// The same entry; after a kill, or a refusal to put it back, a read-only
// file may have lost its attribute, never its bytes.
bool same_file(const SimEntryState& was, const SimEntryState& is,
               bool lenient) {
  return was == is || (lenient && was.kind == is.kind &&
                       was.content == is.content && was.target == is.target);
}

// The caller's last check, and when it was asked.
struct Asked {
  const SimTree* tree;
  bool answer;
  int times;
  int at_call;        // the calls made before it was asked
  bool after_a_mark;  // something was marked by then
  long listings;      // listings made by then
};

bool answer_last_check(void* context) {
  auto* asked = static_cast<Asked*>(context);
  ++asked->times;
  asked->at_call = asked->tree->calls;
  asked->listings = asked->tree->calls_of[kCallList];
  for (const SimNode& node : asked->tree->nodes)
    asked->after_a_mark = asked->after_a_mark || !node.pending.empty();
  return asked->answer;
}

struct Outcome {
  bool removed;
  TreeKept kept;
  Asked asked;
};

// The version's real directories, each listed twice before the last check.
long directories(const Scenario& s) {
  long count = s.root == kRealRoot ? 1 : 0;
  if (s.root == kRealRoot)
    for (const Planned& p : s.entries)
      count += is_directory_kind(p.kind) ? 1 : 0;
  return count;
}

// The promises about the last check.  Empty when all hold.
std::string last_check_broken(const Scenario& s, const SimTree& tree,
                              const Outcome& outcome) {
  const Asked& asked = outcome.asked;
  if (asked.times > 1)
    return "last check asked more than once";
  if (asked.after_a_mark)
    return "last check asked after a mark";
  if (asked.times == 1 && !tree.swapped && !tree.created &&
      tree.fired_at[kFaultMove] == 0 && asked.listings < 1 + 2 * directories(s))
    return "last check asked before every directory was listed again";
  if (outcome.removed && asked.times != 1)
    return "removed without asking the last check";
  if (outcome.removed && !asked.answer)
    return "removed though the last check said no";
  // Made after its directory's first listing and before any directory was
  // listed again; one made before the first listing is listed like any.
  const int made = tree.fired_at[kFaultCreate];
  const auto listing = tree.first_listed.find(tree.created_in);
  if (tree.created && asked.times == 1 && !tree.swapped &&
      listing != tree.first_listed.end() && made >= listing->second &&
      (tree.first_relisted == 0 || made < tree.first_relisted) &&
      !has_kind(s, kScannedFile) && !outcome.removed &&
      outcome.kept.because == kKeptPartlyRemoved)
    return "an entry created before the last check went unnoticed";
  return std::string();
}

bool fault_happened(const SimTree& tree) {
  for (const int at : tree.fired_at)
    if (at != 0)
      return true;
  return false;
}

// Where the swap that happened was, empty when none did.
std::string swapped_path(const SimTree& tree) {
  const SimFault* swap = sim_fault(tree.faults, kFaultSwap);
  return tree.swapped ? swap->path : std::string();
}

std::string outside_changed(const SimTree& tree, const SimSnapshot& before,
                            const SimSnapshot& after, bool lenient) {
  for (const auto& entry : before) {
    if (is_below(entry.first, kVersion))
      continue;
    const std::string now = now_at(tree, entry.first);
    // A swap's victim is moved, not changed: its old name is the swap's.
    if (tree.swapped && entry.first == swapped_path(tree)) {
      if (after.count(now) == 0 ||
          !same_file(entry.second, after.at(now), lenient))
        return "changed what a swap moved aside: " + entry.first;
      continue;
    }
    if (after.count(now) == 0 || !(after.at(now) == entry.second))
      return "changed outside the version: " + entry.first;
  }
  return std::string();
}

// What a swap or a move put aside from the version is no longer the
// version's, wherever it went: the listings before the last check, or the
// one after the marks (for what went after the last check, before the
// first mark), must see it gone.  Only a kill, or a mark that would not be
// taken back, between the marks and that last listing may take it.  A
// swap is
// seen only where the listings show identities: without them, what stands
// at the name is taken as listed.
std::string moved_out_changed(const Scenario& s, const SimTree& tree,
                              const SimSnapshot& before,
                              const SimSnapshot& after, bool lenient) {
  for (const SimFaultKind kind : {kFaultSwap, kFaultMove}) {
    const int at = tree.fired_at[kind];
    const bool late = tree.first_relisted != 0 && at >= tree.first_relisted;
    const bool marking = tree.first_marked != 0 && at >= tree.first_marked;
    if (at == 0 || (kind == kFaultSwap && !s.listed_identities) ||
        (late && (marking || tree.killed || tree.refused == kCallUnmark)))
      continue;
    const SimFault& f = *sim_fault(tree.faults, kind);
    const std::string& path = f.path;
    // A file swapped for a further name of itself is still in its place.
    const bool itself = kind == kFaultSwap && f.swap == kSwapHardLink &&
                        before.count(f.target) && before.count(path) &&
                        before.at(f.target) == before.at(path);
    if (!is_below(path, kVersion) || itself)
      continue;
    for (const auto& entry : before) {
      const std::string now = now_at(tree, entry.first);
      if (is_below(entry.first, path) &&
          (after.count(now) == 0 ||
           !same_file(entry.second, after.at(now), lenient)))
        return "changed what was put aside from the version before it was "
               "listed again: " +
               entry.first;
    }
  }
  return std::string();
}

// Nothing that happens before the marks can leave a version partly
// removed: only a refusal once the marks began, or an entry made, swapped
// or moved once the directories were listed again, or a scanner.
bool may_be_partly_removed(const Scenario& s, const SimTree& tree) {
  const int marked = tree.first_marked;
  const int relisted = tree.first_relisted;
  const auto since = [&](SimFaultKind kind, int from) {
    return tree.fired_at[kind] != 0 && from != 0 && tree.fired_at[kind] >= from;
  };
  return has_kind(s, kScannedFile) || since(kFaultRefuse, marked) ||
         since(kFaultCreate, relisted) || since(kFaultSwap, relisted) ||
         since(kFaultMove, relisted);
}

// What stays of a version partly removed is what it held, unchanged, but
// where the deletion of a marked entry missed (Wine).
std::string remains_changed(const SimTree& tree, const SimSnapshot& before,
                            const SimSnapshot& after, bool lenient) {
  for (const auto& entry : before) {
    const std::string now = now_at(tree, entry.first);
    const bool missed = tree.missed.count(sim_node_at(tree, now)) != 0;
    if (is_below(entry.first, kVersion) && after.count(now) != 0 &&
        !same_file(entry.second, after.at(now), lenient || missed))
      return "partly removed, and what stays changed: " + entry.first;
  }
  return std::string();
}

// The promises, checked after one run.  Empty when all hold.
std::string broken_promise(const Scenario& s, const SimTree& tree,
                           const SimSnapshot& before, const SimSnapshot& after,
                           const Outcome& outcome) {
  // Wine deletes by name: a rename above the version makes the deletions
  // miss, and a read-only file cleared to be deleted stays without its
  // attribute.
  const bool renamed_above =
      tree.wine && tree.swapped && !is_below(swapped_path(tree), kVersion);
  const bool lenient =
      tree.killed || tree.refused == kCallSetAttributes || renamed_above;
  std::string broken = outside_changed(tree, before, after, lenient);
  if (broken.empty())
    broken = moved_out_changed(s, tree, before, after, lenient);
  if (broken.empty())
    broken = last_check_broken(s, tree, outcome);
  if (!broken.empty())
    return broken;
  if (!tree.handles.empty() && !tree.killed)
    return "handles left open";
  if (s.budget != 0 && tree.most_held > s.budget)
    return "held " + std::to_string(tree.most_held) +
           " handles at once, over the budget";
  const bool above_swapped =
      tree.swapped && !is_below(swapped_path(tree), kVersion);
  const std::string version = now_at(tree, kVersion);
  if (!tree.killed && (!tree.swapped || above_swapped) &&
      outcome.removed != (after.count(version) == 0))
    return outcome.removed ? "said removed, but it stays"
                           : "said kept, but it is gone";
  const bool clean = !fault_happened(tree) && s.faults.handle_limit == 0;
  if (clean && version_must_go(s) && !outcome.removed)
    return "a version nobody uses stays: " + tree_kept_reason(outcome.kept) +
           " at " + sim_text(outcome.kept.entry);
  if (!tree.killed && outcome.removed && (!tree.swapped || above_swapped) &&
      tree.fired_at[kFaultMove] == 0 &&
      (has_kind(s, kProgramHardLink) || has_kind(s, kWineProgramLink)))
    return "removed a version that holds the configured program";
  if (tree.swapped && !above_swapped)
    return std::string();
  bool whole = true;
  for (const auto& entry : before) {
    if (!is_below(entry.first, kVersion))
      continue;
    const std::string now = now_at(tree, entry.first);
    const bool present = after.count(now) != 0;
    whole = whole && present && same_file(entry.second, after.at(now), lenient);
    if (tree.killed && version_in_use(s, tree) &&
        !(present && same_file(entry.second, after.at(now), true)))
      return "a kill took part of a version in use: " + entry.first;
  }
  if (tree.killed || outcome.removed)
    return std::string();
  const bool partly = outcome.kept.because == kKeptPartlyRemoved;
  if (!whole && !partly)
    return "kept, but not whole, and said " + tree_kept_reason(outcome.kept);
  // A scanner's file marked to go stays listed until the scanner closes;
  // a directory that stays and cannot be listed may have lost part, and
  // is said to.
  const bool unseen = tree.refused == kCallList && tree.first_marked != 0 &&
                      tree.fired_at[kFaultRefuse] > tree.first_marked;
  if (whole && partly && !has_kind(s, kScannedFile) && !unseen)
    return "said partly removed, but whole";
  if (partly && !may_be_partly_removed(s, tree))
    return "partly removed, though nothing happened once the marks began";
  return partly ? remains_changed(tree, before, after, lenient) : std::string();
}

struct RunResult {
  std::string broken;  // empty when every promise held
  int calls;
  bool fired;  // the fault asked for really happened
};

RunResult run(const Scenario& s) {
  SimTree tree;
  build(s, &tree);
  tree.faults = s.faults;
  const SimSnapshot before = sim_snapshot(tree);
  TreeGuard guard;
  guard.has_program = sim_identity(&tree, kProgram, &guard.program);
  Outcome outcome{
      false, TreeKept(), {&tree, !s.last_check_says_no, 0, 0, false, 0}};
  const LastCheck last_check = {answer_last_check, &outcome.asked};
  guard.last_check = &last_check;
  try {
    outcome.removed =
        remove_tree_held(sim_tree_system(&tree), sim_system_path(kInstall),
                         sim_system_path("1.0.0.4"), '/', guard, &outcome.kept);
  } catch (const SimKilled&) {
  }
  return {broken_promise(s, tree, before, sim_snapshot(tree), outcome),
          tree.calls, fault_happened(tree)};
}

// Counts of the faults that really happened in a search.
struct Checked {
  long trees = 0;
  long kills = 0;
  long swaps = 0;
  long moves = 0;
  long refusals = 0;
  long creations = 0;
};

// What can be swapped: the version, one of its entries, the install
// directory or the directory above it; each for what the swap puts in.
struct Victim {
  std::string path;
  std::string target;
  SimSwap swap;
};

std::vector<Victim> victims(const Scenario& s) {
  std::vector<Victim> all = {
      {kVersion, "/out/d", kSwapWindowsLink},
      {kInstall, kOtherInstall, kSwapWindowsLink},
      {kAbove, kOtherAbove, kSwapWindowsLink},
  };
  if (s.wine) {
    all.push_back({kVersion, "/out/empty", kSwapWineLink});
    all.push_back({kInstall, kOtherInstall, kSwapWineLink});
  }
  if (s.root != kRealRoot)
    return all;
  for (size_t i = 0; i < s.entries.size(); ++i) {
    const std::string path = entry_path(s, i);
    if (is_directory_kind(s.entries[i].kind)) {
      all.push_back({path, "/out/d", kSwapWindowsLink});
      if (s.wine)
        all.push_back({path, "/out/empty", kSwapWineLink});
      continue;
    }
    for (const char* target : {"/out/f", kProgram}) {
      all.push_back({path, target, kSwapWindowsLink});
      if (s.wine)
        all.push_back({path, target, kSwapWineLink});
      all.push_back({path, target, kSwapHardLink});
    }
    all.push_back({path, "", kSwapPlainFile});
  }
  return all;
}

SimFault swap_fault(int call, const Victim& victim) {
  SimFault f = sim_fault_after(kFaultSwap, call, victim.path);
  f.target = victim.target;
  f.swap = victim.swap;
  return f;
}

SimFault refusal_fault(int call, int error) {
  SimFault f = sim_fault_after(kFaultRefuse, call);
  f.error = error;
  return f;
}

// What another process may rename out of the version: its first file or
// one of its entries.
std::vector<std::string> movable(const Scenario& s) {
  std::vector<std::string> all = {std::string(kVersion) + "/first"};
  if (s.root == kRealRoot)
    for (size_t i = 0; i < s.entries.size(); ++i)
      all.push_back(entry_path(s, i));
  return all;
}

std::vector<std::string> creations(const Scenario& s) {
  std::vector<std::string> all = {std::string(kVersion) + "/new"};
  for (size_t i = 0; i < s.entries.size(); ++i)
    if (is_directory_kind(s.entries[i].kind))
      all.push_back(entry_path(s, i) + "/new");
  return all;
}

std::string failed(const RunResult& r, const Scenario& s) {
  return r.broken.empty() ? std::string() : r.broken + "\n  " + describe(s);
}

// Runs |s| with the one fault |f| and counts it in |count| when it
// happened.
std::string check(const Scenario& s, const SimFault& f, long* count) {
  Scenario faulty = s;
  faulty.faults.rows = {f};
  const RunResult r = run(faulty);
  *count += r.fired ? 1 : 0;
  return failed(r, faulty);
}

// "Not found" is what a hold of an entry gone meanwhile answers.
const int kRefusals[] = {kErrorSharingViolation, kErrorAccessDenied,
                         kErrorTooManyOpenFiles, kErrorNotFound};

// Every fault at every call of a clean run, for one tree.
std::string check_every_interleaving(const Scenario& s, Checked* checked) {
  ++checked->trees;
  const RunResult clean = run(s);
  if (!clean.broken.empty())
    return failed(clean, s);
  Scenario unwanted = s;
  unwanted.last_check_says_no = true;
  const RunResult wanted = run(unwanted);
  if (!wanted.broken.empty())
    return failed(wanted, unwanted);
  std::string broken;
  const std::vector<Victim> swaps = victims(s);
  // Every tree of up to two entries meets every move; the trees of three,
  // which repeat the common kinds, are spared them.
  const std::vector<std::string> moves =
      s.entries.size() <= 2 ? movable(s) : std::vector<std::string>();
  const std::vector<std::string> made = creations(s);
  for (int call = 1; call <= clean.calls && broken.empty(); ++call) {
    broken += check(s, sim_fault_after(kFaultKill, call), &checked->kills);
    for (const int refusal : kRefusals)
      broken += check(s, refusal_fault(call, refusal), &checked->refusals);
    for (const Victim& victim : swaps)
      broken += check(s, swap_fault(call, victim), &checked->swaps);
    for (const std::string& path : moves)
      broken +=
          check(s, sim_fault_after(kFaultMove, call, path), &checked->moves);
    for (const std::string& path : made)
      broken += check(s, sim_fault_after(kFaultCreate, call, path),
                      &checked->creations);
  }
  return broken;
}

void print_checked(const char* what, const Checked& c,
                   std::chrono::steady_clock::duration took) {
  std::printf(
      "%s: %ld trees; faults that happened: %ld kills, %ld swaps, %ld "
      "moves, %ld refusals, %ld creations; %.1f s\n",
      what, c.trees, c.kills, c.swaps, c.moves, c.refusals, c.creations,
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

// Only Wine opens a link to a file as that file.
bool is_wine_file_link(EntryKind kind) {
  return kind == kWineFileLink || kind == kWineProgramLink ||
         kind == kWineCaseLink || kind == kWineExtendingLink;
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

// The kept reason of a run of |s| under its faults, if any.
TreeKept kept_after(const Scenario& s, bool* removed, long* listed) {
  SimTree tree;
  build(s, &tree);
  tree.faults = s.faults;
  TreeGuard guard;
  guard.has_program = sim_identity(&tree, kProgram, &guard.program);
  TreeKept kept;
  *removed = remove_tree_held(sim_tree_system(&tree), sim_system_path(kInstall),
                              sim_system_path("1.0.0.4"), '/', guard, &kept);
  *listed = tree.listed;
  return kept;
}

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

TEST(TreeRemovalSimulation, APlainFileCostsThreeCallsAndAFourthUnderWine) {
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

TEST(TreeRemovalSimulation, ABudgetBoundsTheHandlesHeldAndTheEntriesListed) {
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

TEST(TreeRemovalSimulation, ReasonsTheLogGives) {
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
  for (const Scenario* s : {&swapped, &made}) {
    const RunResult r = run(*s);
    EXPECT_TRUE(r.fired) << describe(*s);
    EXPECT_EQ(r.broken, "") << describe(*s);
  }
}

TEST(TreeRemovalSimulation, AScannersHandleKeepsANameOnlyWithoutPosixDeletion) {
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

TEST(TreeRemovalSimulation, AFileWithNoIdentityIsNotToldFromTheProgram) {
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

// One random mix of faults: a kill, a swap, a creation and a refusal may
// all happen in one run, and a move out of the version.
void add_random_faults(std::mt19937* random, int calls, Scenario* s) {
  SimFaults& f = s->faults;
  auto some_call = [&] { return 1 + static_cast<int>((*random)() % calls); };
  if ((*random)() % 2)
    f.rows.push_back(sim_fault_after(kFaultKill, some_call()));
  if ((*random)() % 2) {
    const std::vector<Victim> all = victims(*s);
    const Victim& victim = all[(*random)() % all.size()];
    f.rows.push_back(swap_fault(some_call(), victim));
  }
  if ((*random)() % 3 == 0) {
    const std::vector<std::string> all = creations(*s);
    const int call = some_call();
    f.rows.push_back(
        sim_fault_after(kFaultCreate, call, all[(*random)() % all.size()]));
  }
  if ((*random)() % 2) {
    const int call = some_call();
    f.rows.push_back(refusal_fault(call, kRefusals[(*random)() % 4]));
  }
  if ((*random)() % 4 == 0)
    f.handle_limit = 1 + (*random)() % (s->entries.size() + 3);
  if ((*random)() % 4 == 0) {
    const std::vector<std::string> all = movable(*s);
    const int call = some_call();
    f.rows.push_back(
        sim_fault_after(kFaultMove, call, all[(*random)() % all.size()]));
  }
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
    const int calls = run(s).calls;
    add_random_faults(&random, calls, &s);
    const RunResult r = run(s);
    fired += r.fired ? 1 : 0;
    ASSERT_EQ(r.broken, "")
        << replay_note(seed) << "\n  "
        << describe(s);
  }
  std::printf(
      "random search: %u seeds from %u, trees of up to 24 entries, "
      "%ld runs where a fault happened, %.1f s\n",
      count, first, fired,
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count());
}

}  // namespace

// A run with more rights is asked for only where rights were what was
// missing: a file that another process maps also refuses its mark with
// access denied, and no rights would let it go.
TEST(TreeRemovalSimulation, LackOfRightsIsAnOpenOrListingDeniedNeverAnEntryInUse) {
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
