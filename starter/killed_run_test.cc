// SPDX-License-Identifier: Apache-2.0
// A run killed at each of its calls to the system, in the in-memory install
// directory, and the run after it: the twin of the end-to-end kill trial,
// whose kills land where the clock puts them; here every call is one, so a
// failure names the call and replays as it stands.  The killed run loses
// nothing that is not stale, and the next one finishes the cleanup: every
// stale version gone, nothing left moved aside, the configured version and a
// user's files as they were.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <string>

#include "log/log.h"
#include "starter/starter.h"
#include "testing/captured_log.h"
#include "testing/simulated_install_directory.h"

namespace {

// Two stale versions of a few files each, the configured 1.0.0.5, and a
// user's data beside them.
void set_up(SimInstall* sim, SimRemoval removal) {
  sim->removal = removal;
  sim->windows_names = removal == kSimRemovalHolding;
  sim_install_reset(sim);
  sim->working_directory = kSimInstallDir;
  sim_install_write(sim, sim_at("kivo.xml"),
                    "<KivoInfo><VersionInfo Version=\"5\" Path=\"1.0.0.5\" "
                    "File=\"app\"/></KivoInfo>");
  for (const char* version : {"1.0.0.3", "1.0.0.4", "1.0.0.5"})
    for (const char* file : {"app", "lib/a.dll", "lib/b.dll"}) {
      sim_install_make_directory(sim, sim_at(version) + "/lib");
      sim_install_write(sim, sim_at(version) + "/" + file, version);
    }
  sim_install_make_directory(sim, sim_at("data"));
  sim_install_write(sim, sim_at("data/keep.txt"), "a user's");
}

// What must stay whatever runs and dies: all but the stale versions and
// what a removal moved aside.
bool kept(const std::string& key) {
  return key.find("1.0.0.3") == std::string::npos &&
         key.find("1.0.0.4") == std::string::npos;
}

// Runs kivo's cleanup, killed at the call |killed| (0: never); true when it
// was.
bool run(SimInstall* sim, int killed) {
  sim->calls = 0;
  sim->on_call = [sim, killed](const SimInstallCall&) {
    if (sim->calls == killed)
      sim_install_kill(sim);
  };
  g_log_sink = discard_log_message;
  bool was_killed = false;
  try {
    configure_and_clean(sim_install_system(sim), kSimInstallDir, kLockTaken);
  } catch (const SimRunKilled&) {
    was_killed = true;
  }
  g_log_sink = console_log_sink;
  sim->killed = false;
  return was_killed || sim->killed;
}

class KilledRun : public testing::TestWithParam<SimRemoval> {};

TEST_P(KilledRun, LosesNothingAndTheNextOneFinishes) {
  SimInstall whole;
  set_up(&whole, GetParam());
  run(&whole, 0);
  const int calls = whole.calls;
  for (int killed = 1; killed <= calls; ++killed) {
    SCOPED_TRACE("killed at call " + std::to_string(killed) + " of " +
                 std::to_string(calls));
    SimInstall sim;
    set_up(&sim, GetParam());
    const auto before = sim.entries;
    ASSERT_TRUE(run(&sim, killed));
    for (const auto& entry : before)
      if (kept(entry.first)) {
        const SimEntry* now = sim_install_entry(sim, entry.first);
        ASSERT_TRUE(now && now->content == entry.second.content)
            << entry.first << " changed by the killed run";
      }
    run(&sim, 0);
    for (const auto& entry : sim.entries)
      EXPECT_TRUE(kept(entry.first)) << entry.first << " stays";
    EXPECT_EQ(sim.entries.size(),
              static_cast<size_t>(std::count_if(
                  before.begin(), before.end(),
                  [](const auto& entry) { return kept(entry.first); })));
  }
}

INSTANTIATE_TEST_SUITE_P(Removals, KilledRun,
                         testing::Values(kSimRemovalMovingAside,
                                         kSimRemovalHolding),
                         [](const testing::TestParamInfo<SimRemoval>& row) {
                           return std::string(row.param == kSimRemovalHolding
                                                  ? "Holding"
                                                  : "MovingAside");
                         });

}  // namespace
