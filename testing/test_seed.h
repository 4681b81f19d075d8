// SPDX-License-Identifier: Apache-2.0
// The seed of a randomised test: fresh on every run unless KIVO_TEST_SEED
// gives one, and printed either way, so that a failing run can be replayed.
#ifndef KIVO_TESTING_TEST_SEED_H_
#define KIVO_TESTING_TEST_SEED_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

/// KIVO_TEST_SEED when set, else a fresh seed; prints which, and how to
/// replay it.
inline unsigned test_seed() {
  const char* replay = std::getenv("KIVO_TEST_SEED");
  const unsigned seed =
      replay != nullptr && *replay != '\0'
          ? static_cast<unsigned>(std::strtoul(replay, nullptr, 10))
          : std::random_device()();
  std::printf("seed %u (replay with KIVO_TEST_SEED=%u)\n", seed, seed);
  std::fflush(stdout);
  return seed;
}

/// What a failure names, so that its seed can be replayed.
inline std::string replay_note(unsigned seed) {
  return "seed " + std::to_string(seed) +
         " (replay with KIVO_TEST_SEED=" + std::to_string(seed) + ")";
}

/// A moment within |whole|, drawn from |random|: one seed gives the same
/// fractions of a run on a fast machine and a slow one.
inline std::chrono::milliseconds moment_within(std::chrono::milliseconds whole,
                                               std::mt19937* random) {
  const double fraction = std::uniform_real_distribution<double>(0, 1)(*random);
  return std::chrono::milliseconds(
      static_cast<int64_t>(fraction * static_cast<double>(whole.count())));
}

#endif  // KIVO_TESTING_TEST_SEED_H_
