// SPDX-License-Identifier: Apache-2.0
#include "platform/simulated_tree.h"

#include <utility>

namespace {

// The system's error numbers, as Windows gives them.
const int kNotFound = 2;
// Each refusal below sets one of these as the call's error, and sim_hold picks the
// too-many-open-files or sharing code to match the kind of hold refusal a fault asks for.
const int kTooManyOpenFiles = 4;
const int kAccessDenied = 5;
const int kSharingViolation = 32;
const int kDirectoryNotEmpty = 145;

// The tree every function here works on, set by sim_reset, which must come before any other call.
SimTree* g_tree = nullptr;

// Empty parts are dropped, so "/a//b/" gives {"a", "b"} and both "" and "/" give no parts at all.
std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos)
      end = path.size();
    if (end > start)
      parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Each part from |from| on gets a leading '/': parts {"a", "b", "c"} from 1 give "/b/c", and a
// |from| past the end gives "".
std::string join(const std::vector<std::string>& parts, size_t from) {
  std::string path;
  for (size_t i = from; i < parts.size(); ++i)
    path += "/" + parts[i];
  return path;
}

// Where a path leads: the node and the name it has in its parent.
struct Found {
  // A path with no parts leaves parent at -1 and name empty, with node set to the root.
  int parent = -1;
  std::string name;
  int node = -1;
};

bool follows(const SimNode& node, bool last, bool follow_last) {
  if (node.kind != kSimLink)
    return false;
  return !last || follow_last;
}

// Walks |path| from the root; links on the way are followed, the last one
// only when |follow_last|.  False when nothing is there.
bool resolve(const std::string& path, bool follow_last, Found* found,
             int depth = 0) {
  const std::vector<std::string> parts = split(path);
  int node = 0;
  // Each part must be a child of a directory reached so far; a file in the middle of the path
  // means nothing is there.
  for (size_t i = 0; i < parts.size(); ++i) {
    const SimNode& dir = g_tree->nodes[node];
    if (dir.kind != kSimDirectory)
      return false;
    const auto child = dir.children.find(parts[i]);
    if (child == dir.children.end())
      return false;
    const SimNode& next = g_tree->nodes[child->second];
    const bool last = i + 1 == parts.size();
    // The rest of the path is put after the link's target and walked again from the root: a link
    // /a to "/x" turns "/a/b" into "/x/b". A chain deeper than 8 links counts as nothing there.
    if (follows(next, last, follow_last))
      return depth < 8 &&
             resolve(next.target + join(parts, i + 1), follow_last, found,
                     depth + 1);
    found->parent = node;
    found->name = parts[i];
    found->node = child->second;
    node = child->second;
  }
  // The root itself is node 0, found with no parent.
  if (parts.empty())
    found->node = 0;
  return true;
}

// What an open that does not follow a link at the end reaches: the link
// itself, unless Wine follows it all the same.
bool resolve_for_open(const std::string& path, Found* found) {
  if (!resolve(path, false, found))
    return false;
  const SimNode& node = g_tree->nodes[found->node];
  // Only a Windows-mode link opens as itself; any other link mode is followed to its end, so the
  // handle and its identity are the target's.
  if (node.kind == kSimLink && node.link_mode != kSimWindowsLink)
    return resolve(path, true, found);
  return true;
}

// A link takes the directory bit from what it leads to. A Wine file link shows as a plain file
// except when seen through a held handle, which sim_query asks for with |as_held|.
uint32_t attributes_of(const SimNode& node, bool as_held) {
  uint32_t attributes = node.read_only ? kAttributeReadOnly : 0;
  if (node.kind == kSimDirectory)
    return attributes | kAttributeDirectory;
  if (node.kind == kSimFile)
    return attributes;
  Found target;
  const bool to_directory =
      resolve(node.target, true, &target) &&
      g_tree->nodes[target.node].kind == kSimDirectory;
  if (node.link_mode == kSimWineFileLink && !as_held)
    return attributes;
  return attributes | kAttributeReparsePoint |
         (to_directory ? kAttributeDirectory : 0);
}

