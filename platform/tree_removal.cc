// SPDX-License-Identifier: Apache-2.0
// The removal engine.
//
// Its rule: every open goes through a directory already held.  The install
// directory is held first; the version is opened through it as the
// identity its listing shows, and every entry below through the directory
// it was listed in, itself held unshared by then: no directory renamed or
// swapped for a link, above the version or in it, can lead an open
// anywhere else, and nobody can open what we hold.
//
// Nothing is marked for deletion until every entry is held and proved free
// and every directory listed again shows nothing new; once all are marked,
// every directory is listed so again, and a change takes the marks back.  A
// process that dies (a kill, a crash, a logoff) has its handles closed by the
// system, and every entry marked by then goes: marking first and proving later
// would let a kill take part of a version that is in use.
#include "platform/tree_removal.h"

#include <algorithm>
#include <utility>

HoldOpen hold_outcome(int error) {
  switch (error) {
    case kErrorSharingViolation:
    case kErrorLockViolation: return kHoldInUse;
    case kErrorTooManyOpenFiles:
    case kErrorNoSystemResources:
    case kErrorNotEnoughMemory:
    case kErrorNotEnoughQuota: return kHoldExhausted;
    default: return kHoldRefused;
  }
}

uint32_t link_attributes(uint32_t attributes, uint32_t reparse_tag) {
  const bool not_a_link =
      reparse_tag != 0 && (reparse_tag & kReparseTagNameSurrogate) == 0;
  return not_a_link ? attributes & ~kAttributeReparsePoint : attributes;
}

