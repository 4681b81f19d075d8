// SPDX-License-Identifier: Apache-2.0
#include <cstdarg>

#include "fuzz/fuzz_support.h"
#include "log/log.h"

namespace {

void drop_log_message(int /*level*/, const char* /*format*/, va_list /*args*/,
                      void* /*data*/) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  g_log_sink = drop_log_message;
  g_log_sink_data = nullptr;
  return 0;
}
