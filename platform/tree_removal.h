// SPDX-License-Identifier: Apache-2.0
// The removal engine: deletes a directory tree all or nothing on a system
// that deletes an entry when the last handle marked for it closes.
//
// The engine decides; the system calls it makes go through TreeSystem, a
// small seam with the Windows implementation in the product and a simulated
// file system in the tests, where a kill, a link or a refusal can be put
// between any two calls.
#ifndef KIVO_PLATFORM_TREE_REMOVAL_H_
#define KIVO_PLATFORM_TREE_REMOVAL_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"

/// A path as the system takes it: UTF-16 on Windows, bytes elsewhere.
typedef std::filesystem::path::string_type SystemPath;

/// The attribute bits the engine reads, as the system reports them.
const uint32_t kAttributeReadOnly = 0x1;
const uint32_t kAttributeDirectory = 0x10;
const uint32_t kAttributeReparsePoint = 0x400;  // a symbolic link or junction

/// Which file an entry is: the same for every name of it.
struct EntryIdentity {
  uint64_t volume;
  uint64_t index;
};

inline bool operator==(const EntryIdentity& a, const EntryIdentity& b) {
  return a.volume == b.volume && a.index == b.index;
}

/// One entry of a directory listing.
struct ListedEntry {
  SystemPath name;
  uint32_t attributes;
  /// Its identity, where the listing shows one ({0, 0} where not): the
  /// identity of what an open of the entry reaches.
  EntryIdentity identity;
};

/// How an attempt to hold an entry ended.
enum HoldOpen {
  kHoldOpened,
  kHoldInUse,      // another process has it open or runs it
  kHoldRefused,    // refused for another reason (access, gone, ...)
  kHoldExhausted,  // the system has no more handles to give
};

/// How an entry is held.
enum HoldHow {
  /// With no sharing, so that it can be neither opened nor renamed by
  /// anybody else while it is held.
  kHoldDirectory,
  /// For writing its data too, which the system refuses for a running
  /// program or a loaded library (kHoldInUse), sharing only deletion and
  /// writing: nobody can read or run it while it is held, and a second name
  /// of the same file opens alike.
  kHoldFile,
  /// Shared as kHoldFile but without writing its data, which a read-only
  /// file refuses: to clear the attribute first.
  kHoldAttributes,
};

/// An open handle, as the system sees it.
typedef void* SystemHandle;

/// The system calls the engine makes.  Each that can fail says so and
/// stores the system's error number in |error|.
struct TreeSystem {
  /// The attributes of |path| itself: a link as a link.
  bool (*attributes)(const SystemPath& path, uint32_t* attributes, int* error);
  /// The entries of the directory |dir|, "." and ".." left out.  False when
  /// the listing could not be read to its end.
  bool (*list)(const SystemPath& dir, std::vector<ListedEntry>* entries,
               int* error);
  /// Opens |path| itself, never through a link at its end, for deletion and
  /// for setting its attributes, as |how| says.
  HoldOpen (*hold)(const SystemPath& path, HoldHow how, SystemHandle* handle,
                   int* error);
  /// What the handle holds: its attributes and, unless |identity| is null,
  /// its identity.
  bool (*query)(SystemHandle handle, uint32_t* attributes,
                EntryIdentity* identity, int* error);
  bool (*set_attributes)(SystemHandle handle, uint32_t attributes, int* error);
  /// Marks the held entry to go when the handle closes, or takes that back.
  bool (*set_delete_on_close)(SystemHandle handle, bool delete_on_close,
                              int* error);
  void (*close)(SystemHandle handle);
  /// At most this many handles held at once; 0 for as many as the system
  /// gives.
  size_t held_budget;
};

/// Why a tree stays.
enum TreeKeptBecause {
  kKeptNotKept,         // the tree is gone
  kKeptInUse,           // another process has an entry open, or runs it
  kKeptChanged,         // an entry changed between its listing and its hold
  kKeptRefused,         // the system refused to open or mark an entry
  kKeptTooLarge,        // more entries than can be held at once
  kKeptProgram,         // an entry is the configured program itself
  kKeptLinkFollowed,    // a link the system opens as its target, not itself
  kKeptNotListed,       // the tree could not be listed to its end
  kKeptNotRemoved,      // a directory would not go once its contents had
  kKeptWanted,          // the caller's last check wanted the tree after all
};

/// The first entry that kept a tree, and why.
struct TreeKept {
  TreeKeptBecause because = kKeptNotKept;
  SystemPath entry;
  int error = 0;  // the system's error number, 0 when it gave none
};

/// What the removal must never touch: the identity of the configured
/// program, when it is known.
struct TreeGuard {
  bool has_program = false;
  EntryIdentity program = {0, 0};
  /// Asked once, when every entry is held and proved and before the first
  /// is marked: false lets the tree go whole (kKeptWanted).  Null for
  /// always true.
  const LastCheck* last_check = nullptr;
};

/// Removes the file or directory tree at |root| all or nothing: every entry
/// is listed, then held unshared and proved free (nobody has it open, no
/// program runs from it, it is still what the listing showed, it is not the
/// guarded program) and the guard's last check has agreed, before the first
/// is marked for deletion.  A link is
/// removed as a link, never followed.  Returns true when the tree is gone;
/// otherwise |kept| says which entry kept it and why, and the tree is whole
/// unless a directory would not go at the very end (kKeptNotRemoved).
/// |separator| joins a directory and a name.
bool remove_tree_held(const TreeSystem& system, const SystemPath& root,
                      SystemPath::value_type separator, const TreeGuard& guard,
                      TreeKept* kept);

/// Why |kept| kept its tree, in a few English words for the log, with the
/// system's error number when it gave one: "in use, error 32".
std::string tree_kept_reason(const TreeKept& kept);

#endif  // KIVO_PLATFORM_TREE_REMOVAL_H_
