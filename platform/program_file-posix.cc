// SPDX-License-Identifier: Apache-2.0
// What the POSIX platform layer tells about the configured program before
// and after it is started: its first bytes, which machines' images the
// system runs, and what an error of its start means.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "platform/command_line.h"
#include "platform/platform.h"

FileRead platform_read_file_head(const std::string& path, size_t limit,
                                 std::string* head, uint64_t* size) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    return errno == ENOENT ? kFileMissing : kFileUnreadable;
  struct stat st;
  bool read_whole = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  std::string content(read_whole ? limit : 0, '\0');
  size_t filled = 0;
  while (read_whole && filled < limit) {
    const ssize_t n = read(fd, &content[filled], limit - filled);
    if (n == 0)
      break;
    if (n < 0 && errno != EINTR)
      read_whole = false;
    else if (n > 0)
      filled += static_cast<size_t>(n);
  }
  close(fd);
  if (!read_whole)
    return kFileUnreadable;
  content.resize(filled);
  *head = std::move(content);
  *size = static_cast<uint64_t>(st.st_size);
  return kFileRead;
}

unsigned platform_image_machines() {
#if defined(__aarch64__)
  return kMachineI386 | kMachineAmd64 | kMachineArm64;
#elif defined(__x86_64__)
  return kMachineI386 | kMachineAmd64;
#else
  return kMachineI386;
#endif
}

bool platform_names_program_image(const std::string& /*file*/) {
  // A program here is whatever the system runs: an ELF file, a script.
  return false;
}

const char* platform_open_error_text(int error) {
  switch (error) {
    case ENOENT: return "the file was not found";
    case EACCES: return "access denied";
    case ENOEXEC: return "not a valid program for this system";
    case ENOMEM: return "not enough memory";
    case kCommandLineTooLong: return "the command line is too long";
    default: return "see the system's list of error codes";
  }
}
