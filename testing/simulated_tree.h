// SPDX-License-Identifier: Apache-2.0
// A simulated file system with the deletion rules of Windows (an entry goes
// when the last handle open on it closes, if it is marked; an open without
// sharing keeps everybody else out; a running program's file opens but
// cannot be written or deleted), for checking the removal engine between
// any two calls: a kill, a swap, a refusal, an entry created meanwhile.
// Opens through a held directory reach what that directory now holds,
// wherever it has moved.  With |wine| set it also behaves as Wine does
// where the engine must allow for it: a Unix link opens as its target, and
// a handle knows the name it was opened by.
//
// Where Windows and Wine differ, each is a named behaviour: a mark follows
// a file renamed while held on Windows, Wine deletes by the name it was
// opened by; with |posix_deletion| (Windows 10 1607 and later, NTFS) a
// marked name goes when the marking handle closes, otherwise only when the
// last one does, a scanner's too; a |placeholder| is a reparse point that
// is no link; a marked entry opens for nobody, so nobody renames it.
#ifndef KIVO_TESTING_SIMULATED_TREE_H_
#define KIVO_TESTING_SIMULATED_TREE_H_

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/tree_removal.h"

enum SimKind {
  kSimFile,
  kSimDirectory,
  kSimLink,  // a symbolic link or junction
};

/// How a link behaves.
enum SimLinkMode {
  kSimWindowsLink,   // listed and opened as the link it is
  kSimWineDirLink,   // a Unix link to a directory under Wine: listed as a
                     // link, opened as its target
  kSimWineFileLink,  // a Unix link to a file under Wine: listed and opened
                     // as the file it leads to
};

/// How another process uses an entry.
enum SimUse {
  kSimUnused,
  kSimOpenByOther,  // held open by another process, without sharing
  kSimRunning,      // a running program's image or a loaded library
  kSimMapped,       // mapped as data: opens for writing, cannot be deleted
  kSimScanned,      // open for its attributes only, sharing everything, by
                    // a process that does not close it during the run
};

struct SimNode {
  SimKind kind = kSimFile;
  bool read_only = false;
  std::map<std::string, int> children;
  std::string target;  // a link's target, an absolute path
  SimLinkMode link_mode = kSimWindowsLink;
  SimUse use = kSimUnused;
  int content = 0;
  // The names marked to go once the last handle open on it closes: each
  // as its directory's node and its name there.
  std::vector<std::pair<int, std::string>> pending;
  // Under Wine, the full names the marking handles were opened by: Wine
  // deletes by these, and only where such a name still leads to the entry.
  std::vector<std::string> marked_as;
  // A file or directory that is a reparse point but no link, as a cloud
  // file's placeholder.
  bool placeholder = false;
};

/// What a swap puts in place of the entry it moves aside.
enum SimSwap {
  kSwapWindowsLink,  // a link opened as itself, to the target
  kSwapWineLink,     // a Unix link under Wine: opened as its target
  kSwapHardLink,     // a further name of the target file
  kSwapPlainFile,    // a new file
};

/// The calls of the seam, for refusing one of a kind.
enum SimCall {
  kCallHold,
  kCallList,
  kCallQuery,
  kCallHeldName,
  kCallSetAttributes,
  kCallMark,
  kCallUnmark,
  kCallClose,
  kSimCalls,
};

/// What a fault does.
enum SimFaultKind {
  kFaultKill,    // the process dies
  kFaultSwap,    // |path| is moved aside and |swap| put in its place,
                 // leading to |target|
  kFaultMove,    // |path| is moved out of its directory, nothing in its place
  kFaultCreate,  // a file is made at |path|
  kFaultRefuse,  // the call itself fails with |error|
  kSimFaultKinds,
};

/// One fault: what happens after which call (a refusal: to which call),
/// to what.  A new kind of fault is a kind here and a case of apply_fault.
struct SimFault {
  SimFaultKind kind = kFaultKill;
  int call = 0;            // counted from 1 in the order the engine calls
  SimCall of = kSimCalls;  // counting only calls of this kind; every call
                           // with kSimCalls
  std::string path;        // swap, move, create
  std::string target;      // swap
  SimSwap swap = kSwapWindowsLink;
  int error = kErrorAccessDenied;  // refuse
};

/// The fault |kind| after the |call|th call (of the kind |of|), to |path|.
inline SimFault sim_fault_after(SimFaultKind kind, int call,
                                const std::string& path = std::string(),
                                SimCall of = kSimCalls) {
  SimFault f;
  f.kind = kind;
  f.call = call;
  f.of = of;
  f.path = path;
  return f;
}

/// What happens to the simulated process, and when.
struct SimFaults {
  std::vector<SimFault> rows;
  size_t handle_limit = 0;  // at most this many handles open; 0: no limit
  // Stop the run (SimMissed) when a row is due but cannot happen (a swap
  // of an entry held unshared): from there on it is the run without it.
  bool stop_when_missed = false;
};

