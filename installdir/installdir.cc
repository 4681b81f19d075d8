// SPDX-License-Identifier: Apache-2.0
#include "installdir/installdir.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "installdir/install_system.h"
#include "installdir/program_image.h"
#include "log/log.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace {

// Where the system's paths are UTF-16, converting text that is not UTF-8 (or a
// name that is not valid UTF-16) throws: such text names nothing, and the run
// goes on.  The empty path names nothing either.
fs::path to_path(const std::string& text) {
  try {
    return fs::u8path(text);
  } catch (const std::exception&) {
    return fs::path();
  }
}

// False when |path| has no UTF-8 form, a name no version of ours can have.
bool to_text(const fs::path& path, std::string* text) {
  try {
    *text = path.u8string();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Splits on both separators, dropping "." and empty parts and letting ".."
// take back the part before it.  Returns false when ".." climbs above the
// start.
bool normalize_parts(const std::string& text, std::vector<std::string>* parts) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = start;
    while (end < text.size() && !is_separator(text[end]))
      ++end;
    const std::string part = text.substr(start, end - start);
    if (part == "..") {
      if (parts->empty())
        return false;
      parts->pop_back();
    } else if (!part.empty() && part != ".") {
      parts->push_back(part);
    }
    start = end + 1;
  }
  return true;
}

// True when the path to |target|, taken step by step as the file system
// resolves it, passes through |directory|: the target itself, an ancestor,
// or a directory left again by ".." ("1.0.0.5/../1.0.0.4" needs 1.0.0.5 on
// a system that resolves ".." on disk).  Links, short names and letter case
// count as the file system sees them.  The walk starts at the root: a bare
// drive ("Z:") is the drive's working directory to Windows, which may be
// any directory at all.
bool on_target_path(const InstallSystem& system, const fs::path& directory,
                    const fs::path& target) {
  fs::path walked = target.root_path();
  for (const fs::path& part : target.relative_path()) {
    walked /= part;
    if (system.same_entry(system.context, walked, directory))
      return true;
  }
  return false;
}

FileType file_type(const InstallSystem& system, const std::string& path) {
  return system.file_type(system.context, to_path(path));
}

// list_directory's subdirectories, as |system| shows them.
std::vector<std::string> subdirectories(const InstallSystem& system,
                                        const std::string& dir) {
  std::vector<std::string> entries;
  const fs::path directory = to_path(dir);
  if (system.file_type(system.context, directory) != kFileTypeDirectory)
    return entries;
  for (const fs::path& entry :
       system.directory_entries(system.context, directory)) {
    if (system.file_type(system.context, entry) != kFileTypeDirectory)
      continue;
    std::string text;
    if (to_text(entry, &text))
      entries.push_back(text);
  }
  return entries;
}

// remove_tree through |system|.
bool remove_tree_in(const InstallSystem& system, const std::string& path,
                    const std::string& keep, const LastCheck* last_check,
                    TreeRefusal* refusal) {
  try {
    return system.remove_tree(system.context, to_path(path), to_path(keep),
                              last_check, refusal);
  } catch (const std::exception& error) {
    // What stays is tried again on the next run.
    *refusal = {path, error.what()};
    return false;
  } catch (...) {
    *refusal = {path, "unknown failure"};
    return false;
  }
}

}  // namespace

bool get_module_directory(std::string* dir) {
  std::string executable;
  std::string parent;
  if (!platform_executable_path(&executable) ||
      !to_text(to_path(executable).parent_path(), &parent) || parent.empty())
    return false;
  *dir = parent;
  return true;
}

bool path_exists(const std::string& path) {
  return file_type(real_install_system(), path) != kFileTypeNone;
}

std::string leaf_name(const std::string& path) {
  std::string leaf;
  to_text(to_path(path).filename(), &leaf);  // Empty on failure.
  return leaf;
}

