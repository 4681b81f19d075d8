// SPDX-License-Identifier: Apache-2.0
#include "installdir/installdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include "testing/captured_log.h"
#include "testing/test_directory.h"

namespace fs = std::filesystem;

namespace {

TEST(IsVersionName, AcceptsOnlyFourDottedRunsOfDigits) {
  const struct {
    std::string name;
    bool version;
  } cases[] = {
      {"1.0.0.5", true},
      {"10.2.33.4", true},
      {"0.0.0.0", true},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"v1.2.3.4", false},
      {"1.2.3.4a", false},
      {"1.0.0.5 ", false},
      {"1_2_3_4", false},
      {"1-2-3-4", false},
      {"20261211", false},
      {"1..2.3", false},
      {".1.2.3", false},
      {"1.2.3.", false},
      {"", false},
      {"\xd9\xa1.2.3.4", false},
      {std::string(5000, '7'), false},
      {std::string(3000, '1') + ".2.3." + std::string(3000, '4'), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_version_name(c.name), c.version) << c.name.substr(0, 40);
}

TEST(ConfiguredVersionDirectory, ResolvesDotsAndBothSeparators) {
  const struct {
    const char* path;
    const char* file;
    const char* directory;
  } cases[] = {
      {"1.0.0.5", "app.exe", "1.0.0.5"},
      {"1.0.0.5\\", "app.exe", "1.0.0.5"},
      {"1.0.0.5/", "app.exe", "1.0.0.5"},
      {".\\1.0.0.5", "app.exe", "1.0.0.5"},
      {"1.0.0.5\\bin", "app.exe", "1.0.0.5"},
      {".", "1.0.0.5\\app.exe", "1.0.0.5"},
      {"1.0.0.4\\..\\1.0.0.5", "app.exe", "1.0.0.5"},
      {".", "app.exe", ""},
      {"..\\elsewhere", "app.exe", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(configured_version_directory(c.path, c.file), c.directory)
        << c.path << " " << c.file;
}

#ifdef _WIN32
const bool kWindowsNames = true;
#else
const bool kWindowsNames = false;
#endif

// Every spelling of a Path in an install directory that holds 1.0.0.4,
// 1.0.0.5, x and data, with 1.0.0.6 there and not yet there: the version it
// resolves to is the one the system reaches, or would create, by that Path.
TEST(ResolveVersionDirectory, ResolvesAsTheSystemDoesThereOrNot) {
  const fs::path install = test_directory() / "install";
  for (const char* name : {"1.0.0.4", "1.0.0.5", "x", "data"})
    fs::create_directories(install / name);
  std::error_code error;
  fs::create_directory_symlink("1.0.0.6", install / "current", error);
  fs::create_directory_symlink("1.0.0.4", install / "1.0.0.7", error);
  const bool links = !error;
  const std::string dir = install.u8string();
  const std::string windows_only = kWindowsNames ? "1.0.0.6" : "";
  const struct {
    std::string path;
    std::string there;      // the version when 1.0.0.6 is there; "" none
    std::string not_there;  // and when it is not there yet
    bool needs_links;
  } cases[] = {
      {"1.0.0.6", "1.0.0.6", "1.0.0.6", false},
      {"1.0.0.6.", windows_only, windows_only, false},
      {"1.0.0.6 ", windows_only, windows_only, false},
      {"1.0.0.6. .", windows_only, windows_only, false},
      {"./1.0.0.6", "1.0.0.6", "1.0.0.6", false},
      {"1.0.0.6/", "1.0.0.6", "1.0.0.6", false},
      {"x/../1.0.0.6", "1.0.0.6", "1.0.0.6", false},
      // Windows takes ".." by name, POSIX on disk: there is no "none".
      {"none/../1.0.0.6", windows_only, windows_only, false},
      {"x\\..\\1.0.0.6", windows_only, windows_only, false},
      {"../install/1.0.0.6", "1.0.0.6", "1.0.0.6", false},
      {"data", "", "", false},
      {"1.0.0.6/sub", "", "", false},
      {(install / "1.0.0.6").u8string(), "", "", false},
      {"", "", "", false},
      {".", "", "", false},
      {"..", "", "", false},
      {"current", "1.0.0.6", "", true},  // a link, leading nowhere yet
      {"1.0.0.7", "1.0.0.4", "1.0.0.4", true},
  };
  for (const bool there : {true, false}) {
    if (there)
      fs::create_directories(install / "1.0.0.6" / "sub");
    else
      fs::remove_all(install / "1.0.0.6");
    for (const auto& c : cases) {
      if (c.needs_links && !links)
        continue;
      SCOPED_TRACE("\"" + c.path + (there ? "\", 1.0.0.6 there" : "\""));
      const std::string& expected = there ? c.there : c.not_there;
      VersionDirectory version;
      ASSERT_EQ(resolve_version_directory(dir, c.path, false, &version),
                !expected.empty());
      if (expected.empty())
        continue;
      EXPECT_EQ(version.name, expected);
      EXPECT_TRUE(is_version_directory(version, dir, expected));
      EXPECT_FALSE(is_version_directory(version, dir, "1.0.0.5"));
    }
  }
  if (!links)
    GTEST_SKIP() << "the link cases could not be set up here";
}

// kivo.xml's Path may lead into its version: that one is the version then.
TEST(ResolveVersionDirectory, FindsTheVersionAPathLeadsInto) {
  const fs::path install = test_directory() / "install";
  fs::create_directories(install / "1.0.0.5" / "bin");
  const std::string dir = install.u8string();
  VersionDirectory version;
  for (const char* path : {"1.0.0.5/bin", "1.0.0.5/bin/none", "1.0.0.5"}) {
    ASSERT_TRUE(resolve_version_directory(dir, path, true, &version)) << path;
    EXPECT_EQ(version.name, "1.0.0.5") << path;
  }
  for (const char* path : {"1.0.0.5/none/deeper", "..", "."})
    EXPECT_FALSE(resolve_version_directory(dir, path, true, &version)) << path;
}

// Makes the subdirectories |names| (each holding a file) below the test
// directory.
void make_directories(const std::vector<std::string>& names) {
  for (const std::string& name : names)
    write_file(test_directory() / fs::u8path(name) / "app.exe", "app");
}

std::vector<std::string> remaining_directories() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(test_directory()))
    names.push_back(entry.path().filename().u8string());
  std::sort(names.begin(), names.end());
  return names;
}

// Keeps the file at |path| from being deleted while it lives: held open
// without sharing on Windows, marked immutable elsewhere (which needs the
// right to do so).
struct UndeletableFile {
  explicit UndeletableFile(const fs::path& path) : path_(path) {
#ifdef _WIN32
    handle_ = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                          0, nullptr);
    in_force_ = handle_ != INVALID_HANDLE_VALUE;
#else
    in_force_ = set_immutable(true);
#endif
  }
  ~UndeletableFile() {
#ifdef _WIN32
    if (in_force_)
      CloseHandle(handle_);
#else
    if (in_force_)
      set_immutable(false);
#endif
  }
  UndeletableFile(const UndeletableFile&) = delete;
  UndeletableFile& operator=(const UndeletableFile&) = delete;
  bool in_force() const { return in_force_; }

#ifdef _WIN32
  HANDLE handle_;
#else
  bool set_immutable(bool on) {
    const int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0)
      return false;
    int flags = 0;
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return done;
  }