/// The row of |kind| in |faults|, the first if several; null when none.
/// (sim_fault_can_happen, below, says whether a row can happen now.)
const SimFault* sim_fault(const SimFaults& faults, SimFaultKind kind);

/// Thrown out of the engine when the simulated process is killed.
struct SimKilled {};
/// Thrown out of the engine when a fault due could not happen, with
/// SimFaults::stop_when_missed.
struct SimMissed {};

/// The state of one entry, as the checks compare it.
struct SimEntryState {
  SimKind kind;
  bool read_only;
  int content;
  std::string target;
  bool operator==(const SimEntryState& o) const {
    return kind == o.kind && read_only == o.read_only && content == o.content &&
           target == o.target;
  }
};

/// Every path of the simulated file system, links not followed.
typedef std::map<std::string, SimEntryState> SimSnapshot;

/// A handle the engine holds.
struct SimHandle {
  int id;
  int node;
  int parent;  // where the name it was opened by is now
  std::string name;
  std::string opened_as;  // the full name, links resolved, as Wine keeps it
  HoldHow how;
};

/// The simulated file system.
struct SimTree {
  bool wine = false;
  size_t budget = 0;              // the engine's held budget
  bool listed_identities = true;  // false: listings show none, as FAT
  bool held_identities = true;    // false: nor do handles
  // Marks are set with POSIX semantics, as Windows 10 1607 and later do on
  // NTFS: a marked name goes when the handle that marked it closes,
  // whoever else has the file open.
  bool posix_deletion = false;
  // The names each handle marked with POSIX semantics.
  std::map<int, std::vector<std::pair<int, std::string>>> posix_marks;
  std::vector<SimNode> nodes;  // node 0 is the root, "/"
  std::map<int, SimHandle> handles;
  SimFaults faults;
  // Called as each call ends, before the faults due after it happen: for
  // a search to see, along a clean run, which faults could happen where.
  void (*after_call)(const SimTree& tree, void* context) = nullptr;
  void* after_call_context = nullptr;
  int calls = 0;
  int calls_of[kSimCalls] = {};
  SimCall last_call = kSimCalls;  // the kind of the call under way
  // The call after which (a refusal: at which) each kind of fault
  // happened; 0 where none did.
  int fired_at[kSimFaultKinds] = {};
  long listed = 0;                  // entries the listings handed out
  std::map<int, int> first_listed;  // a directory's node: its first listing
  int first_relisted = 0;  // the first listing of a directory listed before
  int first_marked = 0;    // the first call that marked an entry
  size_t most_held = 0;    // the most handles open at once
  // Marked entries whose deletion by name missed (Wine): they stay as the
  // removal left them, a read-only attribute cleared.
  std::set<int> missed;
  int created_in = -1;  // the directory a creation made its file in
  bool killed = false;
  bool swapped = false;
  bool created = false;
  int refused = -1;  // the kind of the call refused, -1 when none was
  int next_handle = 1;
  int moved = 0;
  // Where a swap or a move put an entry aside ("/moved/0"), and where it
  // was.
  std::map<std::string, std::string> moved_from;
};

/// Empties |tree| but for "/" and "/moved".
void sim_reset(SimTree* tree);

/// Adds an entry at the absolute |path|, whose parent must exist.  Returns
/// its node.
int sim_add(SimTree* tree, const std::string& path, SimKind kind);
/// Adds the typical install at |install|: 1.0.0.5 holding the configured
/// program "app", and the stale 1.0.0.4 holding "first".
void sim_add_typical_install(SimTree* tree, const std::string& install);
/// Adds a further name |path| for the file at |existing|.
void sim_add_name(SimTree* tree, const std::string& path,
                  const std::string& existing);
/// Adds a link at |path| to |target|.
void sim_add_link(SimTree* tree, const std::string& path,
                  const std::string& target, SimLinkMode mode);
/// The entry at |path|, a link at its end not followed; null when none.
SimNode* sim_node(SimTree* tree, const std::string& path);

/// The node of the entry at |path|, a link at its end not followed; -1
/// when none.
int sim_node_at(const SimTree& tree, const std::string& path);

SimSnapshot sim_snapshot(const SimTree& tree);
/// The identity the system gives the entry at |path|, links followed.
bool sim_identity(SimTree* tree, const std::string& path,
                  EntryIdentity* identity);

/// The simulation's names, which are ASCII, as the system's path type
/// (UTF-16 on Windows), and back.
SystemPath sim_system_path(const std::string& text);
std::string sim_text(const SystemPath& path);

/// True when the fault |f| can happen to |tree| as it is at the end of the
/// call under way: a kill always, a refusal of any call but a close, a
/// swap or a move of an entry that nothing holds unshared and nothing
/// marked, a creation in a directory not marked and where the name is free.
/// The one rule apply_fault follows too.
bool sim_fault_can_happen(const SimTree& tree, const SimFault& f);

/// The seam, working on |tree|.
TreeSystem sim_tree_system(SimTree* tree);

#endif  // KIVO_TESTING_SIMULATED_TREE_H_
