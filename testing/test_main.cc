// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include "testing/test_directory.h"

#ifdef _WIN32
#include <process.h>
// Lets main call getpid under the same name on both platforms; the Microsoft C runtime spells it
// _getpid.
#define getpid _getpid
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// Set once in main, before any test runs; every test's directory is made beneath it.
fs::path g_root;
// The directory of the test under way, which test_directory() returns; it stays empty until the
// first test starts.
fs::path g_current;

// Gives each test a fresh directory and clears it away when the test passed.
struct TestDirectoryListener : testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo& info) override {
    // Suite and test joined by a dot, with slashes made underscores so the name is a single path
    // component: "Inst/Remove.Works/3" becomes "Inst_Remove.Works_3".
    std::string name = std::string(info.test_suite_name()) + "." + info.name();
    for (char& c : name)
      if (c == '/')
        c = '_';
    g_current = g_root / name;
    std::error_code error;
    // Errors are collected in |error| and ignored, here and below, so a directory that cannot be
    // made shows up as the test's own I/O failing.
    fs::remove_all(g_current, error);
    fs::create_directories(g_current, error);
  }
  void OnTestEnd(const testing::TestInfo& info) override {
    std::error_code error;
    // A failed test's directory is left in place, and its path is printed for a look after the
    // run.
    if (!info.result()->Failed())
      fs::remove_all(g_current, error);
    else
      fprintf(stderr, "kept test directory: %s\n", g_current.string().c_str());
  }
};

}  // namespace

fs::path test_directory() { return g_current; }

void write_file(const fs::path& path, const std::string& text) {
  std::error_code error;
  // Binary, so no newline is translated; trunc, so an existing file is replaced whole.
  fs::create_directories(path.parent_path(), error);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that fails to open leaves the stream failed, so the range is empty and so is the
  // result.
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  std::error_code error;
  // One root per process: CTest runs several of us side by side.
  g_root = fs::temp_directory_path(error) /
           ("kivo-tests-" + std::to_string(getpid()));
  testing::UnitTest::GetInstance()->listeners().Append(
      new TestDirectoryListener);
  const int result = RUN_ALL_TESTS();
  // The root, and every test directory kept in it, is removed only when all tests passed.
  if (result == 0)
    fs::remove_all(g_root, error);
  return result;
}
