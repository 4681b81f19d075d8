// SPDX-License-Identifier: Apache-2.0
// The native removal in states an update seldom makes: the last check
// wants a version back once an installer has made a fresh directory at its
// name, and a later run finds that tree still aside beside a new version
// of the same name; a name kivo moves to that is somebody else's.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "testing/test_directory.h"

namespace fs = std::filesystem;

namespace {

const char kAside[] = ".kivo-removing-1.0.0.4";
const char kRecord[] = ".kivo-removing-1.0.0.4.record";

// Every entry below |dir|, as paths relative to it, sorted.
std::vector<std::string> tree_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    names.push_back(entry.path().lexically_relative(dir).string());
  std::sort(names.begin(), names.end());
  return names;
}

// The last check of a run during which an installer makes an empty
// directory at the version's name, and then wants the version after all.
bool installer_makes_it_again(void* context) {
  fs::create_directory(*static_cast<const fs::path*>(context));
  return false;
}

bool stale(void* /*context*/) { return true; }

// An install directory: the configured 1.0.0.5 and the stale 1.0.0.4.
fs::path make_install(const char* name) {
  fs::path dir = test_directory() / name;
  write_file(dir / "1.0.0.5" / "app.exe", "app");
  write_file(dir / "1.0.0.4" / "old.dll", "old");
  write_file(dir / "1.0.0.4" / "sub" / "data", "data");
  return dir;
}

TEST(RemovalPosix, AVersionWantedBackNeverReplacesTheInstallersFreshDirectory) {
  const fs::path dir = make_install("wanted");
  fs::path version = dir / "1.0.0.4";
  const LastCheck wanted = {installer_makes_it_again, &version};
  TreeRefusal refusal;
  EXPECT_FALSE(platform_remove_tree(version, fs::path(), &wanted, &refusal));
  EXPECT_NE(refusal.reason.find("as a new one stands here"), std::string::npos)
      << refusal.reason;
  // The installer's directory stays, empty; the version waits aside, whole,
  // with its record.
  EXPECT_TRUE(fs::is_empty(version));
  EXPECT_EQ(tree_of(dir / kAside),
            (std::vector<std::string>{"old.dll", "sub", "sub/data"}));
  EXPECT_TRUE(fs::exists(dir / kRecord));
  AsideTree aside;
  ASSERT_TRUE(platform_moved_aside(dir / kAside, &aside));
  EXPECT_EQ(aside.version, "1.0.0.4");
  EXPECT_EQ(aside.entries_gone, 0);
}

TEST(RemovalPosix, ATreeLeftAsideBesideANewVersionOfItsNameGoesOnlyIfKivos) {
  struct {
    const char* name;
    bool kivos;  // left by a run of kivo, with its record
    bool removed;
  } const cases[] = {
      {"left by kivo", true, true},
      {"somebody else's at the name", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = make_install(c.kivos ? "kivos" : "others");
    fs::path version = dir / "1.0.0.4";
    if (c.kivos) {
      const LastCheck wanted = {installer_makes_it_again, &version};
      TreeRefusal first;
      ASSERT_FALSE(platform_remove_tree(version, fs::path(), &wanted, &first));
    } else {
      write_file(dir / kAside / "theirs", "theirs");
    }
    // The installer's new 1.0.0.4, found stale by a later run.
    write_file(version / "new.dll", "new");
    const LastCheck yes = {stale, nullptr};
    TreeRefusal refusal;
    EXPECT_EQ(platform_remove_tree(version, fs::path(), &yes, &refusal),
              c.removed)
        << refusal.reason;
    if (c.removed) {
      EXPECT_EQ(tree_of(dir),
                (std::vector<std::string>{"1.0.0.5", "1.0.0.5/app.exe"}));
      continue;
    }
    EXPECT_EQ(refusal.reason, "could not be moved aside, as this name is taken");
    EXPECT_EQ(tree_of(version), (std::vector<std::string>{"new.dll", "old.dll",
                                                          "sub", "sub/data"}));
    EXPECT_EQ(read_file(dir / kAside / "theirs"), "theirs");
  }
}

}  // namespace
