// SPDX-License-Identifier: Apache-2.0
// What only the Windows build has: messages echoed to an attached debugger,
// and a stale version in use, by a held file or a running program, also
// while kivo.exe is killed.  kivo.exe runs under a launcher; the version in
// use needs KIVO_E2E_HOLDER.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <ios>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "testing/test_directory.h"
#include "testing/test_seed.h"

namespace fs = std::filesystem;

namespace {

// kivo.exe under a launcher, in an install directory of the test's own.
class WindowsBuild : public testing::Test {
 protected:
  void SetUp() override {
    if (!windows_mode() || launcher().empty())
      GTEST_SKIP() << "for kivo.exe under a launcher only";
    root = fs::canonical(test_directory());
    install = root / "install";
  }
  // The starter, the typical configuration and |layout|.
  void set_up_install(const std::vector<std::string>& layout) {
    set_up(root, install, row("windows").holding(layout));
  }
  fs::path root;
  fs::path install;
};

// What Wine's debug channel shows of each OutputDebugStringA text, its
// escapes undone.
std::vector<std::string> debugger_texts(const fs::path& wine_output) {
  // "...:debugstr:OutputDebugStringA "text"", perhaps with a carriage return.
  static const std::string_view opening = ":debugstr:OutputDebugStringA \"";
  std::vector<std::string> texts;
  for (std::string_view line : split_lines(read_file(wine_output), "wine")) {
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    const size_t start = line.rfind(opening);
    if (start == std::string_view::npos ||
        line.size() < start + opening.size() + 1 || line.back() != '"')
      continue;
    std::string text;
    const std::string_view escaped = line.substr(
        start + opening.size(), line.size() - 1 - start - opening.size());
    for (size_t i = 0; i < escaped.size(); ++i) {
      const bool escape = escaped[i] == '\\' && i + 1 < escaped.size();
      text += !escape ? escaped[i] : escaped[++i] == 'n' ? '\n' : escaped[i];
    }
    texts.push_back(text);
  }
  return texts;
}

TEST_F(WindowsBuild, EchoesEveryMessageToTheDebuggerInOrder) {
  ASSERT_NO_FATAL_FAILURE(set_up_install(kTwoVersions));
  std::vector<std::string> environment = environment_with_path("");
  environment.push_back("WINEDEBUG=-all,+debugstr");
  // A line break in an argument reaches the debugger escaped, as in the log.
  EXPECT_EQ(0, run_and_wait({launcher(), (install / "kivo.exe").string(), "-x",
                             "a\r\nb"},
                            root, environment));
  std::vector<std::string> expected;
  for (const std::string& message : log_messages(install / "kivo.log"))
    expected.push_back(message.substr(message.find("] ") + 2) + "\n");
  // Which kivo, the listing of two, the removal and that it is done, the
  // parameters, the program and its start.
  ASSERT_EQ(expected.size(), 9U);
  EXPECT_EQ(expected, debugger_texts(root / "stderr"));
}

// Starts |command| in the background; returns its process id, or 0.
pid_t start_in_background(std::vector<std::string> command) {
  std::vector<std::string> environment = environment_with_path("");
  pid_t pid = 0;
  const int error =
      posix_spawnp(&pid, command[0].c_str(), nullptr, nullptr,
                   pointers(command).data(), pointers(environment).data());
  return error == 0 ? pid : 0;
}

// A stale version in use: the holder keeps |held| open without sharing,
// itself running from |holder_at| (both relative to the install directory),
// from a read-only copy when |read_only|.
struct InUseCase {
  const char* name;
  const char* holder_at;
  const char* held;
  bool read_only;
  const char* kept_by;  // the entry the log names as keeping the version
};

bool is_read_only(const fs::path& path) {
  return (fs::status(path).permissions() & fs::perms::owner_write) ==
         fs::perms::none;
}

TEST_F(WindowsBuild, LeavesAVersionInUseWholeAndRemovesItOnceFree) {
  const InUseCase cases[] = {
      {"a file held open", "", "1.0.0.4/b/held.txt", false,
       "1.0.0.4/b/held.txt"},
      {"a program running from it", "1.0.0.4/b/", "outside.txt", false,
       "1.0.0.4/b/hold_file.exe"},
      {"a read-only program running from it", "1.0.0.4/b/", "outside.txt",
       true, "1.0.0.4/b/hold_file.exe"},
  };
  const std::vector<std::string> layout = {
      "1.0.0.4/a.txt",      "1.0.0.4/b/c.txt",  "1.0.0.4/b/held.txt",
      "1.0.0.4/z/last.txt", "1.0.0.5/app{exe}", "outside.txt"};
  ASSERT_NO_FATAL_FAILURE(set_up_install(layout));
  const fs::path holder = environment_value("KIVO_E2E_HOLDER");
  if (holder.empty())
    GTEST_SKIP() << "KIVO_E2E_HOLDER is not set";
  for (const InUseCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& entry : layout)
      if (!fs::exists(install / expand(entry)))
        create_entry(install, entry);
    const fs::path running = install / c.holder_at / holder.filename();
    copy_program(holder, running);
    if (c.read_only)
      fs::permissions(running, fs::perms::owner_write | fs::perms::group_write |
                                   fs::perms::others_write,
                      fs::perm_options::remove);
    std::error_code error;
    fs::remove(root / "ready", error);
    fs::remove(root / "release", error);
    const pid_t held = start_in_background(
        {launcher(), running.string(), as_seen(install / c.held),
         as_seen(root / "ready"), as_seen(root / "release")});
    ASSERT_NE(held, 0);
    ASSERT_TRUE(wait_for_file(root / "ready", 60))
        << "the holder never got ready";

    EXPECT_EQ(0, run_starter(install / "kivo.exe", {}, root, ""));
    for (const std::string& entry : layout)
      EXPECT_TRUE(fs::exists(install / expand(entry))) << entry << " went";
    EXPECT_EQ(c.read_only, is_read_only(running));
    // The log says that the version stays, right after its removal line.
    const std::string stale = as_seen(install / "1.0.0.4");
    const std::vector<std::string> log = log_messages(install / "kivo.log");
    const auto removal =
        std::find(log.begin(), log.end(), "[info] remove file path:" + stale);
    ASSERT_NE(removal, log.end());
    ASSERT_NE(removal + 1, log.end());
    EXPECT_EQ(*(removal + 1), "[warning] remove file path error:" + stale);
    // And which entry kept it: in use, refused by the open itself.
    ASSERT_NE(removal + 2, log.end());
    EXPECT_EQ(*(removal + 2), "[info] kept by:" + as_seen(install / c.kept_by) +
                                  " (in use, error 32)");
    // And that it goes once nothing uses it.
    ASSERT_NE(removal + 3, log.end());
    EXPECT_EQ(*(removal + 3), "[info] in use, goes on a later start:" + stale);
    EXPECT_TRUE(wait_for_record(install / "1.0.0.5" / "received"));

    write_file(root / "release", "");
    int status = 0;
    waitpid(held, &status, 0);
    EXPECT_EQ(0, run_starter(install / "kivo.exe", {}, root, ""));
    EXPECT_FALSE(fs::exists(install / "1.0.0.4"));
    EXPECT_TRUE(fs::exists(install / expand("1.0.0.5/app{exe}")));
  }
}

