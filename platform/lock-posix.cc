// SPDX-License-Identifier: Apache-2.0
// The directory lock on POSIX: an advisory lock on the directory itself.

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace {

// The descriptor whose lock this process holds; -1 for none.
int g_held_lock = -1;

}  // namespace

void platform_unlock_directory() {
  if (g_held_lock < 0)
    return;
  close(g_held_lock);
  g_held_lock = -1;
}

DirectoryLock platform_lock_directory(const std::string& dir, int timeout_ms) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return kLockFailed;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The descriptor stays open: the lock lives as long as the process,
    // unless it lets go.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      g_held_lock = fd;
      return kLockTaken;
    }
    const bool held = errno == EWOULDBLOCK || errno == EINTR;
    if (!held || std::chrono::steady_clock::now() >= deadline) {
      close(fd);
      return held ? kLockBusy : kLockFailed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
