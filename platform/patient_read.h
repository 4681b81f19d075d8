// SPDX-License-Identifier: Apache-2.0
// A read of a whole file that waits a little for another process that has
// it: one that holds it open without sharing (a virus scanner, an indexer,
// an updater writing it) refuses the open; one that has locked a range of
// it refuses the read.  The calls go through ReadSystem, the Windows calls
// in the product and a scripted model in the tests.
#ifndef KIVO_PLATFORM_PATIENT_READ_H_
#define KIVO_PLATFORM_PATIENT_READ_H_

#include <cstddef>
#include <string>

struct ReadSystem {
  /// Opens the file; false with the system's error number in |error|.
  bool (*open)(void* context, int* error);
  /// Reads the open file whole, or up to one byte past |limit|, into
  /// |text|; false with the system's error number in |error| (0 when what
  /// opened is no file on disk).
  bool (*read)(void* context, size_t limit, std::string* text, int* error);
  /// Closes what open opened.
  void (*close)(void* context);
  /// Milliseconds on a clock that only goes forward, and a sleep on it.
  long long (*now_ms)(void* context);
  void (*sleep_ms)(void* context, int ms);
  void* context;
};

/// How often a refused read is tried again.
inline constexpr int kReadRetryMilliseconds = 50;

/// Opens and reads the file, trying both again every 50 ms for up to
/// |patience_ms| in all while the open meets kErrorSharingViolation or the
/// read kErrorLockViolation.  True with the file in |text|; false, |text|
/// unchanged, with the last error in |error|.
bool read_patiently(const ReadSystem& system, int patience_ms, size_t limit,
                    std::string* text, int* error);

#endif  // KIVO_PLATFORM_PATIENT_READ_H_
