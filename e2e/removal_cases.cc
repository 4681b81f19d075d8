// SPDX-License-Identifier: Apache-2.0
// The end-to-end cases of removing a stale version: versions too large to
// hold open at once, and links that point out of a stale version.

#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

// The typical install whose stale version holds 30,000 more files in 300
// directories: more entries than Wine lets its processes hold open at once.
std::vector<std::string> large_stale_version() {
  std::vector<std::string> layout = kTwoVersions;
  for (int directory = 0; directory < 300; ++directory)
    for (int file = 0; file < 100; ++file)
      layout.push_back("1.0.0.4/d" + std::to_string(directory) + "/f" +
                       std::to_string(file));
  return layout;
}

const Case kRemovalCases[] = {
    row("StaleVersionOfManyEntries")
        .holding(large_stale_version())
        .expect(kStarted),
    // A link to the configured program goes, the program stays.  Wine 8
    // shows a Unix link to a file as that file and deletes the file behind
    // it however it is opened (see the README), so this row is native only.
    row("FileLinkInsideStaleVersionNotFollowed")
        .native_only()
        .holding({"1.0.0.4/app{exe}", "1.0.0.4/app-link -> ../1.0.0.5/app",
                  "1.0.0.5/app{exe}"})
        .expect(kStarted),
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(RemovalCases, EndToEnd,
                         testing::ValuesIn(kRemovalCases), case_name);
