// SPDX-License-Identifier: Apache-2.0
// The cleanup of the native build, which moves a stale version aside before
// its last check: what it takes for a version moved aside, what it does
// when the install directory's path changes under it, and what it says
// when a removal went only part of the way.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "installdir/installdir.h"
#include "log/log.h"
#include "testing/captured_log.h"
#include "testing/spied_install_system.h"
#include "testing/test_directory.h"

namespace fs = std::filesystem;

namespace {

// The last check of a real run: every version is stale but the one
// |context| names, as an update announces it.
bool stale_unless_announced(const std::string& leaf, void* context) {
  return leaf != *static_cast<const std::string*>(context);
}

// Cleans up |dir| for the configured |current|/app.exe with the last check,
// on |system|.
bool clean(const fs::path& dir, const std::string& current,
           std::string announced = "",
           const InstallSystem& system = real_install_system(),
           const StaleCheck* check = nullptr) {
  CleanupRules rules;
  rules.last_check = {stale_unless_announced, &announced};
  if (check)
    rules.last_check = *check;
  return remove_stale_versions_in(system, dir.string(), current, "app.exe",
                                  rules);
}

// A last check that lets every version but the configured one go, and runs
// |when_held| when asked once a removal holds the version (the second time
// it is asked of it): the version is moved aside then, and nothing of it
// deleted yet.
struct HeldCheck {
  std::function<void()> when_held;
  std::map<std::string, int> asked;
};

bool stale_and_held(const std::string& leaf, void* context) {
  auto* check = static_cast<HeldCheck*>(context);
  if (++check->asked[leaf] == 2 && check->when_held)
    check->when_held();
  return true;
}

// Creates |entries| in |dir|: "a/b" a file, "a/" a directory, "a -> b" a
// symbolic link to b; "~a" removes a.
void lay_out(const fs::path& dir, const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    const size_t arrow = entry.find(" -> ");
    if (entry[0] == '~')
      fs::remove_all(dir / entry.substr(1));
    else if (arrow != std::string::npos)
      fs::create_symlink(entry.substr(arrow + 4), dir / entry.substr(0, arrow));
    else if (entry.back() == '/')
      fs::create_directories(dir / entry);
    else
      write_file(dir / entry, entry);
  }
}

// Every entry of |dir|, files and records too, sorted.
std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Where a run in a child process is killed: once a removal holds its
// version, or at this directory listing within a removal.
bool g_kill_held = false;
int g_kill_listing = 0;
int g_listings = 0;

void die_at_listing(const fs::path& /*dir*/) {
  if (++g_listings == g_kill_listing)
    _exit(0);
}

void no_log(int, const char*, va_list, void*) {}

