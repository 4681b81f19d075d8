// SPDX-License-Identifier: Apache-2.0
// kivo: starts the configured version of an application and removes the
// versions it no longer needs.

#include <cstdlib>

#include "installdir/installdir.h"
#include "log/log_file.h"
#include "platform/platform.h"
#include "starter/starter.h"

int main(int argc, char** argv) {
  // Before anything can load a library on our behalf.
  platform_harden_process();
  // One run at a time per install directory.  Taken before the log opens,
  // so that a waiting run never empties the log of the run ahead of it; a
  // run that could not take it adds its lines to that log instead.
  const DirectoryLock lock = lock_install_directory();
  // Without the log file, messages go to the console and the run goes on.
  open_log_file(lock == kLockTaken || lock == kLockTakenInSession);
  std::atexit(close_log_file);

  return run_starter(argc, argv, lock) ? 0 : -1;
}
