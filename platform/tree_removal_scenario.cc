// SPDX-License-Identifier: Apache-2.0
// The scenarios' trees, as planned, and the faults that can happen to them.
#include "platform/tree_removal_scenario.h"

#include <sstream>

namespace removal_scenario {

// One plan for each entry kind, indexed by EntryKind, so the rows must stay in that enum's order.
// A row with a target but no link node is a further name of an existing file, not a new one; a
// link row's target is where its link leads.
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
// This checks only that the counts match: a row moved out of place still compiles and gives
// another kind's plan.
static_assert(sizeof kKinds / sizeof kKinds[0] == kEntryKinds,
              "one plan for every kind");

// Indexed by a fault's swap kind in describe, so the order must follow the swap kinds.
const char* const kSwapNames[] = {"windows link", "wine link", "hard link",
                                  "plain file"};
// Indexed by a fault's kind and kCallNames by the call it follows; both must keep their enums'
// order.
const char* const kFaultNames[] = {"kill", "swap", "move", "create", "refuse"};
const char* const kCallNames[] = {"hold",      "list",           "query",
                                  "held name", "set attributes", "mark",
                                  "unmark",    "close",          "call"};

// The fault's name, the call it follows and that call's count, then what its kind adds: a swap its
// path, the kind of link and the target, a move or a creation its path, a refusal its error
// number, a kill nothing more.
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
  // Wine is tested first because build turns POSIX deletion on only without Wine, so a scenario
  // with both is labelled plainly "wine".
  text << (s.last_check_says_no ? "last check says no, " : "")
       << (s.wine    ? "wine"
           : s.posix ? "windows, posix deletion"
                     : "windows")
       << (s.listed_identities ? "" : ", no identities listed") << ", budget "
       << s.budget << ", root " << s.root << ";";
  // Each entry appears as its index, its kind's name and its parent's index, with -1 meaning
  // directly in the version.
  for (size_t i = 0; i < s.entries.size(); ++i)
    text << " [" << i << "] " << kKinds[s.entries[i].kind].name << " in "
         << s.entries[i].parent << ";";
  for (const SimFault& f : s.faults.rows)
    text << " " << describe(f) << ";";
  text << " handle limit " << s.faults.handle_limit;
  return text.str();
}

bool is_directory_kind(EntryKind kind) {
  // Decided by the plan's node kind alone, so a link to a directory does not count as a directory.
  return kKinds[kind].node == kSimDirectory;
}

std::string entry_path(const Scenario& s, size_t index) {
  const Planned& p = s.entries[index];
  // Recurses up the parent chain, which must end at a parent below 0. For example, entry 2 in
  // entry 0 gives kVersion + "/e0/e2".
  const std::string dir =
      p.parent < 0 ? std::string(kVersion) : entry_path(s, p.parent);
  return dir + "/e" + std::to_string(index);
}

// Adds a file at |path|, and the directories it is in where missing.
void add_file_and_directories(SimTree* tree, const std::string& path) {
  // The search starts after the leading slash, so "/a/b/c" adds "/a" and then "/a/b" where they
  // are missing, and then the file.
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
  // Links of the other kinds lead to their plan's fixed target, and nothing is added for them.
  if (kind != kWineCaseLink && kind != kWineExtendingLink)
    return plan.target;
  const std::string below = kind == kWineCaseLink
                                ? path.substr(std::string("/p").size())
                                : path.substr(std::string(kVersion).size());
  std::string target = plan.target + below;
  // A file is made at the target so the link leads to something that exists.
  add_file_and_directories(tree, target);
  return target;
}