#endif
  fs::path path_;
  bool in_force_ = false;
};

TEST(RemoveStaleVersions, KeepsTheConfiguredVersionAndAllThatAreNoVersions) {
  make_directories({"1.0.0.4", "1.0.0.5", "1.0.0.6", "logs"});
  CapturedLog log;
  EXPECT_TRUE(remove_stale_versions_in(test_directory().u8string(), "1.0.0.5",
                                       "app.exe", CleanupRules()));
  EXPECT_EQ(remaining_directories(),
            (std::vector<std::string>{"1.0.0.5", "logs"}));
  const std::string dir = test_directory().u8string();
  std::vector<std::string> removed;
  for (const std::string& line : log.lines) {
    EXPECT_EQ(line.rfind("1|", 0), 0U) << line;
    if (line.find("remove file path:") != std::string::npos)
      removed.push_back(line);
  }
  EXPECT_EQ(log.lines.size(), 6U);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{
                         "1|remove file path:" + join_path(dir, "1.0.0.4"),
                         "1|remove file path:" + join_path(dir, "1.0.0.6")}));
}

TEST(RemoveStaleVersions, KeepsTheConfiguredVersionHoweverItsPathIsWritten) {
#ifdef _WIN32
  const bool backslash_separates = true;
#else
  // Natively a backslash is part of a name: such a target is not there, and
  // then nothing goes at all.
  const bool backslash_separates = false;
#endif
  const struct {
    const char* path;
    const char* file;
    bool stale_goes;
  } cases[] = {
      {"1.0.0.5\\", "app.exe", backslash_separates},
      {"1.0.0.5/", "app.exe", true},
      {".\\1.0.0.5", "app.exe", backslash_separates},
      {"./1.0.0.5", "app.exe", true},
      {"1.0.0.5/\xff\xfe", "app.exe", false},
      {"1.0.0.5\\bin", "app.exe", backslash_separates},
      {"1.0.0.5/bin", "app.exe", true},
      {".", "1.0.0.5/app.exe", true},
  };
  for (const auto& c : cases) {
    make_directories({"1.0.0.4", "1.0.0.5", "1.0.0.5/bin"});
    CapturedLog log;
    remove_stale_versions_in(test_directory().u8string(), c.path, c.file,
                             CleanupRules());
    EXPECT_TRUE(fs::exists(test_directory() / "1.0.0.5" / "app.exe"))
        << c.path << " " << c.file;
    EXPECT_NE(fs::exists(test_directory() / "1.0.0.4"), c.stale_goes)
        << c.path << " " << c.file;
  }
}

