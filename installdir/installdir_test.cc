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
#include "testing/program_images.h"
#include "testing/test_directory.h"
#include "testing/windows_names.h"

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

// Every spelling of a Path in an install directory that holds 1.0.0.4,
// 1.0.0.5, x and data, with 1.0.0.6 there and not yet there: the version it
// resolves to is the one the system reaches, or would create, by that Path.
TEST(ResolveVersionDirectory, ResolvesAsTheSystemDoesThereOrNot) {
  const fs::path install = test_directory() / "install";
  for (const char* name : {"1.0.0.4", "1.0.0.5", "x", "data"})
    fs::create_directories(install / name);
#ifndef _WIN32  // Wine makes no links.
  fs::create_directory_symlink("1.0.0.6", install / "current");
  fs::create_directory_symlink("1.0.0.4", install / "1.0.0.7");
#endif
  const std::string dir = install.u8string();
  const std::string windows_only = kWindowsNames ? "1.0.0.6" : "";
  const struct {
    std::string path;
    std::string there;      // the version when 1.0.0.6 is there; "" none
    std::string not_there;  // and when it is not there yet
  } cases[] = {
      {"1.0.0.6", "1.0.0.6", "1.0.0.6"},
      {"1.0.0.6.", windows_only, windows_only},
      {"1.0.0.6 ", windows_only, windows_only},
      {"1.0.0.6. .", windows_only, windows_only},
      {"./1.0.0.6", "1.0.0.6", "1.0.0.6"},
      {"1.0.0.6/", "1.0.0.6", "1.0.0.6"},
      {"x/../1.0.0.6", "1.0.0.6", "1.0.0.6"},
      // Windows takes ".." by name, POSIX on disk: there is no "none".
      {"none/../1.0.0.6", windows_only, windows_only},
      {"x\\..\\1.0.0.6", windows_only, windows_only},
      {"../install/1.0.0.6", "1.0.0.6", "1.0.0.6"},
      {"data", "", ""},
      {"1.0.0.6/sub", "", ""},
      {(install / "1.0.0.6").u8string(), "", ""},
      {"", "", ""},
      {".", "", ""},
      {"..", "", ""},
#ifndef _WIN32
      {"current", "1.0.0.6", ""},  // a link, leading nowhere yet
      {"1.0.0.7", "1.0.0.4", "1.0.0.4"},
#endif
  };
  for (const bool there : {true, false}) {
    if (there)
      fs::create_directories(install / "1.0.0.6" / "sub");
    else
      fs::remove_all(install / "1.0.0.6");
    for (const auto& c : cases) {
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

// Makes the subdirectories |names| below |base|, each holding a program
// "app.exe".
void make_directories(const std::vector<std::string>& names,
                      const fs::path& base = test_directory()) {
  for (const std::string& name : names)
    write_file(base / fs::u8path(name) / "app.exe", program_image());
}

// The names in |base|, sorted.
std::vector<std::string> remaining_directories(
    const fs::path& base = test_directory()) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(base))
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
  CleanupRules rules;
  CleanupTally tally;
  rules.tally = &tally;
  EXPECT_TRUE(remove_stale_versions_in(test_directory().u8string(), "1.0.0.5",
                                       "app.exe", rules));
  EXPECT_EQ(remaining_directories(),
            (std::vector<std::string>{"1.0.0.5", "logs"}));
  EXPECT_EQ(tally.removed, 2);
  EXPECT_EQ(tally.kept_for_rights + tally.kept_otherwise, 0);
  const std::string dir = test_directory().u8string();
  std::vector<std::string> removed;
  for (const std::string& line : log.lines) {
    EXPECT_EQ(line.rfind("1|", 0), 0U) << line;
    if (line.find("remove file path:") != std::string::npos)
      removed.push_back(line);
  }
  EXPECT_EQ(log.lines.size(), 8U);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{
                         "1|remove file path:" + join_path(dir, "1.0.0.4"),
                         "1|remove file path:" + join_path(dir, "1.0.0.6")}));
  // Each said to be gone once it is, right after its removal began.
  for (const char* version : {"1.0.0.4", "1.0.0.6"}) {
    const auto removal =
        std::find(log.lines.begin(), log.lines.end(),
                  "1|remove file path:" + join_path(dir, version));
    ASSERT_NE(removal + 1, log.lines.end());
    EXPECT_EQ(*(removal + 1), "1|removed:" + join_path(dir, version));
  }
}

