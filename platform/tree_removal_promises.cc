// SPDX-License-Identifier: Apache-2.0
// The engine's promises, checked after every run of a scenario: nothing
// outside the version changed, the version gone or whole (or partly
// removed, and said so), the last check asked once and in time, no handle
// left open, the budget kept.
#include <set>
#include <string>

#include "platform/tree_removal_scenario.h"

namespace removal_scenario {

bool is_below(const std::string& path, const std::string& dir) {
  return path.compare(0, dir.size(), dir) == 0 &&
         (path.size() == dir.size() ||
          (path.size() > dir.size() && path[dir.size()] == '/'));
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

// The state at |path| in |shot|; null when nothing is there.  One look-up
// where count and at would make two: the checks run after every run.
const SimEntryState* state_at(const SimSnapshot& shot,
                              const std::string& path) {
  const auto it = shot.find(path);
  return it == shot.end() ? nullptr : &it->second;
}

std::string outside_changed(const SimTree& tree, const SimSnapshot& before,
                            const SimSnapshot& after, bool lenient) {
  for (const auto& entry : before) {
    if (is_below(entry.first, kVersion))
      continue;
    const std::string now = now_at(tree, entry.first);
    // A swap's victim is moved, not changed: its old name is the swap's.
    if (tree.swapped && entry.first == swapped_path(tree)) {
      const SimEntryState* is = state_at(after, now);
      if (!is || !same_file(entry.second, *is, lenient))
        return "changed what a swap moved aside: " + entry.first;
      continue;
    }
    const SimEntryState* is = state_at(after, now);
    if (!is || !(*is == entry.second))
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

// Where the file another process made is now, empty when it made none.
std::string made_path(const SimTree& tree) {
  return tree.created ? now_at(tree, sim_fault(tree.faults, kFaultCreate)->path)
                      : std::string();
}

// What stays of a version partly removed is part of what it held: nothing
// is there that was not (but a file another process made), and each entry
// is unchanged but where the deletion of a marked entry missed (Wine), or
// where another process made a file of its name once it went.
std::string remains_changed(const SimTree& tree, const SimSnapshot& before,
                            const SimSnapshot& after, bool lenient) {
  const std::string made = made_path(tree);
  std::set<std::string> held;
  for (const auto& entry : before) {
    const std::string now = now_at(tree, entry.first);
    const bool missed = tree.missed.count(sim_node_at(tree, now)) != 0;
    if (!is_below(entry.first, kVersion))
      continue;
    held.insert(now);
    if (after.count(now) != 0 && now != made &&
        !same_file(entry.second, after.at(now), lenient || missed))
      return "partly removed, and what stays changed: " + entry.first;
  }
  const std::string version = now_at(tree, kVersion);
  for (const auto& entry : after)
    if (is_below(entry.first, version) && entry.first != made &&
        held.count(entry.first) == 0)
      return "partly removed, and what stays was never there: " + entry.first;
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
  // A file made at its name once it went is not the version.
  const bool version_stays =
      after.count(version) != 0 && version != made_path(tree);
  // A directory that stays and cannot be listed once the marks began may
  // have lost part, and is said to; under Wine, which deletes by name, so
  // is a version whose install directory cannot be listed at the end.
  const bool unseen = tree.refused == kCallList && tree.first_marked != 0 &&
                      tree.fired_at[kFaultRefuse] > tree.first_marked;
  const bool unseen_gone = unseen && tree.wine && !outcome.removed &&
                           outcome.kept.because == kKeptPartlyRemoved;
  if (!tree.killed && (!tree.swapped || above_swapped) &&
      outcome.removed == version_stays && !unseen_gone)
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
    const SimEntryState* is = state_at(after, now);
    whole = whole && is && same_file(entry.second, *is, lenient);
    if (tree.killed && version_in_use(s, tree) &&
        !(is && same_file(entry.second, *is, true)))
      return "a kill took part of a version in use: " + entry.first;
  }
  if (tree.killed || outcome.removed)
    return std::string();
  const bool partly = outcome.kept.because == kKeptPartlyRemoved;
  // Where the listings show no identities, a file made at the name of one
  // that went cannot be told from it.
  const bool renamed_unseen = !s.listed_identities && before.count(made_path(tree));
  if (!whole && !partly && !renamed_unseen)
    return "kept, but not whole, and said " + tree_kept_reason(outcome.kept);
  // A scanner's file marked to go stays listed until the scanner closes.
  if (whole && partly && !has_kind(s, kScannedFile) && !unseen)
    return "said partly removed, but whole";
  if (partly && !may_be_partly_removed(s, tree))
    return "partly removed, though nothing happened once the marks began";
  return partly ? remains_changed(tree, before, after, lenient) : std::string();
}

Prepared prepare(const Scenario& s) {
  Prepared p;
  build(s, &p.tree);
  p.before = sim_snapshot(p.tree);
  p.guard.has_program = sim_identity(&p.tree, kProgram, &p.guard.program);
  return p;
}

RunResult run(const Scenario& s, const Prepared& prepared) {
  SimTree tree = prepared.tree;
  tree.faults = s.faults;
  Outcome outcome{
      false, TreeKept(), {&tree, !s.last_check_says_no, 0, 0, false, 0}};
  const LastCheck last_check = {answer_last_check, &outcome.asked};
  TreeGuard guard = prepared.guard;
  guard.last_check = &last_check;
  try {
    outcome.removed =
        remove_tree_held(sim_tree_system(&tree), sim_system_path(kInstall),
                         sim_system_path("1.0.0.4"), '/', guard, &outcome.kept);
  } catch (const SimKilled&) {
  } catch (const SimMissed&) {
    // What follows is the run without the fault, checked on its own.
    return {std::string(), tree.calls, false};
  }
  return {broken_promise(s, tree, prepared.before, sim_snapshot(tree), outcome),
          tree.calls, fault_happened(tree)};
}

RunResult run(const Scenario& s) { return run(s, prepare(s)); }

bool says_no(void* /*context*/) { return false; }

int calls_made(const Scenario& s, const Prepared& prepared) {
  SimTree tree = prepared.tree;
  tree.faults = s.faults;
  const LastCheck no = {says_no, nullptr};
  TreeGuard guard = prepared.guard;
  guard.last_check = s.last_check_says_no ? &no : nullptr;
  TreeKept kept;
  try {
    remove_tree_held(sim_tree_system(&tree), sim_system_path(kInstall),
                     sim_system_path("1.0.0.4"), '/', guard, &kept);
  } catch (const SimKilled&) {
  }
  return tree.calls;
}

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

}  // namespace removal_scenario
