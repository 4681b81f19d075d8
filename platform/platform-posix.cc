// SPDX-License-Identifier: Apache-2.0
// POSIX implementation of the platform layer.  No debugger channel exists,
// and "open" runs an executable file directly or hands anything else to
// xdg-open.  Removal is in removal-posix.cc.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include "platform/command_line.h"
#include "platform/platform.h"
#include "text/encoding.h"

extern char** environ;

const char kPathSeparator = '/';

void (*g_platform_step)(const char* step) = nullptr;

namespace {

void step(const char* what) {
  if (g_platform_step)
    g_platform_step(what);
}

bool is_executable_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

// Starts |arguments| (the program first, looked up on PATH when |search|) in
// |directory| (ours when empty) and does not wait for it.
int spawn(const std::vector<std::string>& arguments, bool search,
          const std::string& directory) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // The started program gets the default SIGPIPE back: ignoring it is our
  // choice, not the program's.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!directory.empty())
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  pid_t pid;
  const int result = search ? posix_spawnp(&pid, argv[0], &actions,
                                           &attributes, argv.data(), environ)
                            : posix_spawn(&pid, argv[0], &actions, &attributes,
                                          argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return result;
}

}  // namespace

void platform_harden_process() {
  // A console nobody reads any more must not end the run: output errors are
  // ignored like any other.
  signal(SIGPIPE, SIG_IGN);
}

bool platform_executable_path(std::string* path) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", &buffer[0], buffer.size());
    if (n < 0)
      return false;
    // A result that fills the buffer may have been cut: try a larger one.
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      *path = buffer;
      return true;
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string platform_parameter_line(int argc, char** argv) {
  return join_arguments(std::vector<std::string>(argv + 1, argv + argc));
}

void platform_debug_output(const char* /*text*/) {}

bool platform_open(const std::string& file, const std::string& params,
                   const std::string& directory, int* error) {
  // The same bound as on Windows, so that both builds refuse the same lines.
  if (!fits_command_line(utf16_length(file), utf16_length(params))) {
    *error = kCommandLineTooLong;
    return false;
  }
  std::vector<std::string> arguments;
  int result;
  if (is_executable_file(file)) {
    arguments = split_command_line(params);
    arguments.insert(arguments.begin(), file);
    result = spawn(arguments, false, directory);
  } else {
    result = spawn({"xdg-open", file}, true, directory);
  }
  if (result != 0)
    *error = result;
  return result == 0;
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

bool platform_change_directory(const std::string& dir, std::string* previous) {
  std::string had;
  std::string buffer(256, '\0');
  for (;;) {
    if (getcwd(&buffer[0], buffer.size())) {
      had = buffer.c_str();
      break;
    }
    // ENOENT: the directory was removed; nothing to tell.
    if (errno != ERANGE)
      break;
    buffer.resize(buffer.size() * 2);
  }
  if (chdir(dir.c_str()) != 0)
    return false;
  *previous = had;
  return true;
}

FileRead platform_read_file(const std::string& path, size_t limit, ReadHow how,
                            std::string* text) {
  step("read");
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

std::vector<std::filesystem::path> platform_directory_entries(
    const std::filesystem::path& dir) {
  step("list");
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