// Makes |count| small files below |dir|, a hundred to a directory.
void make_files(const fs::path& dir, int count) {
  for (int i = 0; i < count; ++i) {
    const fs::path sub = dir / std::to_string(i / 100);
    if (i % 100 == 0)
      fs::create_directories(sub);
    write_file(sub / (std::to_string(i) + ".txt"), "x");
  }
}

// The first entry of |dir| in the system's listing order that is a
// directory, or else the last file.
fs::path first_listed(const fs::path& dir, bool directory) {
  fs::path found;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    if (directory && entry.is_directory())
      return entry.path();
    if (!directory && entry.is_regular_file())
      found = entry.path();
  }
  return found;
}

fs::path last_file(const fs::path& dir) { return first_listed(dir, false); }

// How many files are below |dir|.
int count_files(const fs::path& dir) {
  int files = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator it(dir, error), end;
       !error && it != end; it.increment(error))
    files += it->is_regular_file() ? 1 : 0;
  return files;
}

// Ends every process still running a program from below |dir|: one that a
// killed kivo.exe was starting may be left half started under Wine.
void end_programs_started_from(const fs::path& dir) {
  const std::string windows_dir = as_seen(dir) + "\\";
  std::error_code error;
  for (const fs::directory_entry& process : fs::directory_iterator("/proc", error)) {
    std::string command;
    try {
      command = read_file(process.path() / "cmdline");
    } catch (const std::ios_base::failure&) {
      continue;  // it ended between the open and the read (ESRCH)
    }
    if (command.compare(0, windows_dir.size(), windows_dir) == 0)
      kill(std::atoi(process.path().filename().c_str()), SIGKILL);
  }
}