SimEntryState state_of(const SimNode& node) {
  return {node.kind, node.read_only, node.content, node.target};
}

// Keys are paths from the root, the root as "/"; only directories are descended, so a link is
// recorded as itself, never followed.
void snapshot_below(int node, const std::string& path, SimSnapshot* shot) {
  const SimNode& n = g_tree->nodes[node];
  (*shot)[path.empty() ? "/" : path] = state_of(n);
  if (n.kind == kSimDirectory)
    for (const auto& child : n.children)
      snapshot_below(child.second, path + "/" + child.first, shot);
}

// Scans every open handle, so any handle on the node counts, whatever it was opened for.
bool is_held(int node) {
  for (const auto& h : g_tree->handles)
    if (h.second.node == node)
      return true;
  return false;
}

// Our directory handles share nothing; our other handles share deletion
// and writing, and ask for nothing more, so they never refuse each other.
bool is_held_unshared(int node) {
  return is_held(node) && g_tree->nodes[node].kind == kSimDirectory;
}

// Closes a handle as the system does: a marked name goes with it.
void close_handle(int id) {
  // Copied before the erase, which would destroy the entry a reference points to.
  const SimHandle h = g_tree->handles[id];
  g_tree->handles.erase(id);
  if (!h.marked || h.parent < 0)
    return;
  SimNode& parent = g_tree->nodes[h.parent];
  SimNode& node = g_tree->nodes[h.node];
  const auto it = parent.children.find(h.name);
  // Only the name the handle was opened by goes, and only while it still names this node; a name
  // taken since by another entry stays.
  if (it == parent.children.end() || it->second != h.node)
    return;
  // A marked directory that still has children keeps its name when closed.
  if (node.kind == kSimDirectory && !node.children.empty())
    return;
  parent.children.erase(it);
  // |names| counts a node's names, so a file with another name lives on after one goes.
  --node.names;
}

// A link now stands where |path| was; what was there is moved aside,
// unless something we hold keeps it in place.
void swap_in_link() {
  // Does nothing when the path is gone, is the root, or names a directory a handle here holds.
  const SimFaults& f = g_tree->faults;
  Found found;
  if (!resolve(f.swap_path, false, &found) || found.parent < 0 ||
      is_held_unshared(found.node))
    return;
  // Asides are numbered in order: with |moved| at 3 the tree goes to "/moved/3", and substr(7)
  // drops "/moved/" to leave the child name "3".
  const std::string aside = "/moved/" + std::to_string(g_tree->moved++);
  g_tree->moved_from[aside] = f.swap_path;
  g_tree->nodes[found.parent].children.erase(found.name);
  Found moved_dir;
  // Relies on sim_reset having made "/moved".
  resolve("/moved", true, &moved_dir);
  g_tree->nodes[moved_dir.node].children[aside.substr(7)] = found.node;
  // A handle names what it holds by its place: ours move with it.
  for (auto& h : g_tree->handles)
    if (h.second.parent == found.parent && h.second.name == found.name) {
      h.second.parent = moved_dir.node;
      h.second.name = aside.substr(7);
    }
  sim_add_link(f.swap_path, f.swap_target, kSimWindowsLink);
  g_tree->swapped = true;
}

// Counts a call; true when this one is to be refused.
bool begin_call() { return ++g_tree->calls == g_tree->faults.refuse_call; }

// What follows a call: the process may die, or a link may be swapped in.
void end_call() {
  // A kill closes every handle first, so names marked for deletion go as when a process dies, then
  // unwinds the caller with SimKilled.
  if (g_tree->calls == g_tree->faults.kill_after) {
    g_tree->killed = true;
    while (!g_tree->handles.empty())
      close_handle(g_tree->handles.begin()->first);
    throw SimKilled();
  }
  if (g_tree->calls == g_tree->faults.swap_after)
    swap_in_link();
}

