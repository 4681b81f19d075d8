// SPDX-License-Identifier: Apache-2.0
#include "testing/simulated_tree.h"

#include <algorithm>
#include <utility>

namespace {

// Where a path leads: the node, the name it has in its parent, and the
// full name with every link followed on the way.
struct Found {
  int parent = -1;
  std::string name;
  int node = -1;
  std::string path;
};

// Walks |path| from the node |from| (named |base|); links on the way are
// followed, the last one only when |follow_last|.  False when nothing is
// there.  Each name is looked up where it stands in |path|: the walk runs
// for every call the simulation answers.
bool walk(const SimTree& t, int from, const std::string& base,
          const std::string& path, bool follow_last, Found* found,
          int depth = 0) {
  int node = from;
  found->node = from;
  found->path = base;
  std::string name;
  size_t start = path.find_first_not_of('/');
  while (start != std::string::npos) {
    const size_t end = std::min(path.find('/', start), path.size());
    name.assign(path, start, end - start);
    start = path.find_first_not_of('/', end);
    const SimNode& dir = t.nodes[node];
    if (dir.kind != kSimDirectory)
      return false;
    const auto child = dir.children.find(name);
    if (child == dir.children.end())
      return false;
    const SimNode& next = t.nodes[child->second];
    const bool last = start == std::string::npos;
    if (next.kind == kSimLink && (!last || follow_last))
      return depth < 8 &&
             walk(t, 0, "", next.target + (last ? "" : "/" + path.substr(start)),
                  follow_last, found, depth + 1);
    found->parent = node;
    found->name = name;
    found->node = child->second;
    found->path.append(1, '/').append(name);
    node = child->second;
  }
  return true;
}

bool resolve(const SimTree& t, const std::string& path, bool follow_last,
             Found* found) {
  return walk(t, 0, "", path, follow_last, found);
}

// What an open of |name| in the directory |dir| that does not follow a
// link at the end reaches: the link itself, unless Wine follows it.
bool resolve_for_open(const SimTree& t, int dir, const std::string& base,
                      const std::string& name, Found* found) {
  if (!walk(t, dir, base, name, false, found))
    return false;
  const SimNode& node = t.nodes[found->node];
  if (node.kind == kSimLink && node.link_mode != kSimWindowsLink)
    return resolve(t, node.target, true, found);
  return true;
}

// The reparse tags the system gives: a symbolic link's, a cloud file's
// placeholder's; Wine gives none.
const uint32_t kSymbolicLinkTag = 0xA000000C;
const uint32_t kPlaceholderTag = 0x9000101A;

uint32_t attributes_of(const SimTree& t, const SimNode& node, bool as_held) {
  uint32_t attributes = node.read_only ? kAttributeReadOnly : 0;
  if (node.placeholder)
    attributes =
        link_attributes(attributes | kAttributeReparsePoint, kPlaceholderTag);
  if (node.kind == kSimDirectory)
    return attributes | kAttributeDirectory;
  if (node.kind == kSimFile)
    return attributes;
  Found target;
  const bool to_directory = resolve(t, node.target, true, &target) &&
                            t.nodes[target.node].kind == kSimDirectory;
  if (node.link_mode == kSimWineFileLink && !as_held)
    return attributes;
  const uint32_t tag = node.link_mode == kSimWindowsLink ? kSymbolicLinkTag : 0;
  return link_attributes(attributes | kAttributeReparsePoint, tag) |
         (to_directory ? kAttributeDirectory : 0);
}

// |path| is one buffer for the whole walk, each name appended and cut off
// again: the snapshot is taken after every run of the simulation.
void snapshot_below(const SimTree& t, int node, std::string* path,
                    SimSnapshot* shot) {
  const SimNode& n = t.nodes[node];
  shot->emplace_hint(shot->end(), path->empty() ? "/" : *path,
                     SimEntryState{n.kind, n.read_only, n.content, n.target});
  if (n.kind != kSimDirectory)
    return;
  const size_t length = path->size();
  for (const auto& child : n.children) {
    path->append(1, '/').append(child.first);
    snapshot_below(t, child.second, path, shot);
    path->resize(length);
  }
}

bool is_open(const SimTree& t, int node) {
  for (const auto& h : t.handles)
    if (h.second.node == node)
      return true;
  return false;
}

// Our directory handles share nothing: nobody opens or renames what they
// hold.  Our other handles share deletion and writing, and ask for nothing
// more, so they never refuse each other.
bool is_held_unshared(const SimTree& t, int node) {
  for (const auto& h : t.handles)
    if (h.second.node == node && h.second.how == kHoldDirectory)
      return true;
  return false;
}

// Wine deletes a marked entry by the full name each marking handle was
// opened by, and only where that name, links followed, still leads to the
// entry: a rename above it makes the deletion miss, and whatever stands at
// the name then is left alone, unless it is a link to the entry.  A
// directory goes only when empty.
void delete_by_name(SimTree* t, int node) {
  // A link held as itself is looked for as itself.
  const bool follow = t->nodes[node].kind != kSimLink;
  bool deleted = false;
  for (const std::string& path : t->nodes[node].marked_as) {
    Found at;
    Found reached;
    if (!resolve(*t, path, false, &at) ||
        !resolve(*t, path, follow, &reached) || reached.node != node ||
        at.parent < 0)
      continue;
    const SimNode& there = t->nodes[at.node];
    if (there.kind != kSimDirectory || there.children.empty()) {
      t->nodes[at.parent].children.erase(at.name);
      deleted = true;
    }
  }
  if (!deleted)
    t->missed.insert(node);
  t->nodes[node].marked_as.clear();
  t->nodes[node].pending.clear();
}

// The marked names of an entry go once nobody has it open any more.
void delete_if_pending(SimTree* t, int node) {
  SimNode& n = t->nodes[node];
  if (n.pending.empty() || is_open(*t, node) || n.use == kSimScanned)
    return;
  if (t->wine) {
    delete_by_name(t, node);
    return;
  }
  for (const auto& name : n.pending) {
    SimNode& parent = t->nodes[name.first];
    const auto it = parent.children.find(name.second);
    if (it != parent.children.end() && it->second == node)
      parent.children.erase(it);
  }
  n.pending.clear();
}

// The names |id| marked with POSIX semantics go with it, whoever else has
// the file open; a name unmarked since, or that leads elsewhere, stays.
void delete_posix_marks(SimTree* t, int id, int node) {
  const auto marks = t->posix_marks.find(id);
  if (marks == t->posix_marks.end())
    return;
  auto& pending = t->nodes[node].pending;
  for (const auto& name : marks->second) {
    const auto it = std::find(pending.begin(), pending.end(), name);
    if (it == pending.end())
      continue;
    pending.erase(it);
    SimNode& parent = t->nodes[name.first];
    const auto child = parent.children.find(name.second);
    if (child != parent.children.end() && child->second == node)
      parent.children.erase(child);
  }
  t->posix_marks.erase(marks);
}

void close_handle(SimTree* t, int id) {
  const int node = t->handles[id].node;
  t->handles.erase(id);
  delete_posix_marks(t, id, node);
  delete_if_pending(t, node);
}

int add_node(SimTree* t, int parent, const std::string& name, SimKind kind) {
  const int id = static_cast<int>(t->nodes.size());
  t->nodes.emplace_back();
  t->nodes[id].kind = kind;
  t->nodes[id].content = id;
  t->nodes[parent].children[name] = id;
  return id;
}

// True when the entry at |path| can be moved; |found| says where it is.
bool can_move(const SimTree& t, const std::string& path, Found* found) {
  // Renaming an entry opens it for deletion, which our unshared handles
  // refuse, and a marked entry to everybody; its directory is not opened,
  // and a new entry is made there whoever holds the directory.
  return resolve(t, path, false, found) && found->parent >= 0 &&
         !is_held_unshared(t, found->node) &&
         t.nodes[found->node].pending.empty();
}

// Moves the entry at |path| aside, to "/moved/N", unless something we hold
// unshared keeps it in place; |found| says where it was.  Handles and marks
// follow what they hold.
bool move_aside(SimTree* t, const std::string& path, Found* found) {
  if (!can_move(*t, path, found))
    return false;
  const std::string aside = std::to_string(t->moved++);
  t->moved_from["/moved/" + aside] = found->path;
  t->nodes[found->parent].children.erase(found->name);
  const int moved_dir = t->nodes[0].children.at("moved");
  t->nodes[moved_dir].children[aside] = found->node;
  for (auto& h : t->handles)
    if (h.second.parent == found->parent && h.second.name == found->name) {
      h.second.parent = moved_dir;
      h.second.name = aside;
    }
  for (auto& name : t->nodes[found->node].pending)
    if (name.first == found->parent && name.second == found->name)
      name = {moved_dir, aside};
  return true;
}

// Moves |f.path| aside and puts what |f| says in its place.
bool swap_entry(SimTree* t, const SimFault& f) {
  Found found;
  if (!move_aside(t, f.path, &found))
    return false;
  Found target;
  if (f.swap == kSwapHardLink && resolve(*t, f.target, true, &target)) {
    t->nodes[found.parent].children[found.name] = target.node;
  } else if (f.swap == kSwapPlainFile) {
    add_node(t, found.parent, found.name, kSimFile);
  } else {
    SimLinkMode mode = kSimWindowsLink;
    if (f.swap == kSwapWineLink)
      mode = resolve(*t, f.target, true, &target) &&
                     t->nodes[target.node].kind == kSimDirectory
                 ? kSimWineDirLink
                 : kSimWineFileLink;
    const int link = add_node(t, found.parent, found.name, kSimLink);
    t->nodes[link].target = f.target;
    t->nodes[link].link_mode = mode;
  }
  t->swapped = true;
  return true;
}

// True when a file can be made at |path|, in the directory |parent|.
// Nothing is made in a directory marked to go: Windows refuses it.
bool can_create(const SimTree& t, const std::string& path, Found* parent) {
  const size_t slash = path.rfind('/');
  return resolve(t, path.substr(0, slash), true, parent) &&
         t.nodes[parent->node].kind == kSimDirectory &&
         t.nodes[parent->node].pending.empty() &&
         t.nodes[parent->node].children.count(path.substr(slash + 1)) == 0;
}

bool create_entry(SimTree* t, const SimFault& f) {
  const std::string& path = f.path;
  Found parent;
  if (!can_create(*t, path, &parent))
    return false;
  add_node(t, parent.node, path.substr(path.rfind('/') + 1), kSimFile);
  t->created = true;
  t->created_in = parent.node;
  return true;
}

// The system closes every handle of a process that dies.
void kill_process(SimTree* t) {
  t->killed = true;
  t->fired_at[kFaultKill] = t->calls;
  while (!t->handles.empty())
    close_handle(t, t->handles.begin()->first);
  throw SimKilled();
}

// Makes the fault |f| happen, once the call it follows is made; true when
// it did.
bool apply_fault(SimTree* t, const SimFault& f) {
  Found found;
  switch (f.kind) {
    case kFaultKill: kill_process(t); return true;
    case kFaultSwap: return swap_entry(t, f);
    case kFaultMove: return move_aside(t, f.path, &found);
    case kFaultCreate: return create_entry(t, f);
    case kFaultRefuse:
    case kSimFaultKinds: break;
  }
  return false;
}

bool is_due(const SimTree& t, const SimFault& f) {
  return f.of == kSimCalls ? t.calls == f.call
                           : f.of == t.last_call && t.calls_of[f.of] == f.call;
}

// Counts a call of |kind|; the refusal due for it, null when none is.
const SimFault* begin_call(SimTree* t, SimCall kind) {
  ++t->calls_of[kind];
  ++t->calls;
  t->last_call = kind;
  for (const SimFault& f : t->faults.rows)
    if (f.kind == kFaultRefuse && is_due(*t, f)) {
      // A close cannot fail.
      if (kind == kCallClose) {
        if (t->faults.stop_when_missed)
          throw SimMissed();
        continue;
      }
      t->refused = kind;
      t->fired_at[kFaultRefuse] = t->calls;
      return &f;
    }
  return nullptr;
}

// What follows a call: the faults due after it, a kill first.
void end_call(SimTree* t) {
  if (t->after_call)
    t->after_call(*t, t->after_call_context);
  for (const SimFault& f : t->faults.rows)
    if (f.kind == kFaultKill && is_due(*t, f))
      apply_fault(t, f);
  for (const SimFault& f : t->faults.rows) {
    if (f.kind == kFaultKill || !is_due(*t, f))
      continue;
    if (apply_fault(t, f))
      t->fired_at[f.kind] = t->calls;
    else if (f.kind != kFaultRefuse && t->faults.stop_when_missed)
      throw SimMissed();
  }
}

bool fail(SimTree* t, int code, int* error) {
  *error = code;
  end_call(t);
  return false;
}

SimTree* tree_of(void* context) { return static_cast<SimTree*>(context); }

// A handle is its entry in the tree's map, which stays where it is until
// the handle closes.
SimHandle* handle_of(SimTree* /*t*/, SystemHandle handle) {
  return static_cast<SimHandle*>(handle);
}

// Why the node |found| may not be opened as |how|: 0 when it may.
int open_refusal(const SimTree& t, const Found& found, HoldHow how) {
  const SimNode& node = t.nodes[found.node];
  if (t.faults.handle_limit != 0 && t.handles.size() >= t.faults.handle_limit)
    return kErrorTooManyOpenFiles;
  const bool writes = how == kHoldFile;
  if (is_held_unshared(t, found.node) || node.use == kSimOpenByOther ||
      (how == kHoldDirectory && is_open(t, found.node)) ||
      (writes && node.use == kSimRunning))
    return kErrorSharingViolation;
  if (writes && node.kind != kSimDirectory && node.read_only)
    return kErrorAccessDenied;
  if (!node.pending.empty())
    return kErrorAccessDenied;
  return 0;
}

bool sim_hold(void* context, SystemHandle dir, const SystemPath& name,
              HoldHow how, SystemHandle* handle, int* error) {
  SimTree* t = tree_of(context);
  if (const SimFault* refusal = begin_call(t, kCallHold))
    return fail(t, refusal->error, error);
  Found found;
  const bool reached = dir ? resolve_for_open(*t, handle_of(t, dir)->node,
                                              handle_of(t, dir)->opened_as,
                                              sim_text(name), &found)
                           : resolve(*t, sim_text(name), true, &found);
  if (!reached)
    return fail(t, kErrorNotFound, error);
  if (const int refusal = open_refusal(*t, found, how))
    return fail(t, refusal, error);
  const int id = t->next_handle++;
  t->handles[id] = {id, found.node, found.parent, found.name, found.path, how};
  t->most_held = std::max(t->most_held, t->handles.size());
  *handle = &t->handles[id];
  end_call(t);
  return true;
}

bool sim_list(void* context, SystemHandle dir, size_t at_most,
              std::vector<ListedEntry>* entries, int* error) {
  SimTree* t = tree_of(context);
  if (const SimFault* refusal = begin_call(t, kCallList))
    return fail(t, refusal->error, error);
  const SimHandle* h = handle_of(t, dir);
  if (t->nodes[h->node].kind != kSimDirectory)
    return fail(t, kErrorAccessDenied, error);
  if (!t->first_listed.emplace(h->node, t->calls).second &&
      t->first_relisted == 0)
    t->first_relisted = t->calls;
  for (const auto& child : t->nodes[h->node].children) {
    if (entries->size() == at_most)
      break;
    ++t->listed;
    // The identity of what an open reaches: Wine's links lead on.
    Found opened;
    const EntryIdentity identity =
        t->listed_identities && resolve_for_open(*t, h->node, h->opened_as,
                                                 child.first, &opened)
            ? EntryIdentity{1, static_cast<uint64_t>(opened.node)}
            : EntryIdentity{0, 0};
    entries->push_back({sim_system_path(child.first),
                        attributes_of(*t, t->nodes[child.second], false),
                        identity});
  }
  end_call(t);
  return true;
}

bool sim_query(void* context, SystemHandle handle, uint32_t* attributes,
               EntryIdentity* identity, int* error) {
  SimTree* t = tree_of(context);
  if (const SimFault* refusal = begin_call(t, kCallQuery))
    return fail(t, refusal->error, error);
  const SimHandle* h = handle_of(t, handle);
  *attributes = attributes_of(*t, t->nodes[h->node], true);
  if (identity)
    *identity = t->held_identities
                    ? EntryIdentity{1, static_cast<uint64_t>(h->node)}
                    : EntryIdentity{0, 0};
  end_call(t);
  return true;
}

bool sim_held_name(void* context, SystemHandle handle, SystemPath* name,
                   int* error) {
  SimTree* t = tree_of(context);
  if (const SimFault* refusal = begin_call(t, kCallHeldName))
    return fail(t, refusal->error, error);
  *name = sim_system_path(handle_of(t, handle)->opened_as);
  end_call(t);
  return true;
}

bool sim_set_attributes(void* context, SystemHandle handle, uint32_t attributes,
                        int* error) {
  SimTree* t = tree_of(context);
  if (const SimFault* refusal = begin_call(t, kCallSetAttributes))
    return fail(t, refusal->error, error);
  t->nodes[handle_of(t, handle)->node].read_only =
      (attributes & kAttributeReadOnly) != 0;
  end_call(t);
  return true;
}

bool sim_set_delete_on_close(void* context, SystemHandle handle,
                             bool delete_on_close, int* error) {
  SimTree* t = tree_of(context);
  if (const SimFault* refusal =
          begin_call(t, delete_on_close ? kCallMark : kCallUnmark))
    return fail(t, refusal->error, error);
  const SimHandle* h = handle_of(t, handle);
  SimNode& node = t->nodes[h->node];
  if (delete_on_close && node.kind == kSimDirectory && !node.children.empty())
    return fail(t, kErrorDirectoryNotEmpty, error);
  if (delete_on_close &&
      (node.read_only || node.use == kSimRunning || node.use == kSimMapped))
    return fail(t, kErrorAccessDenied, error);
  const std::pair<int, std::string> name(h->parent, h->name);
  auto& pending = node.pending;
  pending.erase(std::remove(pending.begin(), pending.end(), name),
                pending.end());
  auto& marked_as = node.marked_as;
  marked_as.erase(std::remove(marked_as.begin(), marked_as.end(), h->opened_as),
                  marked_as.end());
  if (delete_on_close) {
    pending.push_back(name);
    if (t->posix_deletion && !t->wine)
      t->posix_marks[h->id].push_back(name);
    if (t->wine)
      marked_as.push_back(h->opened_as);
    if (t->first_marked == 0)
      t->first_marked = t->calls;
  }
  end_call(t);
  return true;
}

void sim_close(void* context, SystemHandle handle) {
  SimTree* t = tree_of(context);
  begin_call(t, kCallClose);
  close_handle(t, handle_of(t, handle)->id);
  end_call(t);
}

}  // namespace

