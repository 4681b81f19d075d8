// SPDX-License-Identifier: Apache-2.0
// The process on POSIX: its set-up before anything else runs, the path of
// its own executable, its arguments, the debugger channel (none here), and
// its working directory.

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/platform.h"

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
