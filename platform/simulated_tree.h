// SPDX-License-Identifier: Apache-2.0
// A simulated file system with the deletion rules of Windows (an entry goes
// when the last handle marked for it closes; an open without sharing keeps
// everybody else out; a running program's file opens but cannot be written
// or deleted), for checking the removal engine between any two calls: a
// kill, a link swapped in, or a refused open.
#ifndef KIVO_PLATFORM_SIMULATED_TREE_H_
#define KIVO_PLATFORM_SIMULATED_TREE_H_

#include <map>
#include <string>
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
};

struct SimNode {
  SimKind kind = kSimFile;
  bool read_only = false;
  std::map<std::string, int> children;
  std::string target;  // a link's target, an absolute path
  SimLinkMode link_mode = kSimWindowsLink;
  SimUse use = kSimUnused;
  int content = 0;
  int names = 0;  // a file may have more than one (hard links)
};

/// What happens to the simulated process, and when.  Calls are counted from
/// 1 in the order the engine makes them.
struct SimFaults {
  int kill_after = 0;          // the process dies after this call
  int swap_after = 0;          // after this call a link replaces |swap_path|
  std::string swap_path;       // ... leading to |swap_target|
  std::string swap_target;
  int refuse_call = 0;         // this call fails, if it is an open
  HoldOpen refuse_with = kHoldRefused;
  size_t handle_limit = 0;     // 0: no limit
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
    return kind == o.kind && read_only == o.read_only &&
           content == o.content && target == o.target;
  }
};

/// Every path of the simulated file system, links not followed.
typedef std::map<std::string, SimEntryState> SimSnapshot;

/// A handle the engine holds: the node, and the name it was opened by,
/// which is the name that goes when the handle closes marked.
struct SimHandle {
  int id;
  int node;
  int parent;
  std::string name;
  bool marked;
};

/// The simulated file system.  One at a time is the system the engine sees
/// through sim_tree_system().
struct SimTree {
  std::vector<SimNode> nodes;  // node 0 is the root, "/"
  std::map<int, SimHandle> handles;
  SimFaults faults;
  int calls = 0;
  bool killed = false;
  bool swapped = false;
  int next_handle = 1;
  int moved = 0;
  // Where a swap moved an entry aside ("/moved/0"), and where it was.
  std::map<std::string, std::string> moved_from;
};

/// Makes |tree| the one sim_tree_system() works on, empty but for "/".
void sim_reset(SimTree* tree);

/// Adds an entry at the absolute |path|, whose parent must exist.  Returns
/// its node.
int sim_add(const std::string& path, SimKind kind);
/// Adds a further name |path| for the file at |existing|.
void sim_add_name(const std::string& path, const std::string& existing);
/// Adds a link at |path| to |target|.
void sim_add_link(const std::string& path, const std::string& target,
                  SimLinkMode mode);
SimNode* sim_node(const std::string& path);

SimSnapshot sim_snapshot();
/// The identity the system gives the entry at |path|, links followed.
bool sim_identity(const std::string& path, EntryIdentity* identity);
/// How many handles the engine still has open.
size_t sim_open_handles();

/// The seam, working on the current simulated tree.
TreeSystem sim_tree_system();

#endif  // KIVO_PLATFORM_SIMULATED_TREE_H_
