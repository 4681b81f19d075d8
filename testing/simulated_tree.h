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
// Where Windows and Wine differ, each is a named behaviour here: a file
// renamed while marked or held keeps its mark wherever it goes on Windows,
// Wine deletes by the name it was opened by; Windows 10 1607 and later
// delete a name marked with POSIX semantics when the marking handle closes
// (|posix_deletion|), older Windows and Wine only once the last handle
// closes, so that a scanner's handle keeps the name; a reparse point may be
// no link (|placeholder|); a marked entry can be opened by nobody, so
// nobody renames it.
#ifndef KIVO_TESTING_SIMULATED_TREE_H_
#define KIVO_TESTING_SIMULATED_TREE_H_

#include <map>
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
  kSwapNothing,      // nothing: the entry is only renamed away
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

/// What happens to the simulated process, and when.  Calls are counted from
/// 1 in the order the engine makes them.
struct SimFaults {
  int kill_after = 0;       // the process dies after this call
  int swap_after = 0;       // after this call |swap_path| is moved aside
  std::string swap_path;    // and |swap| put in its place, leading to
  std::string swap_target;  // |swap_target|
  SimSwap swap = kSwapWindowsLink;
  int create_after = 0;     // after this call a file is made at
  std::string create_path;  // |create_path|
  int refuse_call = 0;      // this call fails with |refuse_error|
  int refuse_error = kErrorAccessDenied;
  size_t handle_limit = 0;  // 0: no limit
};

/// Thrown out of the engine when the simulated process is killed.
struct SimKilled {};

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
  int parent;  // where the name it was opened by is now (Wine: was)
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
  // NTFS: a marked name goes when the handle that marked it closes.
  bool posix_deletion = false;
  // The names each handle marked with POSIX semantics.
  std::map<int, std::vector<std::pair<int, std::string>>> posix_marks;
  std::vector<SimNode> nodes;  // node 0 is the root, "/"
  std::map<int, SimHandle> handles;
  SimFaults faults;
  int calls = 0;
  int calls_of[kSimCalls] = {};
  long listed = 0;              // entries the listings handed out
  std::vector<int> list_calls;  // the number of each listing call
  bool killed = false;
  bool swapped = false;
  bool created = false;
  int refused = -1;  // the kind of the call refused, -1 when none was
  int next_handle = 1;
  int moved = 0;
  // Where a swap moved an entry aside ("/moved/0"), and where it was.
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

SimSnapshot sim_snapshot(const SimTree& tree);
/// The identity the system gives the entry at |path|, links followed.
bool sim_identity(SimTree* tree, const std::string& path,
                  EntryIdentity* identity);

/// The simulation's names, which are ASCII, as the system's path type
/// (UTF-16 on Windows), and back.
SystemPath sim_system_path(const std::string& text);
std::string sim_text(const SystemPath& path);

/// The seam, working on |tree|.
TreeSystem sim_tree_system(SimTree* tree);

#endif  // KIVO_TESTING_SIMULATED_TREE_H_
