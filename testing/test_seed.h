// SPDX-License-Identifier: Apache-2.0
// The seed of every randomised test, in one variable: KIVO_TEST_SEED gives
// one, else each run draws a fresh one; the seed is printed either way, and
// named by a failure, so that a failing run can be replayed.
#ifndef KIVO_TESTING_TEST_SEED_H_
#define KIVO_TESTING_TEST_SEED_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

/// The seed in environment variable |name|, when it holds one; a value that
/// is not a whole number ends the test run, rather than replaying seed 0.
inline bool seed_from_environment(const char* name, unsigned* seed) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (*text < '0' || *text > '9' || *end != '\0' || value > UINT32_MAX) {
    std::fprintf(stderr, "%s=%s is not a seed (a number below 2^32)\n", name,
                 text);
    std::exit(2);
  }
  *seed = static_cast<unsigned>(value);
  return true;
}

/// What a failure names, so that its seed can be replayed.
inline std::string replay_note(unsigned seed) {
  return "seed " + std::to_string(seed) +
         " (replay with KIVO_TEST_SEED=" + std::to_string(seed) + ")";
}

/// KIVO_TEST_SEED when set, else a fresh seed; prints which, and how to
/// replay it.
inline unsigned test_seed() {
  unsigned seed = 0;
  if (!seed_from_environment("KIVO_TEST_SEED", &seed))
    seed = std::random_device()();
  std::printf("%s\n", replay_note(seed).c_str());
  std::fflush(stdout);
  return seed;
}

/// The seeds a search tries, |first| up to but not including |first| +
/// |count|.
struct SeedRange {
  unsigned first;
  unsigned count;
};

/// A search from KIVO_TEST_SEED (else |first|) over KIVO_TEST_SEEDS seeds
/// (else |count|, or only that one seed when KIVO_TEST_SEED is set), so
/// that a failing seed replays alone and a longer search is one variable.
inline SeedRange test_seed_range(unsigned first, unsigned count) {
  SeedRange range{first, count};
  if (seed_from_environment("KIVO_TEST_SEED", &range.first)) range.count = 1;
  seed_from_environment("KIVO_TEST_SEEDS", &range.count);
  return range;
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