#ifdef _WIN32
const bool kBackslashSeparates = true;
#else
// Natively a backslash is part of a name: such a target is not there, and
// then nothing goes at all.
const bool kBackslashSeparates = false;
#endif

// A symbolic link |name| in the install directory, leading to |target|.
struct Link {
  std::string name;
  std::string target;
};

// Install directories of versions and other names, each with a program
// "app.exe", and links made in them after (in place of what |made| put
// there), and the names left in them after a run configured with |path| and
// |file|.
struct KeepCase {
  const char* name;
  std::vector<std::string> made;
  std::vector<Link> links;
  std::string path;
  std::string file;
  std::vector<std::string> remaining;
};

std::vector<KeepCase> keep_cases() {
  const std::vector<Link> no_links;
  const std::vector<Link> current = {{"current", "1.0.0.5"}};
  const std::vector<std::string> current_left = {"1.0.0.5", "current"};
  const std::vector<Link> program_link = {
      {"1.0.0.5/app.exe", "../1.0.0.4/app.exe"}};
  const std::vector<std::string> with_1006 = {"1.0.0.4", "1.0.0.5", "1.0.0.6"};
  const std::vector<std::string> three = {"1.0.0.4", "1.0.0.5", "1.0.0.5/bin"};
  const std::vector<std::string> stale_gone = {"1.0.0.5"};
  const std::vector<std::string> all_kept = {"1.0.0.4", "1.0.0.5"};
  const std::vector<std::string> by_backslash =
      kBackslashSeparates ? stale_gone : all_kept;
  std::vector<std::string> others = {"1_2_3_4",   "20261211",
                                     "V1.0.0.5",  "1.2.3",
                                     "1.2.3.4.5", std::string(250, '9')};
#ifndef _WIN32
  others.push_back("1.0.0.5 ");  // Win32 drops trailing blanks from names.
#endif
  std::vector<std::string> others_made = others;
  others_made.insert(others_made.end(), {"1.0.0.1", "1.0.0.5"});
  std::vector<std::string> others_left = others;
  others_left.push_back("1.0.0.5");
  return {
      {"path with a backslash after it", three, no_links, "1.0.0.5\\",
       "app.exe", by_backslash},
      {"path with a slash after it", three, no_links, "1.0.0.5/", "app.exe",
       stale_gone},
      {"path from .\\", three, no_links, ".\\1.0.0.5", "app.exe", by_backslash},
      {"path from ./", three, no_links, "./1.0.0.5", "app.exe", stale_gone},
      {"path into a name that is not UTF-8", three, no_links,
       "1.0.0.5/\xff\xfe", "app.exe", all_kept},
      {"path into the version by backslash", three, no_links, "1.0.0.5\\bin",
       "app.exe", by_backslash},
      {"path into the version by slash", three, no_links, "1.0.0.5/bin",
       "app.exe", stale_gone},
      {"file in the version, path the install directory", three, no_links, ".",
       "1.0.0.5/app.exe", stale_gone},
      {"path through another version", with_1006, no_links,
       "1.0.0.5/../1.0.0.4", "app.exe", all_kept},
      {"names that are not versions", others_made, no_links, "1.0.0.5",
       "app.exe", others_left},
#ifndef _WIN32
      // Wine makes no links; "What only Windows can show" in the README.
      {"path a link to the version", all_kept, current, "current", "app.exe",
       current_left},
      {"program a link into another version", all_kept, program_link, "1.0.0.5",
       "app.exe", all_kept},
#endif
  };
}

