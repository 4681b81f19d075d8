// SPDX-License-Identifier: Apache-2.0
#include "installdir/install_system.h"

namespace fs = std::filesystem;

namespace {

// Each real_* function ignores its context, which the real table leaves null, and passes its other
// arguments unchanged to the platform_* call of the same name. The unused first parameter only
// makes the signature fit InstallSystem's function pointer.
FileType real_file_type(void*, const fs::path& path) {
  return platform_file_type(path);
}

std::vector<fs::path> real_directory_entries(void*, const fs::path& dir) {
  return platform_directory_entries(dir);
}

bool real_same_entry(void*, const fs::path& a, const fs::path& b) {
  return platform_same_entry(a, b);
}

bool real_final_path(void*, const fs::path& path, fs::path* final) {
  return platform_final_path(path, final);
}

bool real_resolve_path(void*, const fs::path& path, fs::path* resolved) {
  return platform_resolve_path(path, resolved);
}

FileRead real_read_file(void*, const std::string& path, size_t limit,
                        ReadHow how, std::string* text) {
  return platform_read_file(path, limit, how, text);
}

FileRead real_read_file_head(void*, const std::string& path, size_t limit,
                             std::string* head, uint64_t* size) {
  return platform_read_file_head(path, limit, head, size);
}

bool real_names_program_image(void*, const std::string& file) {
  return platform_names_program_image(file);
}

// Takes no argument besides the context, as the platform call needs none.
unsigned real_image_machines(void*) { return platform_image_machines(); }

bool real_hold_directory(void*, const fs::path& dir) {
  return platform_hold_directory(dir);
}

void real_release_directory(void*) { platform_release_directory(); }

// |last_check| goes through as given, null included, so the platform removal alone decides whether
// it is asked.
bool real_remove_tree(void*, const fs::path& path, const fs::path& keep,
                      const LastCheck* last_check, TreeRefusal* refusal) {
  return platform_remove_tree(path, keep, last_check, refusal);
}

bool real_moved_aside(void*, const fs::path& path, AsideTree* tree) {
  return platform_moved_aside(path, tree);
}

bool real_put_back(void*, const fs::path& path, const AsideTree& tree) {
  return platform_put_back(path, tree);
}

bool real_change_directory(void*, const std::string& dir,
                           std::string* previous) {
  return platform_change_directory(dir, previous);
}

// Filled by position, so these names must follow InstallSystem's field order. final_path and
// resolve_path share one signature, so swapping them would still compile. The trailing nullptr
// fills the context field.
const InstallSystem kRealInstallSystem = {
    real_file_type,          real_directory_entries, real_same_entry,
    real_final_path,         real_resolve_path,      real_read_file,
    real_read_file_head,     real_names_program_image,
    real_image_machines,     real_hold_directory,    real_release_directory,
    real_remove_tree,        real_moved_aside,       real_put_back,
    real_change_directory,   nullptr,
};

}  // namespace

// Returns one constant table with static storage, so a caller may keep the reference for the whole
// run.
const InstallSystem& real_install_system() { return kRealInstallSystem; }