namespace {

const size_t kNoParent = static_cast<size_t>(-1);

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

bool is_known(const EntryIdentity& identity) {
  return !(identity == EntryIdentity{0, 0});
}

struct Entry {
  SystemPath path;          // below the install directory: "1.0.0.4\\bin"
  SystemPath name;          // in its directory
  size_t parent;            // its directory's entry; kNoParent for the root
  uint32_t listed;          // its attributes when listed
  EntryIdentity listed_as;  // its identity when listed
  EntryIdentity held_as;    // its identity once held
  uint32_t held;            // its attributes once held, where asked
  SystemHandle handle;      // its last handle once held
  // The handle its read-only attribute was cleared through, while it is
  // cleared: the one file whose attribute this removal changed, and the
  // attributes that file had.
  SystemHandle cleared;
  uint32_t cleared_from;
  std::vector<ListedEntry> children;  // a directory's listing, by name
};

// The entry at |path| as its directory |parent| listed it, not yet held.
Entry listed_entry(const SystemPath& path, const ListedEntry& listed,
                   size_t parent) {
  return {path,
          listed.name,
          parent,
          listed.attributes,
          listed.identity,
          EntryIdentity{0, 0},
          0,
          nullptr,
          nullptr,
          0,
          {}};
}

struct Held {
  SystemHandle handle;
  size_t entry;
  bool marked;
};

// One removal under way.
struct Removal {
  const TreeSystem& system;
  const SystemPath& above;
  SystemPath::value_type separator;
  const TreeGuard& guard;
  TreeKept* kept;
  SystemHandle above_handle;
  SystemPath above_name;  // as the system names it, for held_name
  std::vector<Entry> entries;
  std::vector<Held> held;
};

// Records why the tree stays; the first reason is the one reported.
bool keep(Removal* r, TreeKeptBecause because, const SystemPath& entry,
          int error) {
  if (r->kept->because == kKeptNotKept) {
    r->kept->because = because;
    r->kept->entry = r->above + r->separator + entry;
    r->kept->error = error;
  }
  return false;
}

bool keep_entry(Removal* r, TreeKeptBecause because, size_t index,
                int error = 0) {
  return keep(r, because, r->entries[index].path, error);
}

// How many more handles the budget lets be held, the install
// directory's counted.
size_t budget_left(const Removal& r) {
  const size_t budget = r.system.held_budget;
  return budget == 0 ? static_cast<size_t>(-1)
                     : budget - std::min(budget, r.held.size() + 1);
}

// Holds the install directory and finds the tree's root in its listing.
bool hold_above(Removal* r, const SystemPath& name) {
  const TreeSystem& s = r->system;
  int error = 0;
  if (!s.hold(s.context, nullptr, r->above, kHoldAbove, &r->above_handle,
              &error)) {
    r->above_handle = nullptr;
    return keep(r, kKeptNotListed, name, error);
  }
  if (s.held_name &&
      !s.held_name(s.context, r->above_handle, &r->above_name, &error))
    return keep(r, kKeptRefused, name, error);
  std::vector<ListedEntry> listed;
  if (!s.list(s.context, r->above_handle, static_cast<size_t>(-1), &listed,
              &error))
    return keep(r, kKeptNotListed, name, error);
  for (const ListedEntry& entry : listed)
    if (entry.name == name) {
      r->entries.push_back(listed_entry(name, entry, kNoParent));
      return true;
    }
  return keep(r, kKeptNotListed, name, kErrorNotFound);
}

bool is_program(const Removal& r, const EntryIdentity& identity) {
  return r.guard.has_program && identity == r.guard.program;
}

// Opens the entry |index| through its directory as |how|, into the held
// handles.
bool hold(Removal* r, size_t index, HoldHow how) {
  Entry& entry = r->entries[index];
  // Too large is said of the whole tree.
  if (budget_left(*r) == 0)
    return keep_entry(r, kKeptTooLarge, 0);
  const SystemHandle dir = entry.parent == kNoParent
                               ? r->above_handle
                               : r->entries[entry.parent].handle;
  SystemHandle handle = nullptr;
  int error = 0;
  if (!r->system.hold(r->system.context, dir, entry.name, how, &handle,
                      &error)) {
    const HoldOpen outcome = hold_outcome(error);
    return keep_entry(r,
                      outcome == kHoldInUse       ? kKeptInUse
                      : outcome == kHoldExhausted ? kKeptTooLarge
                                                  : kKeptRefused,
                      index, error);
  }
  r->held.push_back({handle, index, false});
  entry.handle = handle;
  return true;
}

// Where the system may open a link as what it leads to, the held entry
// must be found under its own name.
bool is_itself(Removal* r, size_t index) {
  const TreeSystem& s = r->system;
  if (!s.held_name)
    return true;
  SystemPath name;
  int error = 0;
  if (!s.held_name(s.context, r->entries[index].handle, &name, &error))
    return keep_entry(r, kKeptRefused, index, error);
  if (name == r->above_name + r->separator + r->entries[index].path)
    return true;
  // No name: Wine's, once a directory above was renamed.  Another name: a
  // link followed.
  return keep_entry(r, name.empty() ? kKeptChanged : kKeptLinkFollowed, index);
}

// Asks what the held entry is and checks it against its listing.
bool query_held(Removal* r, size_t index, bool with_identity) {
  Entry& entry = r->entries[index];
  int error = 0;
  if (!r->system.query(r->system.context, entry.handle, &entry.held,
                       with_identity ? &entry.held_as : nullptr, &error))
    return keep_entry(r, kKeptRefused, index, error);
  const uint32_t attributes = entry.held;
  const uint32_t kind = kAttributeDirectory | kAttributeReparsePoint;
  // A link the system lists as one but opens as its target (Wine, for a
  // Unix link): marking it would delete the target.
  if (is_link(entry.listed) && !is_link(attributes))
    return keep_entry(r, kKeptLinkFollowed, index);
  if ((attributes & kind) != (entry.listed & kind))
    return keep_entry(r, kKeptChanged, index);
  if (with_identity && is_known(entry.listed_as) &&
      !(entry.held_as == entry.listed_as))
    return keep_entry(r, kKeptChanged, index);
  // A file the system gives no identity for cannot be told from the
  // program: it stays.
  if (with_identity && !is_real_directory(attributes) &&
      (is_program(*r, entry.held_as) ||
       (r->guard.has_program && !is_known(entry.held_as))))
    return keep_entry(r, kKeptProgram, index);
  return true;
}

bool by_name(const ListedEntry& a, const ListedEntry& b) {
  return a.name < b.name;
}

// How many more entries the budget lets be listed: each will be held, as
// is the install directory.
size_t room_to_list(const Removal& r) {
  const size_t budget = r.system.held_budget;
  const size_t needed = r.entries.size() + 1;
  if (budget == 0)
    return static_cast<size_t>(-1) - 1;
  return budget > needed ? budget - needed : 0;
}

// Appends the entries of the held directory |index|, but never more than
// the budget lets be held: listing stops one past.
bool list_held_directory(Removal* r, size_t index) {
  const size_t room = room_to_list(*r);
  std::vector<ListedEntry> listed;
  int error = 0;
  if (!r->system.list(r->system.context, r->entries[index].handle, room + 1,
                      &listed, &error))
    return keep_entry(r, kKeptNotListed, index, error);
  if (listed.size() > room)
    return keep_entry(r, kKeptTooLarge, 0);
  const SystemPath dir = r->entries[index].path;
  for (ListedEntry& entry : listed)
    r->entries.push_back(
        listed_entry(dir + r->separator + entry.name, entry, index));
  std::sort(listed.begin(), listed.end(), by_name);
  r->entries[index].children = std::move(listed);
  return true;
}

// Holds, proves and lists every real directory, each before its contents,
// without entering links: the whole tree is known, and every directory
// that leads to an entry held, before any file is opened.
bool hold_directories(Removal* r) {
  for (size_t i = 0; i < r->entries.size(); ++i) {
    if (!is_real_directory(r->entries[i].listed))
      continue;
    if (!hold(r, i, kHoldDirectory) || !is_itself(r, i) ||
        !query_held(r, i, true) || !list_held_directory(r, i))
      return false;
  }
  return true;
}

// Holds the entry |index| as |how| and proves it.
bool hold_and_prove(Removal* r, size_t index, HoldHow how) {
  const Entry& entry = r->entries[index];
  if (is_program(*r, entry.listed_as))
    return keep_entry(r, kKeptProgram, index);
  if (!hold(r, index, how) || !is_itself(r, index))
    return false;
  // A plain file is taken as listed, which saves a call for most entries:
  // opened as itself it is whatever now stands at its name, and that is
  // all its mark can delete, a link as a link.
  const bool unknown = !is_known(entry.listed_as);
  if (is_plain_file(entry.listed) && !is_read_only(entry.listed) &&
      !(unknown && r->guard.has_program))
    return true;
  // The identity costs a call on some systems: asked only for the
  // read-only files, held twice, and for what the listing showed none of.
  return query_held(r, index, is_read_only(entry.listed) || unknown);
}

// Clears the read-only attribute of the held entry |index| through its
// handle, if the held entry has it: what was listed may have been swapped
// since for another file, perhaps one outside the tree.  Only what was
// cleared is put back, through the same handle, which follows the file.
bool clear_read_only(Removal* r, size_t index, int* error) {
  Entry& entry = r->entries[index];
  if (!is_read_only(entry.held))
    return true;
  if (!r->system.set_attributes(r->system.context, entry.handle,
                                entry.held & ~kAttributeReadOnly, error))
    return false;
  entry.cleared = entry.handle;
  entry.cleared_from = entry.held;
  return true;
}

// Puts back the attribute that clear_read_only took off the entry |index|;
// false when the system refused.
bool restore_read_only(Removal* r, size_t index, int* error) {
  Entry& entry = r->entries[index];
  if (entry.cleared &&
      !r->system.set_attributes(r->system.context, entry.cleared,
                                entry.cleared_from, error))
    return false;
  entry.cleared = nullptr;
  return true;
}

// A read-only file opens for writing only once its attribute is gone.  It
// is held for its attributes first and cleared through that handle, so
// that the attribute can always be put back; then it is held for writing
// like any file.
bool hold_read_only_file(Removal* r, size_t index) {
  if (!hold_and_prove(r, index, kHoldAttributes))
    return false;
  Entry& entry = r->entries[index];
  int error = 0;
  if (!clear_read_only(r, index, &error))
    return keep_entry(r, kKeptRefused, index, error);
  const EntryIdentity first = entry.held_as;
  return hold(r, index, kHoldFile) && query_held(r, index, true) &&
         (entry.held_as == first || keep_entry(r, kKeptChanged, index));
}

// Holds every entry that is not a real directory, in listing order.
bool hold_the_rest(Removal* r) {
  for (size_t i = 0; i < r->entries.size(); ++i) {
    const uint32_t listed = r->entries[i].listed;
    if (is_real_directory(listed))
      continue;
    const bool held = (listed & kAttributeDirectory) != 0
                          ? hold_and_prove(r, i, kHoldDirectory)
                      : is_read_only(listed) ? hold_read_only_file(r, i)
                                             : hold_and_prove(r, i, kHoldFile);
    if (!held)
      return false;
  }
  return true;
}

// True when |now| is the entry |was| was when listed, as far as both
// listings tell.
bool same_listed(const ListedEntry& was, const ListedEntry& now) {
  const uint32_t kind = kAttributeDirectory | kAttributeReparsePoint;
  return (was.attributes & kind) == (now.attributes & kind) &&
         (!is_known(was.identity) || now.identity == was.identity);
}

// True when the held directory |index| shows the entries it showed when
// first listed, no more and no fewer, each still the same: one listing a
// directory, not a call a file.  An entry renamed out meanwhile, or
// swapped for another, is held all the same, and its mark would take it
// wherever it now is.
bool unchanged(Removal* r, size_t index) {
  const Entry& dir = r->entries[index];
  std::vector<ListedEntry> listed;
  int error = 0;
  if (!r->system.list(r->system.context, dir.handle, dir.children.size() + 1,
                      &listed, &error))
    return keep_entry(r, kKeptNotListed, index, error);
  for (const ListedEntry& entry : listed) {
    const auto was = std::lower_bound(dir.children.begin(), dir.children.end(),
                                      entry, by_name);
    if (was == dir.children.end() || was->name != entry.name ||
        !same_listed(*was, entry))
      return keep(r, kKeptChanged, dir.path + r->separator + entry.name, 0);
  }
  // Every name found, each once: as many as before means none went.
  return listed.size() == dir.children.size() ||
         keep_entry(r, kKeptChanged, index);
}

// Every held directory listed again: an entry created since its listing
// was never held, and marking the rest would take part of the version.
// Asked again once all are marked, when no marked entry opens to be
// renamed any more: one renamed away just before its mark is found.
bool nothing_appeared(Removal* r) {
  for (size_t i = 0; i < r->entries.size(); ++i)
    if (is_real_directory(r->entries[i].listed) && !unchanged(r, i))
      return false;
  return true;
}

// The caller's last word, asked while everything is held and unmarked.
bool last_check_agrees(Removal* r) {
  const LastCheck* check = r->guard.last_check;
  return check == nullptr || check->may_remove(check->context) ||
         keep_entry(r, kKeptWanted, 0);
}

// Marks every held entry but the real directories, which go last, once
// empty.  The system may still refuse a mark (a file mapped by another
// process that opens for writing but cannot be deleted).
bool mark_all(Removal* r) {
  for (Held& h : r->held) {
    if (is_real_directory(r->entries[h.entry].listed))
      continue;
    int error = 0;
    if (!r->system.set_delete_on_close(r->system.context, h.handle, true,
                                       &error))
      return keep_entry(r, kKeptInUse, h.entry, error);
    h.marked = true;
  }
  return true;
}

void close_above(Removal* r) {
  if (r->above_handle)
    r->system.close(r->system.context, r->above_handle);
  r->above_handle = nullptr;
}

// Takes every mark back.  An entry is unmarked through any of its handles;
// one that stays marked goes as its handles close: that is said, whatever
// kept the rest.
void unmark_all(Removal* r) {
  const TreeSystem& s = r->system;
  std::vector<bool> unmarked(r->entries.size(), false);
  std::vector<std::pair<size_t, int>> refused;
  for (const Held& h : r->held) {
    int error = 0;
    if (!h.marked)
      continue;
    if (s.set_delete_on_close(s.context, h.handle, false, &error))
      unmarked[h.entry] = true;
    else
      refused.emplace_back(h.entry, error);
  }
  for (const auto& entry : refused)
    if (!unmarked[entry.first]) {
      r->kept->because = kKeptNotKept;
      keep_entry(r, kKeptPartlyRemoved, entry.first, entry.second);
    }
}

// Undoes what holding and marking did and lets every handle go: the tree
// is as it was.
void let_go(Removal* r) {
  const TreeSystem& s = r->system;
  unmark_all(r);
  // A refusal leaves the file without its attribute, never another file
  // with one.
  for (const Held& h : r->held) {
    int ignored = 0;
    restore_read_only(r, h.entry, &ignored);
  }
  for (auto it = r->held.rbegin(); it != r->held.rend(); ++it)
    s.close(s.context, it->handle);
  r->held.clear();
  close_above(r);
}

// True unless the held directory |index| still shows every entry it was
// first listed with, each the same as far as the listings tell.  A mark is
// no proof that its entry went: Wine deletes by the name an entry was
// opened by, and misses once a directory above was renamed.  Nor is a
// name proof that it stayed: another process may have made a file of that
// name once ours went, which is what kept the directory.  A listing that
// fails counts as something gone.
bool lost_entries(Removal* r, size_t index) {
  const Entry& dir = r->entries[index];
  std::vector<ListedEntry> listed;
  int error = 0;
  if (!r->system.list(r->system.context, dir.handle, static_cast<size_t>(-1),
                      &listed, &error))
    return true;
  std::sort(listed.begin(), listed.end(), by_name);
  for (const ListedEntry& child : dir.children) {
    const auto now =
        std::lower_bound(listed.begin(), listed.end(), child, by_name);
    if (now == listed.end() || now->name != child.name ||
        !same_listed(child, *now))
      return true;
  }
  return false;
}

// Marks the held, emptied directory |h| and lets it go; where it stays,
// |lost| says whether any of its entries went.
bool delete_directory(Removal* r, const Held& h, bool* lost) {
  const TreeSystem& s = r->system;
  int error = 0;
  // A read-only directory cannot be deleted either; one that stays gets
  // its attribute back.
  const bool marked = clear_read_only(r, h.entry, &error) &&
                      s.set_delete_on_close(s.context, h.handle, true, &error);
  int ignored = 0;
  if (!marked) {
    restore_read_only(r, h.entry, &ignored);
    *lost = lost_entries(r, h.entry);
  }
  s.close(s.context, h.handle);
  return marked || keep_entry(r, kKeptNotRemoved, h.entry, error);
}

// The marked entries go as their handles close; then the directories,
// deepest first, each once it is empty.  Where one stays, what its own
// listing shows says whether anything went.
bool delete_all(Removal* r) {
  std::vector<Held> directories;
  for (const Held& h : r->held) {
    if (h.marked)
      r->system.close(r->system.context, h.handle);
    else
      directories.push_back(h);
  }
  r->held.clear();
  bool gone = true;
  bool went = false;
  for (auto it = directories.rbegin(); it != directories.rend(); ++it) {
    bool lost = false;
    gone = delete_directory(r, *it, &lost);
    went = went || lost;
  }
  // The root goes last, and only once empty: a directory below that
  // stayed has been moved out of it meanwhile, and the tree is gone.
  if (gone) {
    *r->kept = TreeKept();
    return true;
  }
  if (went && r->kept->because == kKeptNotRemoved)
    r->kept->because = kKeptPartlyRemoved;
  return false;
}

// True unless the root's name still shows in the install directory, listed
// through its handle.  Wine deletes a marked entry by the name it was
// opened by, and only while that name still leads to it: a directory above
// renamed after the names were checked makes every deletion miss, and the
// version stays, moved.  Its own mark took, so it was empty by then: what
// it held went.  A listing that fails leaves the marks' word where the
// system deletes what a handle holds; where it deletes by name (it names
// what a handle holds), nothing proves that the version went, and it may
// have in part: it is said partly removed.
bool is_gone(Removal* r) {
  std::vector<ListedEntry> listed;
  int error = 0;
  if (!r->system.list(r->system.context, r->above_handle,
                      static_cast<size_t>(-1), &listed, &error))
    return !r->system.held_name ||
           keep_entry(r, kKeptPartlyRemoved, 0, error);
  const Entry& root = r->entries[0];
  const ListedEntry was = {root.name, root.listed, root.listed_as};
  // Another process may have made an entry of its name once it went.
  for (const ListedEntry& entry : listed)
    if (entry.name == root.name && same_listed(was, entry))
      return keep_entry(
          r, root.children.empty() ? kKeptChanged : kKeptPartlyRemoved, 0);
  return true;
}

}  // namespace

bool remove_tree_held(const TreeSystem& system, const SystemPath& above,
                      const SystemPath& name, SystemPath::value_type separator,
                      const TreeGuard& guard, TreeKept* kept) {
  *kept = TreeKept();
  Removal r{system, above, separator, guard, kept, nullptr, {}, {}, {}};
  if (!hold_above(&r, name) || !hold_directories(&r) || !hold_the_rest(&r) ||
      !nothing_appeared(&r) || !last_check_agrees(&r) || !mark_all(&r) ||
      !nothing_appeared(&r)) {
    let_go(&r);
    return false;
  }
  const bool removed = delete_all(&r) && is_gone(&r);
  close_above(&r);
  return removed;
}