TEST(RemoveStaleVersions, KeepsTheVersionALinkedPathLeadsTo) {
  make_directories({"1.0.0.4", "1.0.0.5"});
  std::error_code error;
  fs::create_directory_symlink("1.0.0.5", test_directory() / "current", error);
  if (error)
    GTEST_SKIP() << "no symbolic links here: " << error.message();
  CapturedLog log;
  remove_stale_versions_in(test_directory().u8string(), "current", "app.exe",
                           CleanupRules());
  EXPECT_EQ(remaining_directories(),
            (std::vector<std::string>{"1.0.0.5", "current"}));
}

TEST(RemoveStaleVersions, LeavesNamesThatAreNotVersions) {
  std::vector<std::string> others = {"1_2_3_4",   "20261211",
                                     "V1.0.0.5",  "1.2.3",
                                     "1.2.3.4.5", std::string(250, '9')};
#ifndef _WIN32
  others.push_back("1.0.0.5 ");  // Win32 drops trailing blanks from names.
#endif
  make_directories(others);
  make_directories({"1.0.0.1", "1.0.0.5"});
  CapturedLog log;
  EXPECT_TRUE(remove_stale_versions_in(test_directory().u8string(), "1.0.0.5",
                                       "app.exe", CleanupRules()));
  std::vector<std::string> expected = others;
  expected.push_back("1.0.0.5");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(remaining_directories(), expected);
}

TEST(RemoveStaleVersions, KeepsEveryVersionThePathPassesThrough) {
  make_directories({"1.0.0.4", "1.0.0.5", "1.0.0.6"});
  CapturedLog log;
  remove_stale_versions_in(test_directory().u8string(), "1.0.0.5/../1.0.0.4",
                           "app.exe", CleanupRules());
  EXPECT_EQ(remaining_directories(),
            (std::vector<std::string>{"1.0.0.4", "1.0.0.5"}));
}

// Whatever directory the process works in, a stale version is no step of
// the target's path: Windows takes a bare drive ("Z:") for the drive's
// working directory, so a walk of the path from there would count it.
TEST(RemoveStaleVersions, TheWorkingDirectoryIsNoStepOfTheTargetsPath) {
  make_directories({"1.0.0.4", "1.0.0.5"});
  const fs::path stale = test_directory() / "1.0.0.4";
  const fs::path saved = fs::current_path();
  fs::current_path(stale);
  CapturedLog log;
  remove_stale_versions_in(test_directory().u8string(), "1.0.0.5", "app.exe",
                           CleanupRules());
  fs::current_path(saved);
  // Removed, or under Wine kept by our own working directory's handle: it
  // was found stale either way.
  EXPECT_NE(std::find(log.lines.begin(), log.lines.end(),
                      "1|remove file path:" + stale.u8string()),
            log.lines.end());
#ifndef _WIN32
  EXPECT_FALSE(fs::exists(stale));
#endif
}

