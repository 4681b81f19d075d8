// SPDX-License-Identifier: Apache-2.0
// Asking the system for a clean-only run of this executable with
// administrator rights, and recognising such a run.
//
// The request travels in two parts: the clean-only run's one argument,
// kCleanupArgument and a one-time token, and an object named after that
// token that the asking run creates before it asks and keeps while it
// waits.  Arguments alone are what any application could be given; only
// together with the object, which exists only while a run of this build
// waits for exactly that token, do they make a run clean-only.
#ifndef KIVO_PLATFORM_ELEVATION_H_
#define KIVO_PLATFORM_ELEVATION_H_

#include <string>

/// How a clean-only run that was asked for went, as the asking run saw it.
enum ElevatedOutcome {
  kElevatedDone,        // it ended with exit code 0
  kElevatedDeclined,    // the user declined to give the rights
  kElevatedNotStarted,  // the system did not start it; detail: error number
  kElevatedFailed,      // it ended with another exit code; detail: that code
  kElevatedTimedOut,    // it was still running when the wait ended
};

/// The one argument of a clean-only run is this, followed by the token.
inline constexpr char kCleanupArgument[] = "/kivo-elevated-cleanup:";

/// Starts this executable with administrator rights as a clean-only run
/// (on Windows through the shell's "runas" verb, which shows the user a
/// prompt), holding its token's object meanwhile, and waits at most
/// |timeout_ms| for it to end.  Stores in |detail| the system's error
/// number (kElevatedNotStarted) or the run's exit code (kElevatedFailed).
ElevatedOutcome platform_run_elevated_cleanup(int timeout_ms, int* detail);

/// True when a run waits for a clean-only run with |token|: its object
/// exists.  False wherever the system has no such objects.
bool platform_cleanup_token_waiting(const std::string& token);

#endif  // KIVO_PLATFORM_ELEVATION_H_