// A failing call still runs end_call, so a kill or swap can follow a failure too.
bool fail(int code, int* error) {
  *error = code;
  end_call();
  return false;
}

// Only sim_hold acts on a refused call; here begin_call just counts. The last link is not
// followed, so a link reports its own attributes.
bool sim_attributes(const SystemPath& path, uint32_t* attributes, int* error) {
  begin_call();
  Found found;
  if (!resolve(path, false, &found))
    return fail(kNotFound, error);
  *attributes = attributes_of(g_tree->nodes[found.node], false);
  end_call();
  return true;
}

// The directory is reached through links, and each entry's identity is {1, node} of what an open
// would reach, or {0, 0} when that open reaches nothing.
bool sim_list(const SystemPath& dir, std::vector<ListedEntry>* entries,
              int* error) {
  begin_call();
  Found found;
  if (!resolve(dir, true, &found) ||
      g_tree->nodes[found.node].kind != kSimDirectory)
    return fail(kNotFound, error);
  for (const auto& child : g_tree->nodes[found.node].children) {
    // The identity of what an open reaches: Wine's links lead on.
    Found opened;
    const std::string path = dir + "/" + child.first;
    const EntryIdentity identity =
        resolve_for_open(path, &opened)
            ? EntryIdentity{1, static_cast<uint64_t>(opened.node)}
            : EntryIdentity{0, 0};
    entries->push_back(
        {child.first, attributes_of(g_tree->nodes[child.second], false),
         identity});
  }
  end_call();
  return true;
}

HoldOpen refuse_hold(HoldOpen outcome, int code, int* error) {
  *error = code;
  end_call();
  return outcome;
}

// Checked in order: a faulted call, a missing entry, the handle limit (0 means none), sharing,
// then read-only for a file held to write.
HoldOpen sim_hold(const SystemPath& path, HoldHow how,
                  SystemHandle* handle, int* error) {
  if (begin_call())
    return refuse_hold(g_tree->faults.refuse_with,
                       g_tree->faults.refuse_with == kHoldExhausted
                           ? kTooManyOpenFiles
                           : kSharingViolation,
                       error);
  Found found;
  if (!resolve_for_open(path, &found))
    return refuse_hold(kHoldRefused, kNotFound, error);
  const SimNode& node = g_tree->nodes[found.node];
  if (g_tree->faults.handle_limit != 0 &&
      g_tree->handles.size() >= g_tree->faults.handle_limit)
    return refuse_hold(kHoldExhausted, kTooManyOpenFiles, error);
  const bool writes = how == kHoldFile;
  // A directory held here refuses all, an entry another process has open refuses any hold, and a
  // running file refuses only a hold that writes.
  if (is_held_unshared(found.node) || node.use == kSimOpenByOther ||
      (writes && node.use == kSimRunning))
    return refuse_hold(kHoldInUse, kSharingViolation, error);
  if (writes && node.kind != kSimDirectory && node.read_only)
    return refuse_hold(kHoldRefused, kAccessDenied, error);
  const int id = g_tree->next_handle++;
  SimHandle& held = g_tree->handles[id];
  // Parent and name are kept so that close_handle can remove the name the handle was opened by; it
  // starts unmarked.
  held = {id, found.node, found.parent, found.name, false};
  *handle = &held;
  end_call();
  return kHoldOpened;
}

SimHandle* handle_of(SystemHandle handle) {
  return static_cast<SimHandle*>(handle);
}

// Attributes are seen as held; identity is optional and matches what sim_list and sim_identity
// give for the same node.
bool sim_query(SystemHandle handle, uint32_t* attributes,
               EntryIdentity* identity, int* /*error*/) {
  begin_call();
  const SimHandle* h = handle_of(handle);
  *attributes = attributes_of(g_tree->nodes[h->node], true);
  if (identity)
    *identity = {1, static_cast<uint64_t>(h->node)};
  end_call();
  return true;
}