TEST(RemoveStaleVersions, OnlyListsWhenTheTargetIsMissingOrRemovalIsBarred) {
  const struct {
    const char* name;
    const char* path;
    const char* file;
    bool may_remove;
  } cases[] = {
      {"blank before the version", " 1.0.0.5", "app.exe", true},
      {"tab after the version", "1.0.0.5\t", "app.exe", true},
      {"line feed after the version", "1.0.0.5\n", "app.exe", true},
      {"parent directory", "..", "app.exe", true},
      {"version not yet copied", "1.0.0.6", "app.exe", true},
      {"program missing", "1.0.0.5", "none.exe", true},
      {"removal barred", "1.0.0.5", "app.exe", false},
  };
  const std::string dir = test_directory().u8string();
  for (const auto& c : cases) {
    make_directories({"1.0.0.4", "1.0.0.5"});
    CapturedLog log;
    CleanupRules rules;
    rules.may_remove = c.may_remove;
    EXPECT_TRUE(remove_stale_versions_in(dir, c.path, c.file, rules))
        << c.name;
    EXPECT_EQ(remaining_directories(),
              (std::vector<std::string>{"1.0.0.4", "1.0.0.5"}))
        << c.name;
    std::sort(log.lines.begin(), log.lines.end());
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "1|the file path:" + join_path(dir, "1.0.0.4"),
                             "1|the file path:" + join_path(dir, "1.0.0.5")}))
        << c.name;
  }
}

TEST(RemoveStaleVersions, WarnsAboutAVersionThatStays) {
  make_directories({"1.0.0.4", "1.0.0.5"});
  const fs::path stuck = test_directory() / "1.0.0.4" / "stuck.txt";
  write_file(stuck, "x");
  const UndeletableFile undeletable(stuck);
  if (!undeletable.in_force())
    GTEST_SKIP() << "no way to keep a file from deletion here";
  CapturedLog log;
  remove_stale_versions_in(test_directory().u8string(), "1.0.0.5", "app.exe",
                           CleanupRules());
  EXPECT_TRUE(fs::exists(stuck));
  const std::string stale = join_path(test_directory().u8string(), "1.0.0.4");
  const auto removal = std::find(log.lines.begin(), log.lines.end(),
                                 "1|remove file path:" + stale);
  ASSERT_NE(removal, log.lines.end());
  ASSERT_NE(removal + 1, log.lines.end());
  EXPECT_EQ(*(removal + 1), "2|remove file path error:" + stale);
  // Then which entry kept it, and why: the first thing support asks.
  ASSERT_NE(removal + 2, log.lines.end());
  EXPECT_EQ((removal + 2)->rfind("1|kept by:" + stale, 0), 0U) << *(removal + 2);
  EXPECT_NE((removal + 2)->find(" ("), std::string::npos) << *(removal + 2);
  EXPECT_EQ(log.lines.size(), 5U);
}

TEST(RemoveStaleVersions, FailsSilentlyWithoutSubdirectories) {
  write_file(test_directory() / "kivo.xml", "x");
  CapturedLog log;
  EXPECT_FALSE(remove_stale_versions_in(test_directory().u8string(), "1.0.0.5",
                                        "app.exe", CleanupRules()));
  EXPECT_FALSE(remove_stale_versions_in(
      (test_directory() / "missing").u8string(), "1.0.0.5", "app.exe", CleanupRules()));
  EXPECT_TRUE(log.lines.empty());
}

TEST(ListDirectory, ListsSubdirectoriesOnlyForTheKindDir) {
  make_directories({"b", "a"});
  write_file(test_directory() / "file.txt", "x");
  const std::string dir = test_directory().u8string();
  for (const char* kind : {"dir", "Dir", "DIR"}) {
    std::vector<std::string> listed = list_directory(dir, kind);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed,
              (std::vector<std::string>{(test_directory() / "a").u8string(),
                                        (test_directory() / "b").u8string()}));
  }
  EXPECT_TRUE(list_directory(dir, "file").empty());
  EXPECT_TRUE(list_directory((test_directory() / "file.txt").u8string(), "dir")
                  .empty());
  EXPECT_TRUE(
      list_directory((test_directory() / "none").u8string(), "dir").empty());
}

TEST(GetModuleDirectory, IsTheDirectoryOfTheRunningProgram) {
  std::string text;
  ASSERT_TRUE(get_module_directory(&text));
  const fs::path dir = fs::u8path(text);
  EXPECT_TRUE(fs::is_directory(dir));
  bool found = false;
  for (const auto& entry : fs::directory_iterator(dir))
    found = found ||
            entry.path().filename().string().rfind("kivo_unittests", 0) == 0;
  EXPECT_TRUE(found);
}

}  // namespace
