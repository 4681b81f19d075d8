// SPDX-License-Identifier: Apache-2.0
// File-system helpers for the install directory, and the removal of stale
// version subdirectories.  Paths are UTF-8 text.
#ifndef KIVO_INSTALLDIR_INSTALLDIR_H_
#define KIVO_INSTALLDIR_INSTALLDIR_H_

#include <string>
#include <vector>

#include "installdir/install_system.h"
#include "platform/platform.h"

/// Stores in |dir| the directory holding the running executable, without a
/// trailing separator unless it is a root.  Returns false, leaving |dir|
/// alone, when the executable's own path cannot be had.
bool get_module_directory(std::string* dir);

/// True when something (file or directory) is at |path|, links followed.
bool path_exists(const std::string& path);

/// The last component of |path|; empty when it cannot be written as UTF-8.
std::string leaf_name(const std::string& path);

/// |text| with every byte passed through tolower.
std::string to_lower_copy(const std::string& text);

/// Full paths of the subdirectories of |dir| (links followed) when |kind| is
/// "dir" in any letter case; empty for any other kind, or when |dir| is not
/// a readable directory.
std::vector<std::string> list_directory(const std::string& dir,
                                        const std::string& kind);

/// True when |path| leads to a file, not a directory or anything else,
/// links followed.
bool is_file(const std::string& path);

/// Removes the file or tree at |path|, never following links, all or nothing
/// where the system can tell a file is in use, and never the file |keep|
/// under any name.  Never throws.  Unless |last_check| is null, it is asked
/// once the tree is held and before anything is deleted.  Returns true when
/// nothing is left at |path|; otherwise |refusal| says which entry kept it
/// and why.
bool remove_tree(const std::string& path, const std::string& keep,
                 const LastCheck* last_check, TreeRefusal* refusal);

/// True when |path| leads to a directory, links followed.
bool is_directory(const std::string& path);

/// |path| without its last component; empty when it cannot be written as
/// UTF-8.
std::string parent_directory(const std::string& path);

/// True when |name| is four runs of ASCII digits joined by dots, 1.0.0.5.
bool is_version_name(const std::string& name);

/// The first directory below the install directory named by the configured
/// |path| and |file| once "." and ".." are resolved, with '/' and '\' both
/// taken as separators; empty when they name none.
std::string configured_version_directory(const std::string& path,
                                         const std::string& file);

/// A version directory of an install directory, as a path resolves to it.
struct VersionDirectory {
  std::string path;  // where the system reaches it, links followed
  std::string name;  // its name in the install directory: a version name
};

/// Stores in |version| the version directory of the install directory |dir|
/// that the relative path |relative| resolves to by the system's own rules
/// (platform_resolve_path: on Windows the trailing dots and blanks of a name
/// dropped, "." and "..", links), or, when |below|, that holds what it
/// resolves to.  A version that is not there yet counts by the name it
/// would be created under.  False when it resolves to no version directory
/// of |dir|: to |dir| itself, outside it, to a name in it that is no
/// version name, below a version unless |below|, or nowhere; and for an
/// empty or absolute |relative|.
bool resolve_version_directory(const std::string& dir,
                               const std::string& relative, bool below,
                               VersionDirectory* version);
/// resolve_version_directory as |system| resolves paths.
bool resolve_version_directory(const InstallSystem& system,
                               const std::string& dir,
                               const std::string& relative, bool below,
                               VersionDirectory* version);

/// True when the subdirectory |leaf| of the install directory |dir| is
/// |version|: the same entry, or its name, so that a version not there yet,
/// or moved aside while its removal holds it, still counts.
bool is_version_directory(const VersionDirectory& version,
                          const std::string& dir, const std::string& leaf);
/// is_version_directory as |system| tells entries apart.
bool is_version_directory(const InstallSystem& system,
                          const VersionDirectory& version,
                          const std::string& dir, const std::string& leaf);

/// |dir| and |name| joined with the platform's separator.
std::string join_path(const std::string& dir, const std::string& name);

/// Asked for each stale version once its removal holds it whole and before
/// anything of it goes: true when the version named |leaf| may still go.
struct StaleCheck {
  bool (*still_stale)(const std::string& leaf, void* context);
  void* context;
};

/// What became of the stale versions a cleanup set out to remove.
struct CleanupTally {
  int removed = 0;
  /// Kept as the system refused this run the rights to remove them.
  int kept_for_rights = 0;
  /// Kept for any other reason: in use, wanted after all, a link, the
  /// rules forbidding any removal, ...
  int kept_otherwise = 0;
};

/// What a cleanup may do, besides keeping the configured version.
struct CleanupRules {
  /// False: nothing at all is removed.
  bool may_remove = true;
  /// Asked for each version before its removal begins and again once the
  /// removal holds it, unless its function is null: an update's version
  /// stays this way.
  StaleCheck last_check = {nullptr, nullptr};
  /// Unless null, counts what became of each stale version.
  CleanupTally* tally = nullptr;
};

/// Logs every subdirectory of the executable's directory and removes each
/// version among them except the one holding the configured target
/// |current|/|file|: the one its path names, any that the target's path
/// passes through on disk, and any that holds the file the target's path
/// leads to once every link is followed; and except any that the last check
/// of |rules| wants after all.  Removes nothing at all when
/// |rules| forbids it or the target is not a file.  Logs a warning for
/// every version that stays, whole or in part, after its removal was
/// logged, and then which entry kept it and why.
/// Returns false only when the directory has no subdirectories at all, or
/// cannot be had.
bool remove_stale_versions(const std::string& current, const std::string& file,
                           const CleanupRules& rules);

/// Waits until no other run works in the executable's directory, at most
/// 2 s, and keeps it to this process until the process ends.
/// kLockTakenInSession when only runs of this session are kept out;
/// kLockBusy when another run kept it longer; kLockFailed when it cannot be
/// locked at all, its own path included.
DirectoryLock lock_install_directory();

/// remove_stale_versions for the install directory |dir|.
bool remove_stale_versions_in(const std::string& dir,
                              const std::string& current,
                              const std::string& file,
                              const CleanupRules& rules);
/// remove_stale_versions_in on what |system| shows of |dir|.
bool remove_stale_versions_in(const InstallSystem& system,
                              const std::string& dir,
                              const std::string& current,
                              const std::string& file,
                              const CleanupRules& rules);

#endif  // KIVO_INSTALLDIR_INSTALLDIR_H_