// Runs clean(dir, current) in a child process killed as g_kill_held and
// g_kill_listing say, as a kill -9 would end it.
void clean_killed(const fs::path& dir, const std::string& current) {
  const pid_t pid = fork();
  if (pid == 0) {
    g_log_sink = no_log;
    SpiedInstallSystem spy;
    spy.listed = die_at_listing;
    HeldCheck held;
    if (g_kill_held)
      held.when_held = [] { _exit(0); };
    const StaleCheck check = {stale_and_held, &held};
    clean(dir, current, "", spied_install_system(&spy), &check);
    _exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the run was not killed where it should be";
}

bool has_line(const CapturedLog& log, const std::string& line) {
  return std::find(log.lines.begin(), log.lines.end(), line) !=
         log.lines.end();
}

// A typical install whose stale 1.0.0.4 holds two subdirectories.
const std::vector<std::string> kTypical = {
    "1.0.0.4/app.exe", "1.0.0.4/a/f", "1.0.0.4/b/f", "1.0.0.5/app.exe"};

struct AsideCase {
  const char* name;
  std::vector<std::string> layout;
  // A run killed once its removal holds 1.0.0.4 (moved aside, nothing of
  // it deleted) or at this listing first; false and 0 for none.
  bool killed_held;
  int killed_at_listing;
  // Laid out after the killed run.
  std::vector<std::string> then;
  const char* current;
  const char* announced;
  std::vector<std::string> remaining;
  // A line the log must hold, "{dir}" for the install directory.
  std::string line;
};

TEST(MovedAside, OnlyWhatARecordNamesStandsForAVersion) {
  const std::string mark = ".kivo-removing-1.0.0.4";
  const AsideCase cases[] = {
      {"a directory with the name, no version beside it",
       {"1.0.0.5/app.exe", mark + "/data"}, false, 0, {}, "1.0.0.5", "",
       {mark, "1.0.0.5"}, "1|the file path:{dir}/" + mark},
      {"a file with the name, a stale version beside it",
       {"1.0.0.4/app.exe", "1.0.0.5/app.exe", mark}, false, 0, {},
       "1.0.0.5", "", {mark, "1.0.0.4", "1.0.0.5"},
       "1|kept by:{dir}/" + mark +
           " (could not be moved aside, as this name is taken)"},
      {"a link with the name of an announced version",
       {"1.0.0.5/app.exe", "out/", ".kivo-removing-1.0.0.6 -> out"}, false,
       0, {}, "1.0.0.5", "1.0.0.6",
       {".kivo-removing-1.0.0.6", "1.0.0.5", "out"}, ""},
      {"the program a link into a directory with the name",
       {mark + "/app.exe", "1.0.0.5/", "1.0.0.5/app.exe -> ../" + mark +
        "/app.exe"}, false, 0, {}, "1.0.0.5", "",
       {mark, "1.0.0.5"}, ""},
      {"moved aside by a killed run, stale", kTypical, true, 0, {},
       "1.0.0.5", "", {"1.0.0.5"}, "1|remove file path:{dir}/" + mark},
      {"moved aside by a killed run, configured again", kTypical, true, 0,
       {}, "1.0.0.4", "", {"1.0.0.4"},
       "2|put back, maybe incomplete (its removal was cut short):{dir}/1.0.0.4"},
      {"moved aside by a killed run, announced", kTypical, true, 0, {},
       "1.0.0.5", "1.0.0.4", {"1.0.0.4", "1.0.0.5"},
       "2|put back, maybe incomplete (its removal was cut short):{dir}/1.0.0.4"},
      {"moved aside by a killed run, the program linked into it", kTypical,
       true, 0, {"1.0.0.6/", "1.0.0.6/app.exe -> ../" + mark + "/app.exe"},
       "1.0.0.6", "", {mark, mark + ".record", "1.0.0.6"}, ""},
      {"moved aside by a killed run, then replaced by another directory",
       kTypical, true, 0, {"~" + mark, mark + "/mine"}, "1.0.0.5", "",
       {mark, mark + ".record", "1.0.0.5"}, ""},
      {"moved aside by a killed run, an installer's empty directory in its "
       "place",
       kTypical, true, 0, {"1.0.0.4/"}, "1.0.0.5", "1.0.0.4",
       {mark, mark + ".record", "1.0.0.4", "1.0.0.5"},
       "2|left aside, as another stands in its place:{dir}/" + mark},
      {"cut short by a kill, announced again", kTypical, false, 3, {},
       "1.0.0.5", "1.0.0.4", {"1.0.0.4", "1.0.0.5"},
       "2|put back, maybe incomplete (its removal was cut short):{dir}/1.0.0.4"},
  };
  int row = 0;
  for (const AsideCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = test_directory() / std::to_string(++row);
    fs::create_directories(dir);
    lay_out(dir, c.layout);
    g_kill_held = c.killed_held;
    g_kill_listing = c.killed_at_listing;
    if (c.killed_held || c.killed_at_listing) {
      ASSERT_NO_FATAL_FAILURE(clean_killed(dir, "1.0.0.5"));
    }
    lay_out(dir, c.then);
    CapturedLog log;
    EXPECT_TRUE(clean(dir, c.current, c.announced));
    EXPECT_EQ(entries_of(dir), c.remaining);
    std::string line = c.line;
    if (line.find("{dir}") != std::string::npos)
      line.replace(line.find("{dir}"), 5, dir.string());
    EXPECT_TRUE(line.empty() || has_line(log, line)) << "no line " << line;
  }
}

// The last check of a run during which an installer makes 1.0.0.4 anew
// after kivo moved the old one aside: wanted, and its name taken.
bool made_anew(const std::string& leaf, void* context) {
  const fs::path& dir = *static_cast<const fs::path*>(context);
  if (!fs::exists(dir / ".kivo-removing-1.0.0.4"))
    return true;
  write_file(dir / "1.0.0.4" / "new", "new");
  return leaf != "1.0.0.4";
}

TEST(MovedAside, AVersionLeftAsideWholeIsPutBackWhole) {
  const fs::path dir = test_directory();
  lay_out(dir, kTypical);
  CleanupRules rules;
  fs::path context = dir;
  rules.last_check = {made_anew, &context};
  CapturedLog log;
  remove_stale_versions_in(dir.string(), "1.0.0.5", "app.exe", rules);
  EXPECT_TRUE(fs::exists(dir / ".kivo-removing-1.0.0.4" / "a" / "f"));
  fs::remove_all(dir / "1.0.0.4");
  clean(dir, "1.0.0.4");
  EXPECT_TRUE(has_line(log, "1|put back:" + (dir / "1.0.0.4").string()))
      << testing::PrintToString(log.lines);
  EXPECT_EQ(entries_of(dir), std::vector<std::string>{"1.0.0.4"});
}

// Swaps the install directory's parent |link| for a link to |other|.
void swap_parent(const fs::path& link, const fs::path& other) {
  fs::rename(link, link.string() + ".moved");
  fs::create_directory_symlink(other, link);
}

// The install directory's path changes as the run lists it, before its
// removal moves 1.0.0.4 aside, and once the removal holds it.
TEST(MovedAside, NothingOutsideGoesWhenThePathChangesMidRun) {
  for (const char* step : {"directory_entries", "remove_tree", "held"}) {
    SCOPED_TRACE(step);
    const fs::path base = test_directory() / step;
    const fs::path link = base / "parent";
    const fs::path other = base / "elsewhere";
    lay_out(base, {"parent/install/1.0.0.4/app.exe",
                   "parent/install/1.0.0.5/app.exe",
                   "elsewhere/install/1.0.0.4/app.exe",
                   "elsewhere/install/1.0.0.5/app.exe",
                   "elsewhere/install/.kivo-removing-1.0.0.4/"});
    const std::vector<std::string> outside = entries_of(other / "install");
    bool swapped = false;
    const auto swap = [&](const std::string& call) {
      if (!swapped && call == step) {
        swapped = true;
        swap_parent(link, other);
      }
    };
    SpiedInstallSystem spy;
    spy.before = [&](const std::string& call, const std::string&) {
      swap(call);
    };
    HeldCheck held;
    held.when_held = [&] { swap("held"); };
    const StaleCheck check = {stale_and_held, &held};
    CapturedLog log;
    clean(link / "install", "1.0.0.5", "", spied_install_system(&spy), &check);
    EXPECT_TRUE(swapped) << "never came to the step";
    EXPECT_EQ(entries_of(other / "install"), outside);
    EXPECT_TRUE(fs::exists(other / "install" / "1.0.0.4" / "app.exe"));
    EXPECT_EQ(entries_of(base / "parent.moved" / "install"),
              std::vector<std::string>{"1.0.0.5"});
  }
}

// What another process does while a removal empties a directory.
fs::path g_outside;
int g_written = 0;

// An old version still running, writing a file into its directory "a"
// whenever the removal has listed it.
void write_into_a(const fs::path& dir) {
  if (dir.filename() == "a")
    write_file(dir / ("new" + std::to_string(++g_written)), "x");
}

// Somebody swapping the directories of the tree for links to g_outside
// once the removal has listed them.
bool g_swapped = false;
void swap_for_links(const fs::path& dir) {
  if (g_swapped || dir.filename().string().rfind(".kivo-removing-", 0) != 0)
    return;
  g_swapped = true;
  for (const char* sub : {"a", "b"}) {
    fs::rename(dir / sub, dir / (std::string(sub) + ".moved"));
    fs::create_directory_symlink(g_outside, dir / sub);
  }
}

TEST(MovedAside, AVersionOfWhichAnythingWentIsSaidToBePartlyRemoved) {
  g_outside = test_directory() / "outside";
  write_file(g_outside / "data", "precious");
  const fs::path dir = test_directory() / "install";
  lay_out(test_directory(), {"install/"});
  lay_out(dir, kTypical);
  {
    SpiedInstallSystem spy;
    spy.listed = write_into_a;
    CapturedLog log;
    clean(dir, "1.0.0.5", "", spied_install_system(&spy));
    EXPECT_TRUE(has_line(log, "2|remove file path error:" +
                                  (dir / "1.0.0.4").string()));
    EXPECT_TRUE(has_line(log, "1|kept by:" +
                                  (dir / ".kivo-removing-1.0.0.4/a").string() +
                                  " (partly removed, error 39)"))
        << testing::PrintToString(log.lines);
  }
  {
    // Wanted again: back, and said to be damaged, with how much went.
    CapturedLog log;
    clean(dir, "1.0.0.4");
    const std::string back = (dir / "1.0.0.4").string();
    const auto put_back = std::find_if(
        log.lines.begin(), log.lines.end(),
        [](const std::string& line) { return line.rfind("2|put back", 0) == 0; });
    ASSERT_NE(put_back, log.lines.end()) << testing::PrintToString(log.lines);
    EXPECT_TRUE(put_back->rfind("2|put back incomplete (", 0) == 0 &&
                put_back->find(" entries removed):" + back) !=
                    std::string::npos)
        << *put_back;
  }
  // Swapped for links: the links go as links, and what they lead to stays.
  const fs::path other = test_directory() / "other";
  lay_out(test_directory(), {"other/1.0.0.3/a/f", "other/1.0.0.3/b/f",
                             "other/1.0.0.5/app.exe"});
  SpiedInstallSystem spy;
  spy.listed = swap_for_links;
  CapturedLog log;
  clean(other, "1.0.0.5", "", spied_install_system(&spy));
  EXPECT_TRUE(g_swapped);
  EXPECT_EQ(entries_of(other), std::vector<std::string>{"1.0.0.5"})
      << testing::PrintToString(log.lines);
  EXPECT_EQ(entries_of(g_outside), std::vector<std::string>{"data"});
}

}  // namespace
