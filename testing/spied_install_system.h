// SPDX-License-Identifier: Apache-2.0
// The real system behind the decisions' seam, with a test's word before each
// call: |before| hears the call's name ("directory_entries", "remove_tree",
// ...) and its first path, and may change the disk in between, as another
// process would, or end the process.
#ifndef KIVO_TESTING_SPIED_INSTALL_SYSTEM_H_
#define KIVO_TESTING_SPIED_INSTALL_SYSTEM_H_

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "installdir/install_system.h"

struct SpiedInstallSystem {
  std::function<void(const std::string& call, const std::string& path)> before;
  /// Unless empty, told of each directory a removal lists, before anything
  /// listed goes (the removal's last check passes it on).
  std::function<void(const std::filesystem::path& dir)> listed;
};

namespace spied {

namespace fs = std::filesystem;

inline const InstallSystem& real() { return real_install_system(); }

inline void hear(void* context, const char* call, const std::string& path) {
  auto* spy = static_cast<SpiedInstallSystem*>(context);
  if (spy->before)
    spy->before(call, path);
}

inline FileType file_type(void* c, const fs::path& p) {
  hear(c, "file_type", p.u8string());
  return real().file_type(real().context, p);
}
inline std::vector<fs::path> directory_entries(void* c, const fs::path& d) {
  hear(c, "directory_entries", d.u8string());
  return real().directory_entries(real().context, d);
}
inline bool same_entry(void* c, const fs::path& a, const fs::path& b) {
  hear(c, "same_entry", a.u8string());
  return real().same_entry(real().context, a, b);
}
inline bool final_path(void* c, const fs::path& p, fs::path* f) {
  hear(c, "final_path", p.u8string());
  return real().final_path(real().context, p, f);
}
inline bool resolve_path(void* c, const fs::path& p, fs::path* r) {
  hear(c, "resolve_path", p.u8string());
  return real().resolve_path(real().context, p, r);
}
inline FileRead read_file(void* c, const std::string& p, size_t limit,
                          ReadHow how, std::string* text) {
  hear(c, "read_file", p);
  return real().read_file(real().context, p, limit, how, text);
}
inline FileRead read_file_head(void* c, const std::string& p, size_t limit,
                               std::string* head, uint64_t* size) {
  hear(c, "read_file_head", p);
  return real().read_file_head(real().context, p, limit, head, size);
}
inline bool names_program_image(void*, const std::string& file) {
  return real().names_program_image(real().context, file);
}
inline unsigned image_machines(void*) {
  return real().image_machines(real().context);
}
inline bool hold_directory(void* c, const fs::path& d) {
  hear(c, "hold_directory", d.u8string());
  return real().hold_directory(real().context, d);
}
inline void release_directory(void* c) {
  hear(c, "release_directory", std::string());
  real().release_directory(real().context);
}
// The removal's last check as it was, still asked through its own context,
// which |spy| hears of each listing beside.
struct ListenedCheck {
  const LastCheck* check;
  SpiedInstallSystem* spy;
};
inline bool ask_listened(void* context) {
  const auto* listened = static_cast<const ListenedCheck*>(context);
  return listened->check->may_remove(listened->check->context);
}
inline void tell_listened(const fs::path& dir, void* context) {
  const auto* listened = static_cast<const ListenedCheck*>(context);
  if (listened->check->listed)
    listened->check->listed(dir, listened->check->context);
  listened->spy->listed(dir);
}
inline bool remove_tree(void* c, const fs::path& p, const fs::path& keep,
                        const LastCheck* last_check, TreeRefusal* refusal) {
  hear(c, "remove_tree", p.u8string());
  auto* spy = static_cast<SpiedInstallSystem*>(c);
  // Only a removal with a last check tells of its listings: the cleanup's
  // removals all have one.
  if (!spy->listed || !last_check)
    return real().remove_tree(real().context, p, keep, last_check, refusal);
  ListenedCheck listened = {last_check, spy};
  const LastCheck check = {ask_listened, &listened, tell_listened};
  return real().remove_tree(real().context, p, keep, &check, refusal);
}
inline bool moved_aside(void* c, const fs::path& p, AsideTree* tree) {
  hear(c, "moved_aside", p.u8string());
  return real().moved_aside(real().context, p, tree);
}
inline bool put_back(void* c, const fs::path& p, const AsideTree& tree) {
  hear(c, "put_back", p.u8string());
  return real().put_back(real().context, p, tree);
}
inline bool change_directory(void* c, const std::string& d,
                             std::string* previous) {
  hear(c, "change_directory", d);
  return real().change_directory(real().context, d, previous);
}

}  // namespace spied

/// The real system, |spy| hearing each call first.
inline InstallSystem spied_install_system(SpiedInstallSystem* spy) {
  return {spied::file_type,      spied::directory_entries,
          spied::same_entry,     spied::final_path,
          spied::resolve_path,   spied::read_file,
          spied::read_file_head, spied::names_program_image,
          spied::image_machines, spied::hold_directory,
          spied::release_directory, spied::remove_tree,
          spied::moved_aside,    spied::put_back,
          spied::change_directory, spy};
}

#endif  // KIVO_TESTING_SPIED_INSTALL_SYSTEM_H_