// A stale version in use, and kivo.exe killed at a random moment of its
// run: a file held open in a version of 12,001 files, a program running
// from a version of 3,001.
struct KillCase {
  const char* name;
  int files;
  bool running;  // the holder runs from the version, else it holds a file
};

TEST_F(WindowsBuild, AKillNeverTakesPartOfAVersionInUse) {
  const fs::path holder = environment_value("KIVO_E2E_HOLDER");
  if (holder.empty())
    GTEST_SKIP() << "KIVO_E2E_HOLDER is not set";
  const KillCase cases[] = {{"a file held open", 12000, false},
                            {"a program running from it", 3000, true}};
  const int kills = 5;
  const unsigned seed = test_seed();
  SCOPED_TRACE(replay_note(seed));
  std::mt19937 random(seed);
  for (const KillCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(set_up_install(kTwoVersions));
    make_files(install / "1.0.0.3", c.files);
    // In use where a removal comes last, so that a kill has the most to
    // take: the removal goes depth first from the last directory listed.
    const fs::path last = first_listed(install / "1.0.0.3", true);
    const fs::path running = c.running ? last / holder.filename()
                                       : root / holder.filename();
    copy_program(holder, running);
    const fs::path held = c.running ? root / "outside.txt" : last_file(last);
    write_file(root / "outside.txt", "x");
    const int files = count_files(install / "1.0.0.3");
    const pid_t holding = start_in_background(
        {launcher(), running.string(), as_seen(held), as_seen(root / "ready"),
         as_seen(root / "release")});
    ASSERT_NE(holding, 0);
    ASSERT_TRUE(wait_for_file(root / "ready", 60));
    // One whole run bounds the moments of the kills.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, run_starter(install / "kivo.exe", {}, root, ""));
    const auto whole_run = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    for (int kill_number = 0; kill_number < kills; ++kill_number) {
      const auto delay = moment_within(whole_run, &random);
      SCOPED_TRACE("killed after " + std::to_string(delay.count()) + " of " +
                   std::to_string(whole_run.count()) + " ms");
      // Its output goes to files: a program it was starting when killed
      // may linger, and must not hold the test runner's pipes open.
      int error = 0;
      const pid_t pid =
          start_in({launcher(), (install / "kivo.exe").string()}, root,
                   environment_with_path(""), -1, &error);
      ASSERT_NE(pid, 0);
      std::this_thread::sleep_for(delay);
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
      EXPECT_EQ(count_files(install / "1.0.0.3"), files);
    }
    write_file(root / "release", "");
    int status = 0;
    waitpid(holding, &status, 0);
    end_programs_started_from(install);
    EXPECT_EQ(0, run_starter(install / "kivo.exe", {}, root, ""));
    EXPECT_FALSE(fs::exists(install / "1.0.0.3"));
    end_programs_started_from(install);
    std::error_code error;
    fs::remove(root / "ready", error);
    fs::remove(root / "release", error);
  }
}


