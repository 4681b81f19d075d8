// SPDX-License-Identifier: Apache-2.0
// Starting the configured program on POSIX: an executable file runs
// directly, anything else is handed to xdg-open.

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/platform.h"
#include "text/encoding.h"

extern char** environ;

namespace {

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
