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
/// A link (symbolic link, junction, mount point) once link_attributes has
/// read the reparse tag; any reparse point as the system reports it.
const uint32_t kAttributeReparsePoint = 0x400;

/// The bit of a reparse tag that makes the reparse point a name surrogate:
/// a link to another name.  Other tags (a cloud file's placeholder) mark a
/// file or directory that is itself.
const uint32_t kReparseTagNameSurrogate = 0x20000000;

/// The attributes as the engine reads them: |attributes| as the system
/// reports them, with kAttributeReparsePoint kept only for a link, as its
/// |reparse_tag| says.  A reparse point with no tag given (0, which no
/// reparse point has) counts as a link.
uint32_t link_attributes(uint32_t attributes, uint32_t reparse_tag);

/// The system's error numbers the engine tells apart, as Windows gives
/// them; every other number means refused.
const int kErrorNotFound = 2;
const int kErrorTooManyOpenFiles = 4;
const int kErrorAccessDenied = 5;
const int kErrorNotEnoughMemory = 8;
const int kErrorSharingViolation = 32;
const int kErrorLockViolation = 33;
const int kErrorDirectoryNotEmpty = 145;
const int kErrorNoSystemResources = 1450;
const int kErrorNotEnoughQuota = 1816;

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
  /// Its identity, where the listing shows one ({0, 0} where not, or where
  /// the system cannot make it unique): the identity of what an open of
  /// the entry reaches.
  EntryIdentity identity;
};

/// What an open that failed with the system's error |error| means.
enum HoldOpen {
  kHoldOpened,
  kHoldInUse,      // another process has it open or runs it
  kHoldRefused,    // refused for another reason (access, gone, ...)
  kHoldExhausted,  // the system has no more handles to give
};

/// The one rule, for the product and the simulation alike.
HoldOpen hold_outcome(int error);

/// How an entry is held.
enum HoldHow {
  /// A directory the removal works below but leaves in place (the install
  /// directory), shared with everybody: for listing it and opening its
  /// entries through it.
  kHoldAbove,
  /// With no sharing, so that it can be neither opened nor renamed by
  /// anybody else while it is held; for listing it too.
  kHoldDirectory,
  /// For writing its data too, which the system refuses for a running
  /// program or a loaded library (kErrorSharingViolation), sharing only
  /// deletion and writing: nobody can read or run it while it is held, and
  /// a second name of the same file opens alike.
  kHoldFile,
  /// Shared as kHoldFile but without writing its data, which a read-only
  /// file refuses: to clear the attribute first.
  kHoldAttributes,
};

/// An open handle, as the system sees it.
typedef void* SystemHandle;

/// The system calls the engine makes, each given |context|.  Each that can
/// fail says so and stores the system's error number in |error|.
struct TreeSystem {
  void* context;
  /// Opens the entry |name| of the held directory |dir| itself, never
  /// through a link at its end, as |how| says; with a null |dir|, the
  /// path |name|, links on the way followed.
  bool (*hold)(void* context, SystemHandle dir, const SystemPath& name,
               HoldHow how, SystemHandle* handle, int* error);
  /// The entries of the held directory |dir|, "." and ".." left out, from
  /// the start: at most |at_most| of them, and then more may be there.
  /// False when the listing could not be read that far.
  bool (*list)(void* context, SystemHandle dir, size_t at_most,
               std::vector<ListedEntry>* entries, int* error);
  /// What the handle holds: its attributes and, unless |identity| is null,
  /// its identity.
  bool (*query)(void* context, SystemHandle handle, uint32_t* attributes,
                EntryIdentity* identity, int* error);
  /// The full name of what the handle holds, as the system knows it; null
  /// where the system opens a link as itself (then not needed).
  bool (*held_name)(void* context, SystemHandle handle, SystemPath* name,
                    int* error);
  bool (*set_attributes)(void* context, SystemHandle handle,
                         uint32_t attributes, int* error);
  /// Marks the held entry to go when the handle closes, or takes that back.
  bool (*set_delete_on_close)(void* context, SystemHandle handle,
                              bool delete_on_close, int* error);
  void (*close)(void* context, SystemHandle handle);
  /// At most this many entries held at once; 0 for as many as the system
  /// gives.
  size_t held_budget;
};

/// Why a tree stays.
enum TreeKeptBecause {
  kKeptNotKept,        // the tree is gone
  kKeptInUse,          // another process has an entry open, or runs it
  kKeptChanged,        // an entry changed between its listing and its hold
  kKeptRefused,        // the system refused to open or mark an entry
  kKeptTooLarge,       // more entries than can be held at once
  kKeptProgram,        // an entry is the configured program itself
  kKeptLinkFollowed,   // a link the system opens as its target, not itself
  kKeptNotListed,      // the tree could not be listed to its end
  kKeptNotRemoved,     // a directory would not go once its contents had
  kKeptWanted,         // the caller's last check wanted the tree after all
  kKeptPartlyRemoved,  // part went, then an entry would not go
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

/// Removes the entry |name| of the directory |above| (the install
/// directory) and the tree below it all or nothing.  |above| is held first
/// and every later open goes through a directory already held, so that no
/// directory renamed or swapped for a link meanwhile can lead the removal
/// anywhere else; the entry is held only as the identity |above|'s listing
/// shows.  Every entry is listed and held unshared and proved free (nobody
/// has it open, no program runs from it, it is still what the listing
/// showed, it is itself and not what a link leads to, it is not the
/// guarded program), every held directory is listed again to prove that
/// nothing appeared, went or was put in another's place meanwhile, and the
/// guard's last check has agreed, before the first is marked for deletion;
/// once all are marked, every directory is listed so once more, and a
/// change takes every mark back (on Windows a mark follows a file renamed
/// away, and a marked file can no longer be opened to be renamed).  Returns
/// true when the tree is gone; otherwise |kept| says which entry kept it and
/// why, and the tree is whole unless a directory would not go at the very end
/// (kKeptPartlyRemoved, or kKeptNotRemoved when nothing went).
/// |separator| joins a directory and a name.
bool remove_tree_held(const TreeSystem& system, const SystemPath& above,
                      const SystemPath& name, SystemPath::value_type separator,
                      const TreeGuard& guard, TreeKept* kept);

/// True when the system refused the tree for lack of rights: an entry (or
/// the directory above) that could not be opened, listed or deleted with
/// access denied.  A mark refused with access denied is an entry in use (a
/// mapped file), not this.
bool tree_kept_for_lack_of_rights(const TreeKept& kept);

/// Why |kept| kept its tree, in a few English words for the log, with the
/// system's error number when it gave one: "in use, error 32".
std::string tree_kept_reason(const TreeKept& kept);

#endif  // KIVO_PLATFORM_TREE_REMOVAL_H_
