// SPDX-License-Identifier: Apache-2.0
// The log file on POSIX: kivo.log opened as itself, never through a link,
// and the previous run's log kept under a name of its own.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/platform.h"

namespace {

// A log file as platform_open_log_file takes it: a regular file with no
// other name and write bits.
bool is_plain_log(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_mode & 0222) != 0;
}

// Opens the log file |path| without following a link.  An existing file is
// opened without creating; only a name that holds nothing is created, and
// exclusively.
int open_log_descriptor(const std::filesystem::path& path) {
  const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  const int fd = open(path.c_str(), flags);
  if (fd >= 0 || errno != ENOENT)
    return fd;
  return open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
}

}  // namespace

bool platform_open_log_file(const std::filesystem::path& path,
                            uint64_t keep_at_most, std::fstream* stream,
                            uint64_t* size_found) {
  // Whatever is not a regular file is never opened: opening a pipe or a
  // device can block or act.
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return false;
  const int fd = open_log_descriptor(path);
  if (fd < 0)
    return false;
  // Checked again on what was opened, in case the name changed meanwhile.
  // A file without write bits is read-only even to root, who could write.
  bool plain = fstat(fd, &st) == 0 && is_plain_log(st);
  if (plain) {
    *size_found = static_cast<uint64_t>(st.st_size);
    if (*size_found > keep_at_most)
      plain = ftruncate(fd, 0) == 0;
  }
  // The stream opens the very file checked, through its descriptor.
  if (plain)
    stream->open("/proc/self/fd/" + std::to_string(fd),
                 std::ios::in | std::ios::out | std::ios::app);
  close(fd);
  return plain && stream->is_open();
}

PreviousLog platform_keep_previous_log(const std::filesystem::path& path,
                                       const std::filesystem::path& previous,
                                       uint64_t limit) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0)
    return errno == ENOENT ? kPreviousNone : kPreviousRefused;
  if (!is_plain_log(st))
    return kPreviousRefused;
  if (static_cast<uint64_t>(st.st_size) > limit)
    return kPreviousTooLarge;
  struct stat old;
  if (lstat(previous.c_str(), &old) == 0 ? !is_plain_log(old) : errno != ENOENT)
    return kPreviousRefused;
  // rename never follows a link, at either name.
  return rename(path.c_str(), previous.c_str()) == 0 ? kPreviousKept
                                                     : kPreviousRefused;
}