bool sim_fault_can_happen(const SimTree& tree, const SimFault& f) {
  Found found;
  switch (f.kind) {
    case kFaultKill: return true;
    case kFaultSwap:
    case kFaultMove: return can_move(tree, f.path, &found);
    case kFaultCreate: return can_create(tree, f.path, &found);
    case kFaultRefuse: return tree.last_call != kCallClose;
    case kSimFaultKinds: break;
  }
  return false;
}

const SimFault* sim_fault(const SimFaults& faults, SimFaultKind kind) {
  for (const SimFault& f : faults.rows)
    if (f.kind == kind)
      return &f;
  return nullptr;
}

void sim_reset(SimTree* tree) {
  *tree = SimTree();
  tree->nodes.emplace_back();
  tree->nodes[0].kind = kSimDirectory;
  sim_add(tree, "/moved", kSimDirectory);
}

int sim_add(SimTree* tree, const std::string& path, SimKind kind) {
  const size_t slash = path.rfind('/');
  Found parent;
  resolve(*tree, path.substr(0, slash), true, &parent);
  return add_node(tree, parent.node, path.substr(slash + 1), kind);
}

void sim_add_name(SimTree* tree, const std::string& path,
                  const std::string& existing) {
  Found file;
  Found parent;
  resolve(*tree, existing, false, &file);
  const size_t slash = path.rfind('/');
  resolve(*tree, path.substr(0, slash), true, &parent);
  tree->nodes[parent.node].children[path.substr(slash + 1)] = file.node;
}

