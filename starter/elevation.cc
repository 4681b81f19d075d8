// SPDX-License-Identifier: Apache-2.0
#include "starter/elevation.h"

#include <cstring>
#include <string>

#include "log/log.h"
#include "platform/platform.h"

// Stays kOrdinaryRun unless enable_elevation_on_demand, or a test, sets it; main opens its own log
// file only for an ordinary run.
RunKind g_run_kind = kOrdinaryRun;
// Raised by ask_for_rights and passed to after_cleanup as asked_before, so a second finish_cleanup
// in the same run never asks again.
int g_elevation_prompts = 0;
// With run_elevated_cleanup null, finish_cleanup passes on_demand false: the default build neither
// asks nor lets go of the lock.
ElevationSystem g_elevation = {nullptr, nullptr, nullptr};

namespace {

// The adapters ignore the context so that the real system fits the same function pointers that a
// test fills with its own context.
ElevatedOutcome system_run_elevated_cleanup(void* /*context*/, int timeout_ms,
                                            int* detail) {
  return platform_run_elevated_cleanup(timeout_ms, detail);
}

void system_unlock(void* /*context*/) { platform_unlock_directory(); }

// A token as platform_run_elevated_cleanup makes them: 32 hex digits.
bool is_token(const std::string& token) {
  // The length is checked before the characters; only lowercase hex passes, so 31 digits, 33
  // characters or an uppercase digit are all refused.
  return token.size() == 32 &&
         token.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Detail is logged only for kElevatedNotStarted and kElevatedFailed; a timeout reports the wait
// itself, 20000 / 1000 = 20 s.
void log_outcome(ElevatedOutcome outcome, int detail) {
  switch (outcome) {
    case kElevatedDone:
      log_message(LOG_INFO, "elevated cleanup done");
      return;
    case kElevatedDeclined:
      log_message(LOG_WARNING, "elevated cleanup declined, stale versions kept!");
      return;
    case kElevatedNotStarted:
      log_message(LOG_WARNING,
                  "elevated cleanup not started, error %d, stale versions kept!",
                  detail);
      return;
    case kElevatedFailed:
      log_message(LOG_WARNING,
                  "elevated cleanup failed, exit code %d, stale versions may "
                  "remain!",
                  detail);
      return;
    case kElevatedTimedOut:
      log_message(LOG_WARNING, "elevated cleanup not done in %d s, not waited for!",
                  kElevatedWaitMilliseconds / 1000);
      return;
  }
}

// Asks once for the clean-only run and logs how it went.
void ask_for_rights() {
  // Counted before the request, so a declined, failed or timed-out request still uses up this
  // run's one prompt.
  ++g_elevation_prompts;
  log_message(LOG_INFO, "stale versions need administrator rights, asking...");
  // The clean-only run takes the lock itself; held here, it would keep
  // that run out for as long as this one waits for it.
  g_elevation.unlock(g_elevation.context);
  int detail = 0;
  const ElevatedOutcome outcome = g_elevation.run_elevated_cleanup(
      g_elevation.context, kElevatedWaitMilliseconds, &detail);
  log_outcome(outcome, detail);
}

}  // namespace

AfterCleanup after_cleanup(bool on_demand, RunKind kind,
                           const CleanupTally& tally, int asked_before) {
  const bool ordinary = kind == kOrdinaryRun;
  // Start depends on the kind alone. For example, {1, 1, 1} in an ordinary run of an asking build,
  // with no prompt before, gives ask true and start true, while a clean-only run with the same
  // tally gives false and false.
  return {on_demand && ordinary && asked_before == 0 &&
              tally.kept_for_rights > 0,
          ordinary};
}

RunKind run_kind_of(int argc, char** argv) {
  // Only argc == 2 qualifies: the request must be the one argument, not one among others. The bare
  // argument leaves an empty token, which is_token refuses.
  const size_t prefix = std::strlen(kCleanupArgument);
  if (argc != 2 || std::strncmp(argv[1], kCleanupArgument, prefix) != 0)
    return kOrdinaryRun;
  const std::string token = argv[1] + prefix;
  // is_token runs first, so platform_cleanup_token_waiting only ever sees 32 lowercase hex digits.
  return is_token(token) && platform_cleanup_token_waiting(token)
             ? kCleanOnlyRun
             : kUnaskedCleanOnlyRun;
}

void enable_elevation_on_demand(int argc, char** argv) {
  g_elevation = {nullptr, system_run_elevated_cleanup, system_unlock};
  g_run_kind = run_kind_of(argc, argv);
}

bool begin_run_kind() {
  switch (g_run_kind) {
    case kOrdinaryRun:
      return true;
    case kCleanOnlyRun:
      log_message(LOG_INFO,
                  "elevated cleanup: stale versions only, nothing started");
      return true;
    case kUnaskedCleanOnlyRun:
      log_message(LOG_ERROR, "elevated cleanup not asked for, nothing done!");
      return false;
  }
  // Reached only for a value outside the enum, which does nothing.
  return false;
}

bool finish_cleanup(const CleanupTally& tally, bool* succeeded) {
  // on_demand is just whether a system side is installed, so the default build with its null
  // pointer never asks.
  const AfterCleanup next =
      after_cleanup(g_elevation.run_elevated_cleanup != nullptr, g_run_kind,
                    tally, g_elevation_prompts);
  if (next.ask_for_rights)
    ask_for_rights();
  *succeeded = tally.kept_for_rights == 0 && tally.kept_otherwise == 0;
  return next.start_program;
}
