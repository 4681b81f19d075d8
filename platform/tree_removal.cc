// SPDX-License-Identifier: Apache-2.0
// The removal engine.
//
// Its rule: every open goes through directories already held.  The tree is
// listed, each directory before its contents; then every entry is opened in
// that order, unshared, so that by the time an entry is opened each
// directory on its path is held and checked: none of them can be renamed
// or replaced by a link any more, and nobody can open what we hold.
//
// Nothing is marked for deletion until every entry is held and proved free.
// A process that dies (a kill, a crash, a logoff) has its handles closed by
// the system, and every entry marked by then goes: marking first and proving
// later would let a kill take part of a version that is in use.
#include "platform/tree_removal.h"

#include <utility>

namespace {

bool is_link(uint32_t attributes) {
  return (attributes & kAttributeReparsePoint) != 0;
}

// A directory we descend into: junctions and symbolic links are not.
bool is_real_directory(uint32_t attributes) {
  return (attributes & kAttributeDirectory) != 0 && !is_link(attributes);
}

// Neither a directory nor a link, as far as the attributes tell.
bool is_plain_file(uint32_t attributes) {
  return (attributes & (kAttributeDirectory | kAttributeReparsePoint)) == 0;
}

bool is_read_only(uint32_t attributes) {
  return (attributes & kAttributeReadOnly) != 0;
}

struct Entry {
  SystemPath path;
  uint32_t listed;          // its attributes when listed
  EntryIdentity listed_as;  // its identity when listed
  bool cleared;             // its read-only attribute is cleared for now
  EntryIdentity held_as;    // its identity once held
};

struct Held {
  SystemHandle handle;
  size_t entry;
  bool marked;
};

// One removal under way.
struct Removal {
  const TreeSystem& system;
  SystemPath::value_type separator;
  const TreeGuard& guard;
  TreeKept* kept;
  std::vector<Entry> entries;
  std::vector<Held> held;
};

// Records why the tree stays; the first reason is the one reported.
bool keep(Removal* r, TreeKeptBecause because, const SystemPath& entry,
          int error) {
  if (r->kept->because == kKeptNotKept) {
    r->kept->because = because;
    r->kept->entry = entry;
    r->kept->error = error;
  }
  return false;
}

// Appends the entries of |dir| to the removal, and its real subdirectories
// to |pending|.
bool list_directory_entries(Removal* r, const SystemPath& dir,
                            std::vector<SystemPath>* pending) {
  std::vector<ListedEntry> listed;
  int error = 0;
  if (!r->system.list(dir, &listed, &error))
    return keep(r, kKeptNotListed, dir, error);
  for (ListedEntry& entry : listed) {
    SystemPath path = dir + r->separator + entry.name;
    if (is_real_directory(entry.attributes))
      pending->push_back(path);
    r->entries.push_back(
        {std::move(path), entry.attributes, entry.identity, false, {0, 0}});
  }
  return true;
}

// Every entry of the tree at |root|, each directory before its contents,
// without entering links.  Iterative, so no depth can exhaust the stack.
bool collect(Removal* r, const SystemPath& root) {
  uint32_t attributes = 0;
  int error = 0;
  if (!r->system.attributes(root, &attributes, &error))
    return keep(r, kKeptNotListed, root, error);
  r->entries.push_back({root, attributes, {0, 0}, false, {0, 0}});
  std::vector<SystemPath> pending;
  if (is_real_directory(attributes))
    pending.push_back(root);
  while (!pending.empty()) {
    const SystemPath dir = std::move(pending.back());
    pending.pop_back();
    if (!list_directory_entries(r, dir, &pending))
      return false;
  }
  return true;
}

bool is_program(const Removal& r, const EntryIdentity& identity) {
  return r.guard.has_program && identity == r.guard.program;
}

// Checks the entry just held: still what the listing showed, and not the
// configured program.
bool prove_held(Removal* r, const Held& held) {
  Entry& entry = r->entries[held.entry];
  const bool unknown = entry.listed_as == EntryIdentity{0, 0};
  if (!is_real_directory(entry.listed) && is_program(*r, entry.listed_as))
    return keep(r, kKeptProgram, entry.path, 0);
  // A plain file is taken as listed, which saves a call for most entries:
  // opened as itself it is whatever now stands at its name, and that is
  // all its mark can delete, a link as a link, a directory only if empty.
  if (is_plain_file(entry.listed) && !is_read_only(entry.listed) &&
      !(unknown && r->guard.has_program))
    return true;
  uint32_t attributes = 0;
  int error = 0;
  // The identity costs a call on some systems: asked only for the
  // read-only files, held twice, and for what the listing showed none of.
  const bool needs_identity = !is_real_directory(entry.listed) &&
                              (is_read_only(entry.listed) || unknown);
  if (!r->system.query(held.handle, &attributes,
                       needs_identity ? &entry.held_as : nullptr, &error))
    return keep(r, kKeptRefused, entry.path, error);
  const uint32_t kind = kAttributeDirectory | kAttributeReparsePoint;
  // A link the system lists as one but opens as its target (Wine, for a
  // Unix link): marking it would delete the target.
  if (is_link(entry.listed) && !is_link(attributes))
    return keep(r, kKeptLinkFollowed, entry.path, 0);
  if ((attributes & kind) != (entry.listed & kind))
    return keep(r, kKeptChanged, entry.path, 0);
  if (!is_real_directory(attributes) && needs_identity &&
      is_program(*r, entry.held_as))
    return keep(r, kKeptProgram, entry.path, 0);
  return true;
}

// Opens the entry |index| as |how| into the held handles and proves it.
bool hold_and_prove(Removal* r, size_t index, HoldHow how) {
  const Entry& entry = r->entries[index];
  if (r->system.held_budget != 0 && r->held.size() >= r->system.held_budget)
    return keep(r, kKeptTooLarge, entry.path, 0);
  SystemHandle handle = nullptr;
  int error = 0;
  switch (r->system.hold(entry.path, how, &handle, &error)) {
    case kHoldOpened:
      r->held.push_back({handle, index, false});
      return prove_held(r, r->held.back());
    case kHoldInUse:
      return keep(r, kKeptInUse, entry.path, error);
    case kHoldExhausted:
      return keep(r, kKeptTooLarge, entry.path, error);
    case kHoldRefused:
      break;
  }
  return keep(r, kKeptRefused, entry.path, error);
}

// A read-only file opens for writing only once its attribute is gone.  It
// is held for its attributes first and cleared through that handle, which
// follows the file wherever it goes, so that the attribute can always be
// put back; then it is held for writing like any file.
bool hold_read_only_file(Removal* r, size_t index) {
  if (!hold_and_prove(r, index, kHoldAttributes))
    return false;
  Entry& entry = r->entries[index];
  int error = 0;
  if (!r->system.set_attributes(r->held.back().handle,
                                entry.listed & ~kAttributeReadOnly, &error))
    return keep(r, kKeptRefused, entry.path, error);
  entry.cleared = true;
  const EntryIdentity first = entry.held_as;
  return hold_and_prove(r, index, kHoldFile) &&
         (entry.held_as == first || keep(r, kKeptChanged, entry.path, 0));
}

bool hold_entry(Removal* r, size_t index) {
  const uint32_t listed = r->entries[index].listed;
  if ((listed & kAttributeDirectory) != 0)
    return hold_and_prove(r, index, kHoldDirectory);
  if (is_read_only(listed))
    return hold_read_only_file(r, index);
  return hold_and_prove(r, index, kHoldFile);
}

// Holds every entry, in listing order, each proved as it is held.  A tree
// larger than the budget is not even begun: holding part of it would only
// keep handles from everybody else for nothing.
bool hold_all(Removal* r) {
  if (r->system.held_budget != 0 && r->entries.size() > r->system.held_budget)
    return keep(r, kKeptTooLarge, r->entries.front().path, 0);
  for (size_t i = 0; i < r->entries.size(); ++i)
    if (!hold_entry(r, i))
      return false;
  return true;
}

// The caller's last word, asked while everything is held and unmarked.
bool last_check_agrees(Removal* r) {
  const LastCheck* check = r->guard.last_check;
  return check == nullptr || check->may_remove(check->context) ||
         keep(r, kKeptWanted, r->entries.front().path, 0);
}

// Marks every held entry but the real directories, which go last, once
// empty.  The system may still refuse a mark (a file mapped by another
// process that opens for writing but cannot be deleted).
bool mark_all(Removal* r) {
  for (Held& h : r->held) {
    const Entry& entry = r->entries[h.entry];
    if (is_real_directory(entry.listed))
      continue;
    int error = 0;
    if (!r->system.set_delete_on_close(h.handle, true, &error))
      return keep(r, kKeptInUse, entry.path, error);
    h.marked = true;
  }
  return true;
}

// Undoes what holding and marking did and lets every handle go: the tree
// is as it was.
void let_go(Removal* r) {
  int error = 0;
  for (const Held& h : r->held)
    if (h.marked)
      r->system.set_delete_on_close(h.handle, false, &error);
  for (const Held& h : r->held) {
    Entry& entry = r->entries[h.entry];
    if (entry.cleared &&
        r->system.set_attributes(h.handle, entry.listed, &error))
      entry.cleared = false;
  }
  for (auto it = r->held.rbegin(); it != r->held.rend(); ++it)
    r->system.close(it->handle);
  r->held.clear();
}

// The marked entries go as their handles close; then the directories,
// deepest first, each once it is empty.
bool delete_all(Removal* r) {
  std::vector<Held> directories;
  for (const Held& h : r->held) {
    if (h.marked)
      r->system.close(h.handle);
    else
      directories.push_back(h);
  }
  r->held.clear();
  bool removed = true;
  for (auto it = directories.rbegin(); it != directories.rend(); ++it) {
    const Entry& entry = r->entries[it->entry];
    int error = 0;
    // A read-only directory cannot be deleted either.
    const bool marked =
        (!is_read_only(entry.listed) ||
         r->system.set_attributes(
             it->handle, entry.listed & ~kAttributeReadOnly, &error)) &&
        r->system.set_delete_on_close(it->handle, true, &error);
    if (!marked)
      removed = keep(r, kKeptNotRemoved, entry.path, error);
    r->system.close(it->handle);
  }
  return removed;
}

// True when nothing is left at |root|: a file of ours that somebody moved
// elsewhere while we held it goes where it is, and whatever they put in its
// place stays.
bool is_gone(Removal* r, const SystemPath& root) {
  uint32_t attributes = 0;
  int error = 0;
  return !r->system.attributes(root, &attributes, &error) ||
         keep(r, kKeptChanged, root, 0);
}

}  // namespace

