// SPDX-License-Identifier: Apache-2.0
// Arbitrary bytes as the content of kivo.xml, loaded through
// load_config_text, from memory: the file reading around it is not what can
// go wrong with odd content.  Besides crashes, sanitizer reports and slow
// inputs, the loader must keep its promise about TargetInfo: untouched on
// failure, version, path and file all filled on success, params left alone
// either way.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "starter/starter.h"

namespace {

bool same_record(const TargetRecord& a, const TargetRecord& b) {
  return a.version == b.version && a.path == b.path && a.file == b.file &&
         a.params == b.params;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  silence_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Values no kivo.xml in the corpus is likely to hold, so that a partial
  // update on failure shows.
  const TargetRecord sentinel = {"sentinel-version", "sentinel-path",
                                 "sentinel-file", "sentinel-params"};
  TargetInfo = sentinel;
  if (load_config_text(text)) {
    check_invariant(!TargetInfo.version.empty() && !TargetInfo.path.empty() &&
                        !TargetInfo.file.empty(),
                    "success fills version, path and file");
    check_invariant(TargetInfo.params == sentinel.params,
                    "loading leaves params alone");
  } else {
    check_invariant(same_record(TargetInfo, sentinel),
                    "failure leaves TargetInfo untouched");
  }
  return 0;
}
