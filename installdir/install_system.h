// SPDX-License-Identifier: Apache-2.0
// What the install directory's decisions (which version is stale, which one
// an update announces, what a removal may take) ask of the system, as one
// seam: the product passes real_install_system(), built on the platform_*
// calls; the tests pass an in-memory install directory
// (testing/simulated_install_directory.h) that can stop a run at any call.
// Every function takes the context first; each promises what its
// platform_* namesake in platform/platform.h promises.
#ifndef KIVO_INSTALLDIR_INSTALL_SYSTEM_H_
#define KIVO_INSTALLDIR_INSTALL_SYSTEM_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"

struct InstallSystem {
  /// What is at |path|, links followed.
  FileType (*file_type)(void* context, const std::filesystem::path& path);
  /// The entries of |dir|, "." and ".." left out; empty when unlistable.
  std::vector<std::filesystem::path> (*directory_entries)(
      void* context, const std::filesystem::path& dir);
  /// True when both exist and are the same entry, links followed.
  bool (*same_entry)(void* context, const std::filesystem::path& a,
                     const std::filesystem::path& b);
  /// |path| with every link followed; false when nothing is there.
  bool (*final_path)(void* context, const std::filesystem::path& path,
                     std::filesystem::path* final);
  /// |path| as the system reaches it, or would create it.
  bool (*resolve_path)(void* context, const std::filesystem::path& path,
                       std::filesystem::path* resolved);
  /// A whole file of at most |limit| bytes.
  FileRead (*read_file)(void* context, const std::string& path, size_t limit,
                        ReadHow how, std::string* text);
  /// The first |limit| bytes of a file, and its size.
  FileRead (*read_file_head)(void* context, const std::string& path,
                             size_t limit, std::string* head, uint64_t* size);
  /// True when the system starts |file| as a program image by its name.
  bool (*names_program_image)(void* context, const std::string& file);
  /// The ImageMachine flags of the images this system starts.
  unsigned (*image_machines)(void* context);
  /// Holds |dir| until release_directory: removals and moves of its
  /// entries reach them through what was held.
  bool (*hold_directory)(void* context, const std::filesystem::path& dir);
  void (*release_directory)(void* context);
  /// Removes the tree at |path| all or nothing, never the file |keep|,
  /// asking |last_check| (unless null) once the tree is held.
  bool (*remove_tree)(void* context, const std::filesystem::path& path,
                      const std::filesystem::path& keep,
                      const LastCheck* last_check, TreeRefusal* refusal);
  /// True when |path| is a tree a removal moved aside and left there.
  bool (*moved_aside)(void* context, const std::filesystem::path& path,
                      AsideTree* tree);
  /// Puts the tree moved aside to |path| back under its version's name,
  /// unless something stands there.
  bool (*put_back)(void* context, const std::filesystem::path& path,
                   const AsideTree& tree);
  /// Enters |dir|; |previous| gets the working directory it had.
  bool (*change_directory)(void* context, const std::string& dir,
                           std::string* previous);
  void* context;
};

/// The operating system itself, through platform/platform.h.
const InstallSystem& real_install_system();

#endif  // KIVO_INSTALLDIR_INSTALL_SYSTEM_H_
