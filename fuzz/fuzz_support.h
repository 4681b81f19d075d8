// SPDX-License-Identifier: Apache-2.0
// Pieces every fuzz target shares.  fuzz_support.cc, linked into each,
// silences the log before the first input: a run prints only libFuzzer's own
// report.
#ifndef KIVO_FUZZ_FUZZ_SUPPORT_H_
#define KIVO_FUZZ_FUZZ_SUPPORT_H_

#include <cstdio>
#include <cstdlib>

/// Stops the run with |what| on standard error when |holds| is false; the
/// abort is what makes libFuzzer save the input as a crash.
inline void check_invariant(bool holds, const char* what) {
  if (holds)
    return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

#endif  // KIVO_FUZZ_FUZZ_SUPPORT_H_
