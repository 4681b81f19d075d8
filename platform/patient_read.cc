// SPDX-License-Identifier: Apache-2.0
#include "platform/patient_read.h"

#include <algorithm>
#include <string>

#include "platform/tree_removal.h"

namespace {

// One open and read; false with the error that stopped it.
bool read_once(const ReadSystem& system, size_t limit, std::string* text,
               int* error) {
  if (!system.open(system.context, error))
    return false;
  const bool read = system.read(system.context, limit, text, error);
  system.close(system.context);
  return read;
}

// Whether another process is in the way for a while only: a hold without
// sharing refuses the open, a locked range the read.
bool held_by_another(int error) {
  return error == kErrorSharingViolation || error == kErrorLockViolation;
}

}  // namespace

bool read_patiently(const ReadSystem& system, int patience_ms, size_t limit,
                    std::string* text, int* error) {
  const long long give_up = system.now_ms(system.context) + patience_ms;
  for (;;) {
    std::string content;
    if (read_once(system, limit, &content, error)) {
      *text = std::move(content);
      return true;
    }
    const long long left = give_up - system.now_ms(system.context);
    if (!held_by_another(*error) || left <= 0)
      return false;
    system.sleep_ms(system.context, static_cast<int>(std::min<long long>(
                                        left, kReadRetryMilliseconds)));
  }
}
