// SPDX-License-Identifier: Apache-2.0
// The directory lock's protocol against the simulated object manager, whose
// private namespace lives as Windows documents it: runs that start and end
// in any order agree on one mutex, or wait, or are told they may not.
#include "platform/lock_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "testing/simulated_lock.h"
#include "testing/test_seed.h"

namespace {

const char kName[] = "kivo-0000";

// What one run got, and when its call ended.
struct LockRun {
  int process;
  DirectoryLock lock;
  long long started;
  long long ended;
};

// Starts a run of |process| at the world's time, waiting |timeout_ms|.
LockRun run_lock(SimLockWorld* world, int process, int timeout_ms = 2000) {
  SimLockCaller caller = {world, process};
  const long long started = world->now;
  world->running = process;
  const DirectoryLock lock =
      take_directory_lock(sim_lock_system(&caller), kName, timeout_ms);
  world->running = -1;
  return {process, lock, started, world->now};
}

bool taken(DirectoryLock lock) {
  return lock == kLockTaken || lock == kLockTakenInSession;
}

TEST(LockProtocol, ARunAloneTakesTheLockAndAnotherWaitsForIt) {
  SimLockWorld world;
  const int first = sim_lock_start(&world);
  EXPECT_EQ(run_lock(&world, first).lock, kLockTaken);
  const int second = sim_lock_start(&world);
  const LockRun busy = run_lock(&world, second, 300);
  EXPECT_EQ(busy.lock, kLockBusy);
  EXPECT_EQ(busy.ended - busy.started, 300) << "gave up without waiting";
  EXPECT_EQ(sim_lock_held(world, second), -1);
}

TEST(LockProtocol, AWaitingRunGetsTheMutexItsHolderAbandoned) {
  SimLockWorld world;
  const int first = sim_lock_start(&world, true, 100);
  ASSERT_EQ(run_lock(&world, first).lock, kLockTaken);
  const int mutex = sim_lock_held(world, first);
  const int second = sim_lock_start(&world);
  const LockRun waited = run_lock(&world, second);
  EXPECT_EQ(waited.lock, kLockTaken);
  EXPECT_EQ(waited.ended, 100);
  EXPECT_EQ(sim_lock_held(world, second), mutex);
}

// The creator ends while a run it kept waiting holds the mutex: the
// namespace neither opens nor can be made again.  A third run must not take
// any other lock meanwhile; once the holder ends too, the namespace is gone
// and made afresh.
TEST(LockProtocol, ARunNeverTakesAnotherLockWhileTheCreatorsNamespaceLives) {
  struct Case {
    const char* name;
    long long holder_ends;  // -1: not during the third run's wait
    DirectoryLock third_gets;
  };
  const Case cases[] = {
      {"holder stays", -1, kLockBusy},
      {"holder ends during the wait", 700, kLockTaken},
      {"holder ends at the very end of the wait", 2050, kLockTaken},
  };
  for (const Case& c : cases) {
    SimLockWorld world;
    const int creator = sim_lock_start(&world, true, 10);
    ASSERT_EQ(run_lock(&world, creator).lock, kLockTaken);
    const int holder = sim_lock_start(&world, true, c.holder_ends);
    ASSERT_EQ(run_lock(&world, holder).lock, kLockTaken) << c.name;
    ASSERT_EQ(world.now, 10) << c.name;
    sim_lock_advance(&world, 50);
    const int third = sim_lock_start(&world);
    const LockRun run = run_lock(&world, third);
    EXPECT_EQ(run.lock, c.third_gets) << c.name;
    EXPECT_LE(run.ended - run.started, 2000) << c.name;
    if (c.holder_ends < 0) {
      EXPECT_EQ(run.ended - run.started, 2000) << c.name;
      EXPECT_EQ(sim_lock_held(world, third), -1) << c.name;
      EXPECT_EQ(world.spaces.size(), 1u) << c.name;
    } else {
      // Within a retry of the namespace's end.
      EXPECT_GE(run.ended, c.holder_ends) << c.name;
      EXPECT_LE(run.ended, c.holder_ends + kNamespaceRetryMilliseconds)
          << c.name;
      EXPECT_EQ(world.spaces.size(), 2u) << c.name << ": made afresh";
    }
  }
}

// A run that cannot enter the namespace (not elevated) takes the system's
// name, which keeps such runs out of each other's way, and is told that it
// does not keep elevated runs out, whether the namespace is there or not.
TEST(LockProtocol, ARunDeniedTheNamespaceIsToldItIsLockedApart) {
  for (const bool namespace_there : {false, true}) {
    SimLockWorld world;
    if (namespace_there) {
      ASSERT_EQ(run_lock(&world, sim_lock_start(&world)).lock, kLockTaken);
    }
    const int plain = sim_lock_start(&world, false);
    const LockRun run = run_lock(&world, plain);
    EXPECT_EQ(run.lock, kLockTakenOutsideNamespace) << namespace_there;
    EXPECT_EQ(run.ended, run.started) << "a refusal is not worth a wait";
    const int mutex = sim_lock_held(world, plain);
    ASSERT_GE(mutex, 0);
    EXPECT_EQ(world.mutexes[mutex].space, -1);
    const int other = sim_lock_start(&world, false);
    EXPECT_EQ(run_lock(&world, other, 100).lock, kLockBusy);
  }
}

// A system without private namespaces (Wine): every run uses "Global\", or
// "Local\" where another process took the global name first, which the run
// is told.
TEST(LockProtocol, WithoutNamespacesEveryRunSharesTheSystemsNames) {
  struct Case {
    std::vector<std::string> squatted;
    DirectoryLock first, second;
  };
  const std::string global = std::string("Global\\") + kName;
  const std::string local = std::string("Local\\") + kName;
  const Case cases[] = {
      {{}, kLockTaken, kLockBusy},
      {{global}, kLockTakenInSession, kLockBusy},
      {{global, local}, kLockFailed, kLockFailed},
  };
  for (const Case& c : cases) {
    SimLockWorld world;
    world.namespaces = false;
    world.squatted = c.squatted;
    EXPECT_EQ(run_lock(&world, sim_lock_start(&world)).lock, c.first);
    EXPECT_EQ(run_lock(&world, sim_lock_start(&world), 100).lock, c.second);
    EXPECT_EQ(world.spaces.size(), 0u);
  }
}

// Runs that start and end in random order: no two hold a lock at once, a
// run that starts with nobody else about takes it, and no run waits past
// its timeout.
TEST(LockProtocol, RunsInAnyOrderNeverHoldTheLockTogether) {
  const unsigned seed = test_seed();
  std::mt19937 random(seed);
  for (int round = 0; round < 2000; ++round) {
    SimLockWorld world;
    std::vector<LockRun> runs;
    long long start = 0;
    for (int i = 0; i < 5; ++i) {
      start += std::uniform_int_distribution<int>(0, 300)(random);
      sim_lock_advance(&world, start);
      const bool alone =
          std::all_of(world.processes.begin(), world.processes.end(),
                      [](const SimLockProcess& p) { return p.ended; });
      const long long lifetime =
          std::uniform_int_distribution<int>(1, 3000)(random);
      const int process = sim_lock_start(&world, true, world.now + lifetime);
      const LockRun run = run_lock(&world, process);
      ASSERT_LE(run.ended - run.started, 2000) << replay_note(seed);
      if (alone) {
        ASSERT_EQ(run.lock, kLockTaken) << replay_note(seed);
      }
      if (world.processes[process].end_at < world.now)
        world.processes[process].end_at = world.now;
      for (const LockRun& other : runs) {
        if (taken(run.lock) && taken(other.lock)) {
          ASSERT_TRUE(world.processes[other.process].ended)
              << "runs " << other.process << " and " << process
              << " hold the lock together, round " << round << ", "
              << replay_note(seed);
        }
      }
      runs.push_back(run);
    }
  }
}

}  // namespace
