// POSIX implementation of the platform layer.  No debugger channel exists,
// "open" runs an executable file directly or hands anything else to
// xdg-open, and removal never follows symbolic links.

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include "platform/command_line.h"
#include "platform/platform.h"

extern char** environ;

const char kPathSeparator = '/';

namespace {

bool is_executable_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

// Starts |arguments| (the program first, looked up on PATH when |search|) and
// does not wait for it.
int spawn(const std::vector<std::string>& arguments, bool search) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  return search ? posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(),
                               environ)
                : posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(),
                              environ);
}

}  // namespace

void platform_harden_process() {}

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

std::vector<std::string> platform_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::string platform_parameter_line(int argc, char** argv) {
  return join_arguments(std::vector<std::string>(argv + 1, argv + argc));
}

void platform_debug_output(const char* /*text*/) {}

bool platform_open(const std::string& file, const std::string& params,
                   int* error) {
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
    result = spawn(arguments, false);
  } else {
    result = spawn({"xdg-open", file}, true);
  }
  if (result != 0)
    *error = result;
  return result == 0;
}

bool platform_read_file(const std::string& path, size_t limit,
                        std::string* text) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    return false;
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
    return false;
  *text = std::move(content);
  return true;
}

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

bool platform_remove_tree(const std::filesystem::path& path) {
  // remove_all never follows symbolic links: a link goes, its target stays.
  std::error_code error;
  std::filesystem::remove_all(path, error);
  return !error;
}

bool platform_same_entry(const std::filesystem::path& a,
                         const std::filesystem::path& b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