// Only the read-only bit is kept; any other attribute is dropped.
bool sim_set_attributes(SystemHandle handle, uint32_t attributes,
                        int* /*error*/) {
  begin_call();
  g_tree->nodes[handle_of(handle)->node].read_only =
      (attributes & kAttributeReadOnly) != 0;
  end_call();
  return true;
}

// Marking is refused for a non-empty directory and for a read-only, running or mapped entry;
// unmarking always succeeds. The name goes only at close.
bool sim_set_delete_on_close(SystemHandle handle, bool delete_on_close,
                             int* error) {
  begin_call();
  SimHandle* h = handle_of(handle);
  const SimNode& node = g_tree->nodes[h->node];
  if (delete_on_close && node.kind == kSimDirectory && !node.children.empty())
    return fail(kDirectoryNotEmpty, error);
  if (delete_on_close &&
      (node.read_only || node.use == kSimRunning || node.use == kSimMapped))
    return fail(kAccessDenied, error);
  h->marked = delete_on_close;
  end_call();
  return true;
}

// Closing counts as a call, so a kill or a swap may follow it.
void sim_close(SystemHandle handle) {
  begin_call();
  close_handle(handle_of(handle)->id);
  end_call();
}

}  // namespace

// The root is node 0 with one name, and "/moved" is made next to receive what swap_in_link moves
// aside.
void sim_reset(SimTree* tree) {
  g_tree = tree;
  *tree = SimTree();
  tree->nodes.emplace_back();
  tree->nodes[0].kind = kSimDirectory;
  tree->nodes[0].names = 1;
  sim_add("/moved", kSimDirectory);
}

// The parent is found through links and the name after the last slash is added there, replacing
// any entry of that name. Content starts as the node's own number, so no two new nodes have equal
// content.
int sim_add(const std::string& path, SimKind kind) {
  const size_t slash = path.rfind('/');
  Found parent;
  resolve(path.substr(0, slash), true, &parent);
  const int id = static_cast<int>(g_tree->nodes.size());
  g_tree->nodes.emplace_back();
  g_tree->nodes[id].kind = kind;
  g_tree->nodes[id].names = 1;
  g_tree->nodes[id].content = id;
  g_tree->nodes[parent.node].children[path.substr(slash + 1)] = id;
  return id;
}

// Gives the node at |existing| a second name; a link at |existing| is not followed, so the link
// itself is named again.
void sim_add_name(const std::string& path, const std::string& existing) {
  Found file;
  Found parent;
  resolve(existing, false, &file);
  const size_t slash = path.rfind('/');
  resolve(path.substr(0, slash), true, &parent);
  g_tree->nodes[parent.node].children[path.substr(slash + 1)] = file.node;
  ++g_tree->nodes[file.node].names;
}

void sim_add_link(const std::string& path, const std::string& target,
                  SimLinkMode mode) {
  const int id = sim_add(path, kSimLink);
  g_tree->nodes[id].target = target;
  g_tree->nodes[id].link_mode = mode;
}

// The pointer is into the node vector, valid until the next sim_add, whose emplace_back may move
// the nodes.
SimNode* sim_node(const std::string& path) {
  Found found;
  return resolve(path, false, &found) ? &g_tree->nodes[found.node] : nullptr;
}

SimSnapshot sim_snapshot() {
  SimSnapshot shot;
  snapshot_below(0, "", &shot);
  return shot;
}

// Follows links to the end, giving {1, node} as sim_list and sim_query do, so tests can compare
// identities directly.
bool sim_identity(const std::string& path, EntryIdentity* identity) {
  Found found;
  if (!resolve(path, true, &found))
    return false;
  *identity = {1, static_cast<uint64_t>(found.node)};
  return true;
}

size_t sim_open_handles() { return g_tree->handles.size(); }

TreeSystem sim_tree_system() {
  return {sim_attributes,     sim_list,
          sim_hold,           sim_query,
          sim_set_attributes, sim_set_delete_on_close,
          sim_close,          0};
}
