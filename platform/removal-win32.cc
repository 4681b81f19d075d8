// SPDX-License-Identifier: Apache-2.0
// Removing a stale version on Windows: the removal engine over the system's
// own calls, guarded by the configured program's identity.  Each removal
// holds the directory above its tree itself, and nothing is ever moved
// aside here.

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform-win32.h"
#include "platform/platform.h"
#include "platform/tree_removal.h"
#include "platform/tree_system-win32.h"

namespace {

// The configured program's identity, links followed, as the engine's
// system gives it.
bool program_guard(const std::filesystem::path& program, TreeGuard* guard) {
  if (program.empty())
    return true;
  const HANDLE handle = open_for_identity(program);
  if (handle == INVALID_HANDLE_VALUE)
    return GetLastError() == ERROR_FILE_NOT_FOUND ||
           GetLastError() == ERROR_PATH_NOT_FOUND;
  // Identified as the engine's listings and queries identify: a file
  // system that gives no identity at all guards nothing by it.
  int error = 0;
  const bool known = windows_file_identity(system_file_calls(), handle,
                                           &guard->program, &error);
  guard->has_program = known && !(guard->program == EntryIdentity{0, 0});
  CloseHandle(handle);
  return known;
}

}  // namespace

bool platform_remove_tree(const std::filesystem::path& path,
                          const std::filesystem::path& keep,
                          const LastCheck* last_check, TreeRefusal* refusal) {
  TreeGuard guard;
  guard.last_check = last_check;
  if (!program_guard(keep, &guard)) {
    // Unknown identity: nothing could be told from the program.
    refusal->entry = path.u8string();
    refusal->reason = "the configured program could not be identified";
    return false;
  }
  // The engine's own tests and the model of the NT calls put others'
  // changes between its calls; nothing here tells of its listings.
  const TreeSystem system = windows_tree_system();
  const std::wstring full = extended_path(path.wstring());
  const size_t slash = full.find_last_of(L'\\');
  TreeKept kept;
  const bool removed =
      remove_tree_held(system, full.substr(0, slash), full.substr(slash + 1),
                       L'\\', guard, &kept);
  if (!removed) {
    refusal->entry = narrow(plain_path(kept.entry));
    refusal->reason = tree_kept_reason(kept);
    refusal->lacks_rights = tree_kept_for_lack_of_rights(kept);
  }
  return removed;
}

// Each removal holds the directory above its tree itself, and nothing is
// ever moved aside here.
bool platform_hold_directory(const std::filesystem::path& /*dir*/) {
  return true;
}

void platform_release_directory() {}

bool platform_moved_aside(const std::filesystem::path& /*path*/,
                          AsideTree* /*tree*/) {
  return false;
}

bool platform_put_back(const std::filesystem::path& /*path*/,
                       const AsideTree& /*tree*/) {
  return false;
}
