// SPDX-License-Identifier: Apache-2.0
// The removal engine's scenarios: a stale version of planned entries in a
// simulated install directory, beside another install and a few entries
// outside, run under rows of faults and checked against every promise the
// engine makes.  Shared by the simulation's tests.
#ifndef KIVO_PLATFORM_TREE_REMOVAL_SCENARIO_H_
#define KIVO_PLATFORM_TREE_REMOVAL_SCENARIO_H_

#include <string>
#include <vector>

#include "platform/tree_removal.h"
#include "testing/simulated_tree.h"

namespace removal_scenario {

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


/// How each kind is made, by EntryKind.
extern const KindPlan kKinds[];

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


/// The scenario in words, faults and all, for a failure's message.
std::string describe(const Scenario& s);
std::string describe(const SimFault& f);

bool is_directory_kind(EntryKind kind);
/// Only Wine opens a link to a file as that file.
bool is_wine_file_link(EntryKind kind);
bool has_kind(const Scenario& s, EntryKind kind);
/// Where the planned entry |index| is: "/p/i/1.0.0.4/e0/e1".
std::string entry_path(const Scenario& s, size_t index);
/// True when |path| is |dir| or below it.
bool is_below(const std::string& path, const std::string& dir);

/// Empties |tree| and makes |s|'s install directories and version in it.
void build(const Scenario& s, SimTree* tree);

/// What one run showed.
struct RunResult {
  std::string broken;  // empty when every promise held
  int calls;
  bool fired;  // the fault asked for really happened
};

/// A scenario's tree as built, and what it held: built once and copied for
/// each run of the scenario under another fault, since building resolves
/// every path and copying does not.
struct Prepared {
  SimTree tree;
  SimSnapshot before;
  TreeGuard guard;
};

/// |s| built, but for its faults and its last check's answer.
Prepared prepare(const Scenario& s);
/// Runs the removal of |s|, built as |prepared|, under |s|'s faults, and
/// checks every promise.
RunResult run(const Scenario& s, const Prepared& prepared);
RunResult run(const Scenario& s);
/// The calls a run of |s|, built as |prepared|, makes under its faults,
/// without checking the promises.
int calls_made(const Scenario& s, const Prepared& prepared);
/// The kept reason of a run of |s| under its faults, if any, with no last
/// check; |listed| counts the entries the listings handed out.
TreeKept kept_after(const Scenario& s, bool* removed, long* listed);

/// What can be swapped: the version, one of its entries, the install
/// directory or the directory above it; each for what the swap puts in.
struct Victim {
  std::string path;
  std::string target;
  SimSwap swap;
};
std::vector<Victim> victims(const Scenario& s);
SimFault swap_fault(int call, const Victim& victim);
SimFault refusal_fault(int call, int error);
/// What another process may rename out of the version: its first file or
/// one of its entries.
std::vector<std::string> movable(const Scenario& s);
/// Where another process may make a file: the version and its directories.
std::vector<std::string> creations(const Scenario& s);

/// Every fault that can happen to |s|, one row each, its call not yet set:
/// a kill, a refusal with each error, a swap of each victim, a move of
/// each movable entry, a creation at each place.  A new fault for the
/// removal simulation is a row here (and, if of a new kind, its case in
/// the simulated file system's apply_fault).
std::vector<SimFault> fault_rows(const Scenario& s);
/// The rows of |kind| alone, in the order fault_rows has them.
std::vector<SimFault> fault_rows_of(const Scenario& s, SimFaultKind kind);

}  // namespace removal_scenario

#endif  // KIVO_PLATFORM_TREE_REMOVAL_SCENARIO_H_