bool remove_tree_held(const TreeSystem& system, const SystemPath& root,
                      SystemPath::value_type separator, const TreeGuard& guard,
                      TreeKept* kept) {
  *kept = TreeKept();
  Removal r{system, separator, guard, kept, {}, {}};
  if (!collect(&r, root))
    return false;
  if (!hold_all(&r) || !last_check_agrees(&r) || !mark_all(&r)) {
    let_go(&r);
    return false;
  }
  return delete_all(&r) && is_gone(&r, root);
}

namespace {

const char* kept_phrase(TreeKeptBecause because) {
  switch (because) {
    case kKeptNotKept:
      return "removed";
    case kKeptInUse:
      return "in use";
    case kKeptChanged:
      return "changed while held";
    case kKeptRefused:
      return "refused";
    case kKeptTooLarge:
      return "too many entries to hold at once";
    case kKeptProgram:
      return "the configured program";
    case kKeptLinkFollowed:
      return "a link the system opens as its target";
    case kKeptNotListed:
      return "could not be listed";
    case kKeptNotRemoved:
      return "would not go";
    case kKeptWanted:
      return "wanted when checked again";
  }
  return "unknown";
}

}  // namespace

std::string tree_kept_reason(const TreeKept& kept) {
  std::string reason = kept_phrase(kept.because);
  if (kept.error != 0)
    reason += ", error " + std::to_string(kept.error);
  return reason;
}