void add_entry(const Scenario& s, size_t index, SimTree* tree) {
  const EntryKind kind = s.entries[index].kind;
  const KindPlan& plan = kKinds[kind];
  const std::string path = entry_path(s, index);
  // The three cases: a link, a further name of an existing target, or a new node. Only a new node
  // takes the plan's use and the placeholder flag.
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

// What every scenario's tree holds before its version's entries: the
// outside entries, the other install, and the install with its versions.
SimTree make_base() {
  // The outside entries give links and swaps their targets. The other install and the directory
  // above it give the swaps of the install and its parent a place to point to.
  SimTree tree;
  sim_reset(&tree);
  sim_add(&tree, "/out", kSimDirectory);
  sim_add(&tree, "/out/d", kSimDirectory);
  sim_add(&tree, "/out/d/keep", kSimFile);
  sim_add(&tree, "/out/f", kSimFile);
  sim_add(&tree, "/out/empty", kSimDirectory);
  sim_add(&tree, kOtherAbove, kSimDirectory);
  sim_add_typical_install(&tree, kOtherInstall);
  sim_add(&tree, kAbove, kSimDirectory);
  sim_add_typical_install(&tree, kInstall);
  return tree;
}

void build(const Scenario& s, SimTree* tree) {
  // Built once, copied for every scenario: the random search makes 20,000.
  static const SimTree base = make_base();
  *tree = base;
  tree->wine = s.wine;
  tree->posix_deletion = s.posix && !s.wine;
  tree->budget = s.budget;
  tree->listed_identities = s.listed_identities;
  // With a root that is not real, the version's name becomes a link and the planned entries are
  // never added, so set_read_only does not run either.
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

bool has_kind(const Scenario& s, EntryKind kind) {
  for (const Planned& p : s.entries)
    if (p.kind == kind)
      return true;
  return false;
}

bool is_wine_file_link(EntryKind kind) {
  return kind == kWineFileLink || kind == kWineProgramLink ||
         kind == kWineCaseLink || kind == kWineExtendingLink;
}

// Each victim is a path another process may swap, what it may be swapped for, and how. The
// version, the install and the directory above are always offered. Wine adds its own links,
// because Wine link modes exist only there.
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
  // A directory entry is swapped only for a link to a directory. A file entry gets a Windows link
  // and a hard link, plus a Wine link under Wine, to both "/out/f" and the program, and then a
  // plain file. That makes seven rows per file under Wine and five otherwise.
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
  // The version's first file is offered even when the root is a link, because the planned entries
  // are only added under a real root.
  std::vector<std::string> all = {std::string(kVersion) + "/first"};
  if (s.root == kRealRoot)
    for (size_t i = 0; i < s.entries.size(); ++i)
      all.push_back(entry_path(s, i));
  return all;
}

std::vector<std::string> creations(const Scenario& s) {
  // A file made at the name of an entry, or of the version, can only be
  // made once that went.
  std::vector<std::string> all = {std::string(kVersion) + "/new",
                                  std::string(kVersion) + "/first", kVersion};
  // Each directory entry also gets a new file inside it, so creations reach every level of the
  // tree.
  for (size_t i = 0; i < s.entries.size(); ++i)
    if (is_directory_kind(s.entries[i].kind))
      all.push_back(entry_path(s, i) + "/new");
  return all;
}

// "Not found" is what a hold of an entry gone meanwhile answers.
const int kRefusals[] = {kErrorSharingViolation, kErrorAccessDenied,
                         kErrorTooManyOpenFiles, kErrorNotFound};

// Every row is made with call 0; describe prints the row's call count after the call's name. A
// kill gives one row, a refusal one per error in kRefusals, and the other kinds one per candidate
// path.
std::vector<SimFault> fault_rows_of(const Scenario& s, SimFaultKind kind) {
  std::vector<SimFault> rows;
  switch (kind) {
    case kFaultKill:
      rows.push_back(sim_fault_after(kFaultKill, 0));
      break;
    case kFaultRefuse:
      for (const int error : kRefusals)
        rows.push_back(refusal_fault(0, error));
      break;
    case kFaultSwap:
      for (const Victim& victim : victims(s))
        rows.push_back(swap_fault(0, victim));
      break;
    case kFaultMove:
      for (const std::string& path : movable(s))
        rows.push_back(sim_fault_after(kFaultMove, 0, path));
      break;
    case kFaultCreate:
      for (const std::string& path : creations(s))
        rows.push_back(sim_fault_after(kFaultCreate, 0, path));
      break;
    // This is the count of fault kinds, not a kind, and it yields no rows.
    case kSimFaultKinds:
      break;
  }
  return rows;
}

std::vector<SimFault> fault_rows(const Scenario& s) {
  std::vector<SimFault> rows;
  // The rows are joined in this order: kills, refusals, swaps, moves, creations. A row's index in
  // the result therefore depends on the order and on the scenario's entries.
  for (const SimFaultKind kind :
       {kFaultKill, kFaultRefuse, kFaultSwap, kFaultMove, kFaultCreate}) {
    const std::vector<SimFault> of_kind = fault_rows_of(s, kind);
    rows.insert(rows.end(), of_kind.begin(), of_kind.end());
  }
  return rows;
}

}  // namespace removal_scenario
