// SPDX-License-Identifier: Apache-2.0
// Reading a whole file on POSIX: never a FIFO's wait for a writer, and
// never past a limit.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "platform/platform.h"

FileRead platform_read_file(const std::string& path, size_t limit, ReadHow how,
                            std::string* text) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (how == kReadOnceNoLink)
    flags |= O_NOFOLLOW;
  const int fd = open(path.c_str(), flags);
  if (fd < 0)
    return errno == ENOENT ? kFileMissing : kFileUnreadable;
  struct stat st;
  bool read_whole = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  std::string content;
  // One byte past the limit tells a file that is too long, whatever its
  // size said when we looked.
  char buffer[8192];
  while (read_whole && content.size() <= limit) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0)
      break;
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      read_whole = false;
    else
      content.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  if (!read_whole || content.size() > limit)
    return kFileUnreadable;
  *text = std::move(content);
  return kFileRead;
}