std::string to_lower_copy(const std::string& text) {
  std::string lower = text;
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

std::vector<std::string> list_directory(const std::string& dir,
                                        const std::string& kind) {
  if (to_lower_copy(kind) != "dir")
    return std::vector<std::string>();
  return subdirectories(real_install_system(), dir);
}

bool is_file(const std::string& path) {
  return file_type(real_install_system(), path) == kFileTypeFile;
}

bool is_directory(const std::string& path) {
  return file_type(real_install_system(), path) == kFileTypeDirectory;
}

std::string parent_directory(const std::string& path) {
  std::string parent;
  to_text(to_path(path).parent_path(), &parent);  // Empty on failure.
  return parent;
}

bool remove_tree(const std::string& path, const std::string& keep,
                 const LastCheck* last_check, TreeRefusal* refusal) {
  return remove_tree_in(real_install_system(), path, keep, last_check,
                        refusal);
}

bool is_version_name(const std::string& name) {
  int groups = 1;
  bool digit_seen = false;
  for (char c : name) {
    if (c >= '0' && c <= '9') {
      digit_seen = true;
    } else if (c == '.' && digit_seen && groups < 4) {
      ++groups;
      digit_seen = false;
    } else {
      return false;
    }
  }
  return groups == 4 && digit_seen;
}

std::string configured_version_directory(const std::string& path,
                                         const std::string& file) {
  std::vector<std::string> parts;
  if (!normalize_parts(path + "/" + file, &parts) || parts.size() < 2)
    return std::string();
  return parts.front();
}

bool resolve_version_directory(const std::string& dir,
                               const std::string& relative, bool below,
                               VersionDirectory* version) {
  return resolve_version_directory(real_install_system(), dir, relative, below,
                                   version);
}

bool resolve_version_directory(const InstallSystem& system,
                               const std::string& dir,
                               const std::string& relative, bool below,
                               VersionDirectory* version) {
  const fs::path install = to_path(dir);
  fs::path resolved;
  if (to_path(relative).empty() || to_path(relative).has_root_path() ||
      !system.resolve_path(system.context, to_path(join_path(dir, relative)),
                           &resolved))
    return false;
  // The resolved path holds no link and no "..": the first of its
  // ancestors that lies in the install directory is the version.
  for (fs::path entry = resolved; entry.has_relative_path();
       entry = entry.parent_path()) {
    if (system.same_entry(system.context, entry.parent_path(), install)) {
      std::string name;
      if (!to_text(entry.filename(), &name) || !is_version_name(name) ||
          !to_text(entry, &version->path))
        return false;
      version->name = name;
      return true;
    }
    if (!below)
      return false;
  }
  return false;
}

bool is_version_directory(const VersionDirectory& version,
                          const std::string& dir, const std::string& leaf) {
  return is_version_directory(real_install_system(), version, dir, leaf);
}

bool is_version_directory(const InstallSystem& system,
                          const VersionDirectory& version,
                          const std::string& dir, const std::string& leaf) {
  return leaf == version.name ||
         system.same_entry(system.context, to_path(version.path),
                           to_path(join_path(dir, leaf)));
}

std::string join_path(const std::string& dir, const std::string& name) {
  return dir + kPathSeparator + name;
}

DirectoryLock lock_install_directory() {
  // Long enough for a run ahead of us to finish an ordinary cleanup, short
  // enough that nobody who holds the lock can make a start wait for long.
  const int kTimeoutMilliseconds = 2 * 1000;
  std::string dir;
  if (!get_module_directory(&dir))
    return kLockFailed;
  return platform_lock_directory(dir, kTimeoutMilliseconds);
}

bool remove_stale_versions(const std::string& current, const std::string& file,
                           const CleanupRules& rules) {
  std::string dir;
  return get_module_directory(&dir) &&
         remove_stale_versions_in(dir, current, file, rules);
}

namespace {

// The last check of one version's removal.
struct VersionCheck {
  const StaleCheck* check;
  std::string leaf;
};

bool version_still_stale(void* context) {
  const auto* version = static_cast<const VersionCheck*>(context);
  return version->check->still_stale(version->leaf, version->check->context);
}

// Removes the stale version |directory|, named |version|, and logs what
// kept it, if anything.  The last check is asked before the removal begins
// too: a version that an update announces stays without ever being held
// up, and with it one that the update announced since the run began.  It is
// asked again within the removal when |recheck_held|.
void remove_version(const InstallSystem& system, const std::string& directory,
                    const std::string& version,
                    const std::string& target, const CleanupRules& rules,
                    bool recheck_held) {
  VersionCheck check = {&rules.last_check, version};
  const LastCheck last_check = {version_still_stale, &check};
  const bool checked = rules.last_check.still_stale != nullptr;
  if (checked && !version_still_stale(&check))
    return;
  log_message(LOG_INFO, "remove file path:%s", directory.c_str());
  TreeRefusal refusal;
  const bool removed =
      remove_tree_in(system, directory, target,
                     checked && recheck_held ? &last_check : nullptr, &refusal);
  if (CleanupTally* tally = rules.tally)
    ++(removed                  ? tally->removed
       : refusal.lacks_rights ? tally->kept_for_rights
                              : tally->kept_otherwise);
  if (removed) {
    log_message(LOG_INFO, "removed:%s", directory.c_str());
    return;
  }
  log_message(LOG_WARNING, "remove file path error:%s", directory.c_str());
  log_message(LOG_INFO, "kept by:%s (%s)", refusal.entry.c_str(),
              refusal.reason.c_str());
  // Whatever stays is tried again on every start: once the program that
  // uses it ends, it goes.  The removal words it "in use" or "in use, error
  // N".
  if (refusal.reason.compare(0, 6, "in use") == 0)
    log_message(LOG_INFO, "in use, goes on a later start:%s",
                directory.c_str());
}

// True when the version a removal moved aside is wanted after all:
// configured, or announced by an update since.
bool wanted_again(const std::string& version, const std::string& current,
                  const std::string& keep, const CleanupRules& rules) {
  VersionCheck check = {&rules.last_check, version};
  return version == current || version == keep ||
         (rules.last_check.still_stale && !version_still_stale(&check));
}

// Says that |back| is in place again, and how much of it a removal took.
void log_put_back(const std::string& back, const AsideTree& aside) {
  if (aside.entries_gone == 0)
    log_message(LOG_INFO, "put back:%s", back.c_str());
  else if (aside.entries_gone == kAsideCutShort)
    log_message(LOG_WARNING,
                "put back, maybe incomplete (its removal was cut short):%s",
                back.c_str());
  else
    log_message(LOG_WARNING, "put back incomplete (%lld entries removed):%s",
                static_cast<long long>(aside.entries_gone), back.c_str());
}

// Puts back what a removal moved aside and left there where its version is
// wanted after all and nothing has taken its name meanwhile; |directories|
// then names it where it is.  Before the configured program is looked for:
// it may be in there.
void put_back_wanted(const InstallSystem& system,
                     std::vector<std::string>* directories,
                     const std::string& current, const std::string& keep,
                     const CleanupRules& rules) {
  for (std::string& directory : *directories) {
    AsideTree aside;
    if (!system.moved_aside(system.context, to_path(directory), &aside) ||
        !wanted_again(aside.version, current, keep, rules))
      continue;
    std::string back;
    to_text(to_path(directory).parent_path() / to_path(aside.version), &back);
    if (system.put_back(system.context, to_path(directory), aside)) {
      log_put_back(back, aside);
      directory = back;
    } else {
      log_message(LOG_WARNING, "left aside, as another stands in its place:%s",
                  directory.c_str());
    }
  }
}

// True when the configured program |target| can start, as far as its file
// shows; otherwise logs why nothing is removed.  Without a program that
// starts, a stray character in the configured path, or a broken update,
// would otherwise cost every version, the working one included.
bool target_can_start(const InstallSystem& system, const std::string& target) {
  if (file_type(system, target) != kFileTypeFile) {
    log_message(LOG_WARNING, "app file not found, nothing removed:%s",
                target.c_str());
    return false;
  }
  std::string head;
  uint64_t size = 0;
  std::string why = "unreadable";
  if (system.read_file_head(system.context, target, kImageHeadBytes, &head,
                            &size) == kFileRead &&
      program_can_start(head, size,
                        system.names_program_image(system.context, target),
                        system.image_machines(system.context), &why))
    return true;
  log_message(LOG_WARNING, "app file cannot start, nothing removed:%s (%s)",
              target.c_str(), why.c_str());
  return false;
}

}  // namespace

bool remove_stale_versions_in(const std::string& dir,
                              const std::string& current,
                              const std::string& file,
                              const CleanupRules& rules) {
  return remove_stale_versions_in(real_install_system(), dir, current, file,
                                  rules);
}

bool remove_stale_versions_in(const InstallSystem& system,
                              const std::string& dir,
                              const std::string& current,
                              const std::string& file,
                              const CleanupRules& rules) {
  // From here on nothing is removed or moved through the path |dir|: what
  // it leads to could change meanwhile.
  system.hold_directory(system.context, to_path(dir));
  std::vector<std::string> directories = subdirectories(system, dir);
  if (directories.empty()) {
    system.release_directory(system.context);
    return false;
  }
  const std::string keep = configured_version_directory(current, file);
  const std::string target = join_path(join_path(dir, current), file);
  if (rules.may_remove)
    put_back_wanted(system, &directories, current, keep, rules);
  const bool may_remove = rules.may_remove && target_can_start(system, target);
  // Where the target's links lead, when the system can tell; the removal
  // itself never deletes the target's file under any name either.
  fs::path final_target;
  system.final_path(system.context, to_path(target), &final_target);
  for (const std::string& directory : directories) {
    log_message(LOG_INFO, "the file path:%s", directory.c_str());
    // A tree moved aside stands for its version, under every rule.
    AsideTree aside;
    const bool moved_aside =
        may_remove &&
        system.moved_aside(system.context, to_path(directory), &aside);
    const std::string leaf =
        moved_aside ? aside.version : leaf_name(directory);
    if (!may_remove) {
      // A stale version, if this is one, stays: the rules forbid removal.
      if (rules.tally && is_version_name(leaf) && leaf != current &&
          leaf != keep)
        ++rules.tally->kept_otherwise;
      continue;
    }
    if (!is_version_name(leaf) || leaf == current ||
        leaf == keep ||
        on_target_path(system, to_path(directory), to_path(target)) ||
        (!final_target.empty() &&
         on_target_path(system, to_path(directory), final_target)))
      continue;
    remove_version(system, directory, leaf, target, rules, !moved_aside);
  }
  system.release_directory(system.context);
  return true;
}