void sim_add_link(SimTree* tree, const std::string& path,
                  const std::string& target, SimLinkMode mode) {
  const int id = sim_add(tree, path, kSimLink);
  tree->nodes[id].target = target;
  tree->nodes[id].link_mode = mode;
}

SimNode* sim_node(SimTree* tree, const std::string& path) {
  Found found;
  return resolve(*tree, path, false, &found) ? &tree->nodes[found.node]
                                             : nullptr;
}

int sim_node_at(const SimTree& tree, const std::string& path) {
  Found found;
  return resolve(tree, path, false, &found) ? found.node : -1;
}

SimSnapshot sim_snapshot(const SimTree& tree) {
  SimSnapshot shot;
  std::string path;
  snapshot_below(tree, 0, &path, &shot);
  return shot;
}

bool sim_identity(SimTree* tree, const std::string& path,
                  EntryIdentity* identity) {
  Found found;
  if (!resolve(*tree, path, true, &found))
    return false;
  *identity = {1, static_cast<uint64_t>(found.node)};
  return true;
}

SystemPath sim_system_path(const std::string& text) {
  return SystemPath(text.begin(), text.end());
}

std::string sim_text(const SystemPath& path) {
  std::string text;
  for (const auto c : path)
    text += static_cast<char>(c);
  return text;
}

TreeSystem sim_tree_system(SimTree* tree) {
  return {tree,
          sim_hold,
          sim_list,
          sim_query,
          tree->wine ? sim_held_name : nullptr,
          sim_set_attributes,
          sim_set_delete_on_close,
          sim_close,
          tree->budget};
}

void sim_add_typical_install(SimTree* tree, const std::string& install) {
  sim_add(tree, install, kSimDirectory);
  sim_add(tree, install + "/1.0.0.5", kSimDirectory);
  sim_add(tree, install + "/1.0.0.5/app", kSimFile);
  sim_add(tree, install + "/1.0.0.4", kSimDirectory);
  sim_add(tree, install + "/1.0.0.4/first", kSimFile);
}