// kivo.xml held open without sharing, as a virus scanner or an indexer
// holds a file it looks at, for a while after the run started: a short hold
// only delays the run.
TEST_F(WindowsBuild, WaitsUpToTwoSecondsForAHeldConfiguration) {
  const struct {
    const char* name;
    int hold_ms;
    int exit_code;
  } cases[] = {{"half a second", 500, 0}, {"ten seconds", 10000, 255}};
  const fs::path holder = environment_value("KIVO_E2E_HOLDER");
  if (holder.empty())
    GTEST_SKIP() << "KIVO_E2E_HOLDER is not set";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code error;
    fs::remove_all(install, error);
    fs::remove(root / "ready", error);
    fs::remove(root / "release", error);
    ASSERT_NO_FATAL_FAILURE(set_up_install(kTwoVersions));
    const pid_t held = start_in_background(
        {launcher(), holder.string(), as_seen(install / "kivo.xml"),
         as_seen(root / "ready"), as_seen(root / "release")});
    ASSERT_NE(held, 0);
    ASSERT_TRUE(wait_for_file(root / "ready", 60))
        << "the holder never got ready";
    int spawn_error = 0;
    const pid_t run = start_in({launcher(), (install / "kivo.exe").string()},
                               root, environment_with_path(""), -1,
                               &spawn_error);
    ASSERT_NE(run, 0);
    // The run reads kivo.xml right after its first line.
    const auto started = std::chrono::steady_clock::now();
    while (read_file(install / "kivo.log").find("kivo runing") ==
               std::string::npos &&
           std::chrono::steady_clock::now() - started < std::chrono::minutes(1))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(c.hold_ms));
    write_file(root / "release", "");
    EXPECT_EQ(wait_for_exit(run), c.exit_code);
    int status = 0;
    waitpid(held, &status, 0);
    const std::vector<std::string> log = log_messages(install / "kivo.log");
    const bool failed =
        std::find(log.begin(), log.end(), kLoadFailed) != log.end();
    EXPECT_EQ(failed, c.exit_code != 0);
    EXPECT_EQ(fs::exists(install / "1.0.0.4"), c.exit_code != 0);
  }
}

// Another process of the machine takes the names of the install
// directory's lock first, as Wine lets anyone do (Windows, where kivo runs
// elevated, keeps its lock in a namespace only administrators can reach).
class SquattedLock : public WindowsBuild {
 protected:
  // Starts the squatter on the install directory's names under |prefixes|.
  void squat(std::vector<std::string> prefixes) {
    const fs::path squatter = environment_value("KIVO_E2E_SQUATTER");
    if (squatter.empty())
      GTEST_SKIP() << "KIVO_E2E_SQUATTER is not set";
    std::vector<std::string> command = {
        launcher(), squatter.string(), as_seen(install),
        as_seen(root / "squatting"), as_seen(root / "release")};
    command.insert(command.end(), prefixes.begin(), prefixes.end());
    squatter_pid = start_in_background(command);
    ASSERT_NE(squatter_pid, 0);
    ASSERT_TRUE(wait_for_file(root / "squatting", 60))
        << "the squatter never got ready";
  }
  void TearDown() override {
    if (squatter_pid == 0)
      return;
    write_file(root / "release", "");
    int status = 0;
    waitpid(squatter_pid, &status, 0);
    EXPECT_EQ(status, 0) << "the squatter could not take every name";
  }
  pid_t squatter_pid = 0;
};

TEST_F(SquattedLock, ASquattedGlobalNameIsLoggedAndTheSessionLockUsed) {
  ASSERT_NO_FATAL_FAILURE(set_up_install(kTwoVersions));
  ASSERT_NO_FATAL_FAILURE(squat({"Global\\"}));
  EXPECT_EQ(0, run_starter(install / "kivo.exe", {}, root, ""));
  const std::vector<std::string> log = log_messages(install / "kivo.log");
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "[warning] install directory locked for this session "
                      "only!"),
            log.end());
  EXPECT_FALSE(fs::exists(install / "1.0.0.4"));
}

// With both names taken every run is a "lock error" that adds to the log:
// the log still stays under its bound.
TEST_F(SquattedLock, RunsThatCannotLockKeepTheLogUnderItsBound) {
  ASSERT_NO_FATAL_FAILURE(set_up_install(kTwoVersions));
  ASSERT_NO_FATAL_FAILURE(squat({"Global\\", "Local\\"}));
  const size_t bound = size_t{1024} * 1024;
  write_file(install / "kivo.log", std::string(bound + 1, 'x'));
  const int runs = 12;
  for (int i = 0; i < runs; ++i)
    EXPECT_EQ(0, run_starter(install / "kivo.exe",
                             {std::string(4000, static_cast<char>('a' + i))},
                             root, ""));
  EXPECT_LT(fs::file_size(install / "kivo.log"), bound);
  const std::vector<std::string> log = log_messages(install / "kivo.log");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "[warning] kivo.log over 1 MiB, emptied!");
  EXPECT_EQ(std::count(log.begin(), log.end(), kRunning), runs);
  EXPECT_EQ(std::count(log.begin(), log.end(),
                       "[warning] install directory lock error, nothing "
                       "removed!"),
            runs);
  EXPECT_TRUE(fs::exists(install / "1.0.0.4"));
}

}  // namespace
