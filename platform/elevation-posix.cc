// SPDX-License-Identifier: Apache-2.0
// No clean-only run with other rights here: a POSIX install directory is
// the user's own, or managed by the system's package manager.

#include <errno.h>

#include <string>

#include "platform/elevation.h"

ElevatedOutcome platform_run_elevated_cleanup(int /*timeout_ms*/,
                                              int* detail) {
  *detail = ENOSYS;
  return kElevatedNotStarted;
}

bool platform_cleanup_token_waiting(const std::string& /*token*/) {
  return false;
}
