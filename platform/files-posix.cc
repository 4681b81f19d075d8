// SPDX-License-Identifier: Apache-2.0
// Entries on POSIX: a directory's listing, an entry's kind and identity,
// and the final path the system gives an entry.  The rename that replaces
// nothing is in removal-posix.cc, beside the held directory it renames in.

#include <errno.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/platform.h"

std::vector<std::filesystem::path> platform_directory_entries(
    const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> entries;
  std::error_code error;
  std::filesystem::directory_iterator it(dir, error);
  for (; !error && it != std::filesystem::directory_iterator();
       it.increment(error))
    entries.push_back(it->path());
  return entries;
}

bool platform_drive_unavailable(const std::string& /*dir*/,
                                std::string* /*drive*/) {
  return false;
}

bool platform_same_entry(const std::filesystem::path& a,
                         const std::filesystem::path& b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool platform_final_path(const std::filesystem::path& path,
                         std::filesystem::path* final) {
  std::error_code error;
  *final = std::filesystem::canonical(path, error);
  return !error;
}

bool platform_resolve_path(const std::filesystem::path& path,
                           std::filesystem::path* resolved) {
  std::string text = std::filesystem::absolute(path).string();
  while (text.size() > 1 && text.back() == '/')
    text.pop_back();
  const std::filesystem::path trimmed(text);
  std::error_code error;
  *resolved = std::filesystem::canonical(trimmed, error);
  if (!error)
    return true;
  // Only a name that holds nothing at all is one an entry could be
  // created under: a link that leads nowhere is no such name.
  struct stat st;
  if (lstat(text.c_str(), &st) == 0 || errno != ENOENT)
    return false;
  const std::filesystem::path name = trimmed.filename();
  const std::filesystem::path parent =
      std::filesystem::canonical(trimmed.parent_path(), error);
  if (error || name == "." || name == "..")
    return false;
  *resolved = parent / name;
  return true;
}

FileType platform_file_type(const std::filesystem::path& path) {
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0)
    return kFileTypeNone;
  if (S_ISREG(st.st_mode))
    return kFileTypeFile;
  return S_ISDIR(st.st_mode) ? kFileTypeDirectory : kFileTypeOther;
}