// What a run's path reaches stays, and every version it passes through;
// other versions go; names that are no versions stay.
TEST(RemoveStaleVersions, KeepsWhatThePathReachesAndRemovesOtherVersions) {
  const std::vector<KeepCase> cases = keep_cases();
  for (size_t i = 0; i < cases.size(); ++i) {
    const KeepCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path install = test_directory() / std::to_string(i);
    make_directories(c.made, install);
    for (const Link& link : c.links) {
      const fs::path at = install / link.name;
      std::error_code error;
      fs::remove(at, error);
      if (fs::is_directory(at.parent_path() / link.target))
        fs::create_directory_symlink(link.target, at, error);
      else
        fs::create_symlink(link.target, at, error);
      ASSERT_FALSE(error) << "no symbolic links here: " << error.message();
    }
    CapturedLog log;
    remove_stale_versions_in(install.u8string(), c.path, c.file,
                             CleanupRules());
    std::vector<std::string> expected = c.remaining;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(remaining_directories(install), expected);
    for (const std::string& kept : expected)
      EXPECT_TRUE(fs::exists(install / fs::u8path(kept) / "app.exe")) << kept;
  }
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
    int kept;  // versions that stay though not configured
  } cases[] = {
      {"blank before the version", " 1.0.0.5", "app.exe", true, 2},
      {"tab after the version", "1.0.0.5\t", "app.exe", true, 2},
      {"line feed after the version", "1.0.0.5\n", "app.exe", true, 2},
      {"parent directory", "..", "app.exe", true, 2},
      {"version not yet copied", "1.0.0.6", "app.exe", true, 2},
      {"program missing", "1.0.0.5", "none.exe", true, 1},
      {"removal barred", "1.0.0.5", "app.exe", false, 1},
  };
  const std::string dir = test_directory().u8string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_directories({"1.0.0.4", "1.0.0.5"});
    CapturedLog log;
    CleanupRules rules;
    CleanupTally tally;
    rules.may_remove = c.may_remove;
    rules.tally = &tally;
    EXPECT_TRUE(remove_stale_versions_in(dir, c.path, c.file, rules));
    // Counted as kept, so that a run that had to clean cannot say it did.
    EXPECT_EQ(tally.kept_otherwise, c.kept);
    EXPECT_EQ(tally.removed + tally.kept_for_rights, 0);
    EXPECT_EQ(remaining_directories(),
              (std::vector<std::string>{"1.0.0.4", "1.0.0.5"}));
    std::vector<std::string> expected = {
        "1|the file path:" + join_path(dir, "1.0.0.4"),
        "1|the file path:" + join_path(dir, "1.0.0.5")};
    // Said once, before the listing, where only the target keeps them.
    if (c.may_remove)
      expected.insert(expected.begin(),
                      "2|app file not found, nothing removed:" +
                          join_path(join_path(dir, c.path), c.file));
    // The listing comes in the file system's order (a tmpfs lists the
    // newest entry first): put in order of path.
    std::vector<std::string> lines = log.lines;
    const size_t before_listing = c.may_remove ? 1 : 0;
    if (lines.size() > before_listing)
      std::sort(lines.begin() + before_listing, lines.end());
    EXPECT_EQ(lines, expected);
  }
}

TEST(RemoveStaleVersions, KeepsEveryVersionWhenTheProgramCannotStart) {
  const std::string image = program_image();
  std::string dll = image;
  dll[kImageCharacteristicsAt + 1] = 0x21;
  const struct {
    const char* name;
    std::string program;
    const char* why;
  } cases[] = {
      {"text with MZ", "MZ and then text",
       "DOS header cut off: the file is truncated"},
      {"truncated", image.substr(0, 0x300),
       "section .text cut off: the file is truncated"},
      {"DLL", dll, "a DLL, not a program"},
  };
  const std::string dir = test_directory().u8string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_directories({"1.0.0.1", "1.0.0.2"});
    write_file(test_directory() / "1.0.0.2" / "app.exe", c.program);
    CapturedLog log;
    EXPECT_TRUE(
        remove_stale_versions_in(dir, "1.0.0.2", "app.exe", CleanupRules()));
    EXPECT_EQ(remaining_directories(),
              (std::vector<std::string>{"1.0.0.1", "1.0.0.2"}));
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines.front(),
              "2|app file cannot start, nothing removed:" +
                  join_path(join_path(dir, "1.0.0.2"), "app.exe") + " (" +
                  c.why + ")");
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
  EXPECT_EQ((removal + 2)->rfind("1|kept by:" + stale, 0), 0U)
      << *(removal + 2);
  EXPECT_NE((removal + 2)->find(" ("), std::string::npos) << *(removal + 2);
  // Held open elsewhere, it is in use, and goes once it is no longer.
  const bool in_use = (removal + 2)->find(" (in use") != std::string::npos;
  if (in_use) {
    ASSERT_NE(removal + 3, log.lines.end());
    EXPECT_EQ(*(removal + 3), "1|in use, goes on a later start:" + stale);
  }
  EXPECT_EQ(log.lines.size(), in_use ? 6U : 5U);
}

TEST(RemoveStaleVersions, FailsSilentlyWithoutSubdirectories) {
  write_file(test_directory() / "kivo.xml", "x");
  CapturedLog log;
  EXPECT_FALSE(remove_stale_versions_in(test_directory().u8string(), "1.0.0.5",
                                        "app.exe", CleanupRules()));
  EXPECT_FALSE(
      remove_stale_versions_in((test_directory() / "missing").u8string(),
                               "1.0.0.5", "app.exe", CleanupRules()));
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
