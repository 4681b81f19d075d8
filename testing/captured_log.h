// SPDX-License-Identifier: Apache-2.0
// Collects the messages logged while it lives, as "<level>|<message>".
#ifndef KIVO_TESTING_CAPTURED_LOG_H_
#define KIVO_TESTING_CAPTURED_LOG_H_

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "log/log.h"

/// A log sink that keeps nothing.
inline void discard_log_message(int, const char*, va_list, void*) {}

// Installs itself as the global log sink for as long as it lives; copying is deleted because the
// sink's data pointer is this object's own address.
struct CapturedLog {
  std::vector<std::string> lines;

  CapturedLog() {
    g_log_sink = record;
    g_log_sink_data = this;
  }
  // Puts back console_log_sink, not whatever sink was set when this object was built.
  ~CapturedLog() {
    g_log_sink = console_log_sink;
    g_log_sink_data = nullptr;
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  __attribute__((format(printf, 2, 0))) static void record(int level,
                                                           const char* format,
                                                           va_list args,
                                                           void* data) {
    // vsnprintf cuts a longer message to 8191 characters and still ends it; level 2 with "disk
    // full" is kept as "2|disk full".
    char message[8192];
    vsnprintf(message, sizeof message, format, args);
    static_cast<CapturedLog*>(data)->lines.push_back(std::to_string(level) +
                                                     "|" + message);
  }
};

#endif  // KIVO_TESTING_CAPTURED_LOG_H_
