// SPDX-License-Identifier: Apache-2.0
// kivo: starts the configured version of an application and removes the
// versions it no longer needs.

#include <cstdlib>

#include "installdir/installdir.h"
#include "log/log_file.h"
#include "platform/platform.h"
#include "starter/elevation.h"
#include "starter/starter.h"

int main(int argc, char** argv) {
  // Before anything can load a library on our behalf.
  platform_harden_process();
#ifdef KIVO_ELEVATE_ON_DEMAND
  // Built to ask for administrator rights when a stale version needs them;
  // this may be the clean-only run that such a request starts.
  enable_elevation_on_demand(argc, argv);
#endif
  // One run at a time per install directory.  Taken before the log opens,
  // so that a waiting run never empties the log of the run ahead of it; a
  // run that could not take it adds its lines to that log instead.
  const DirectoryLock lock = lock_install_directory();
  // Without the log file, messages go to the console and the run goes on.
  // A clean-only run adds its lines as one block to the log of the run
  // that asked for it, which waits for it.
  open_log_file(g_run_kind == kOrdinaryRun &&
                (lock == kLockTaken || lock == kLockTakenInSession ||
                 lock == kLockTakenOutsideNamespace));
  std::atexit(close_log_file);

  return run_starter(argc, argv, lock) ? 0 : -1;
}
