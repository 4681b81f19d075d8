// SPDX-License-Identifier: Apache-2.0
// End-to-end cases for what must never be lost: a configured path that names
// nothing, runs that overlap or are killed, a kivo.log that is no plain file,
// and a console nobody reads.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "testing/test_directory.h"
#include "testing/test_seed.h"

namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

const Case kSafetyCases[] = {
    // A configured path that names nothing costs no version.
    row("PathWithLeadingBlank")
        .configured(config_for("1.0.0.5", " 1.0.0.5", "app{exe}"))
        .expect(kMissingTarget),
    row("PathWithTab")
        .configured(config_for("1.0.0.5", "1.0.0.5&#9;", "app{exe}"))
        .expect(kMissingTarget),
    row("PathWithLineFeed")
        .configured(config_for("1.0.0.5", "1.0.0.5&#10;", "app{exe}"))
        .expect(kMissingTarget),
    row("PathIsParent")
        .configured(config_for("1.0.0.5", "..", "app{exe}"))
        .expect(kMissingTarget),
    row("PathOnAnotherDrive")
        .configured(config_for("1.0.0.5", "C:\\x", "app{exe}"))
        .expect(kMissingTarget),
    row("VersionNotYetCopied")
        .configured(config_for("1.0.0.6", "1.0.0.6", "app{exe}"))
        .passing({"-x"})
        .expect(failed(
            {kRunning, kNothingRemovedWithoutTarget, kListing,
             "[info] kivo param:-x", kTargetMissing})),
    // A broken update costs no version: its program cannot start, so the
    // working one stays to roll back to.
    row("BrokenUpdateKeepsTheWorkingVersion")
        .holding({"1.0.0.1/app{exe}", "1.0.0.2/app.exe := MZ and then text\n"})
        .configured(config_for("1.0.0.2", "1.0.0.2", "app.exe"))
        .with_opener(kNoOpener)
        .expect(failed({kRunning,
                        "[warning] app file cannot start, nothing removed:{*}"
                        "app.exe (DOS header cut off: the file is truncated)",
                        kListing, "[info] app run error:{n}"})),
    // Where ".." is resolved on disk the target needs 1.0.0.5 as well.
    row("PathPassesThroughAVersion")
        .also_holding({"1.0.0.3/app{exe}"})
        .configured(config_for("1.0.0.4", "1.0.0.5/../1.0.0.4", "app{exe}"))
        .expect(started("1.0.0.4/app{exe}").removing({"1.0.0.3"})),
};

INSTANTIATE_TEST_SUITE_P(SafetyCases, EndToEnd, testing::ValuesIn(kSafetyCases),
                         case_name);

// The typical install plus a directory that is no version, with stale
// versions added by each test.
const std::vector<std::string> kLayout = {"1.0.0.4/app{exe}",
                                          "1.0.0.5/app{exe}", "data/keep.txt"};

class Safety : public testing::Test {
 protected:
  void SetUp() override {
    if (starter_binary().empty() || fake_app_binary().empty())
      GTEST_SKIP() << "KIVO_E2E_STARTER and KIVO_E2E_APP are not set";
    root = fs::canonical(test_directory());
  }
  // A fresh install directory below |at| with kLayout, and |stale_files|
  // files in the stale version 1.0.0.3.  Returns the starter.
  fs::path set_up_install(const fs::path& at, int stale_files = 0) {
    std::error_code error;
    fs::remove_all(at / "install", error);
    set_up(at, at / "install", row("safety").holding(kLayout));
    make_files(at / "install" / "1.0.0.3", stale_files);
    return at / "install" / starter_binary().filename();
  }
  // Makes |count| small files below |dir|, a hundred to a directory.
  static void make_files(const fs::path& dir, int count) {
    for (int i = 0; i < count; ++i) {
      const fs::path sub = dir / std::to_string(i / 100);
      if (i % 100 == 0)
        fs::create_directories(sub);
      std::ofstream(sub / (std::to_string(i) + ".txt")) << "x";
    }
  }
  // How many stale files make a version whose removal overlaps the other
  // runs' starts and yet ends well within the 2 s a run waits for the lock:
  // |most|, unless a run over |most| takes longer than 0.7 s on this build and
  // this machine (a sanitized build, or a machine busy with other work, is
  // many times slower); then as many as such a run removes in about 0.7 s.
  int stale_files_for_turns(const fs::path& at, int most) {
    const fs::path starter = set_up_install(at, most);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, run_starter(starter, {}, at, ""));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    const long long within = 700;
    return took <= within ? most : static_cast<int>(most * within / took);
  }
  fs::path root;
};

// Starts |starter| in the background in |cwd|, through the launcher when
// there is one: standard input empty, standard error into the file "stderr"
// in |cwd|, standard output into "stdout" there or onto |out| when that is
// not -1.  Returns its process id, or 0.
pid_t start_starter(const fs::path& starter, const fs::path& cwd,
                    int out = -1) {
  std::vector<std::string> command;
  if (!launcher().empty())
    command.push_back(launcher());
  command.push_back(starter.string());
  int error = 0;
  return start_in(command, cwd, environment_with_path(""), out, &error);
}

// The install holds what it held at the start, less the stale versions.
void expect_only_stale_versions_gone(const fs::path& install) {
  EXPECT_EQ(subdirectory_names(install),
            (std::vector<std::string>{"1.0.0.5", "data"}));
  EXPECT_EQ(read_file(install / "data" / "keep.txt"), "not a program\n");
  EXPECT_TRUE(fs::exists(install / expand("1.0.0.5/app{exe}")));
  EXPECT_TRUE(fs::exists(install / "kivo.xml"));
}

// The messages of the log of a run that found only 1.0.0.5 and data.
std::vector<std::string> log_of_clean_install(const fs::path& install) {
  const std::string dir = as_seen(install) + separator();
  return {kRunning,
          "[info] app file:" + dir + "1.0.0.5" + separator() + expand("app{exe}"),
          "[info] kivo version:{*}",
          "[info] the file path:" + dir + "1.0.0.5",
          "[info] the file path:" + dir + "data",
          kAppRun};
}

// The log's messages, the listing in order of path; which kivo ran is not
// compared.
std::vector<std::string> sorted_log(const fs::path& install) {
  std::vector<std::string> messages = log_messages(install / "kivo.log");
  for (std::string& message : messages)
    if (message.rfind("[info] kivo version:", 0) == 0)
      message = "[info] kivo version:{*}";
  if (messages.size() > 2)
    std::sort(messages.begin() + 1, messages.end() - 1);
  return messages;
}

TEST_F(Safety, SimultaneousRunsTakeTurns) {
  const int runs = windows_mode() ? 6 : 10;
  const int stale_files =
      stale_files_for_turns(root / "timing", windows_mode() ? 2000 : 20000);
  SCOPED_TRACE(std::to_string(stale_files) + " stale files");
  const fs::path starter = set_up_install(root, stale_files);
  std::vector<pid_t> pids;
  for (int i = 0; i < runs; ++i) {
    const fs::path cwd = root / ("run-" + std::to_string(i));
    fs::create_directories(cwd);
    pids.push_back(start_starter(starter, cwd));
  }
  for (pid_t pid : pids)
    EXPECT_EQ(0, pid != 0 ? wait_for_exit(pid) : -1);
  expect_only_stale_versions_gone(root / "install");
  // The log is one whole run: the last, which found nothing left to remove.
  EXPECT_EQ(sorted_log(root / "install"),
            log_of_clean_install(root / "install"));
}

// The run that removed a version is still there to read after the next
// start, as kivo.log.1; the next start's own log holds only itself.
TEST_F(Safety, TheRunBeforeStaysInKivoLog1) {
  const fs::path starter = set_up_install(root);
  const fs::path install = root / "install";
  const std::string removed =
      "[info] removed:" + as_seen(install) + separator() + "1.0.0.4";
  EXPECT_EQ(0, run_starter(starter, {}, root, ""));
  EXPECT_EQ(0, run_starter(starter, {}, root, ""));
  const std::vector<std::string> before = log_messages(install / "kivo.log.1");
  const std::vector<std::string> last = log_messages(install / "kivo.log");
  EXPECT_NE(std::find(before.begin(), before.end(), removed), before.end());
  EXPECT_EQ(std::find(last.begin(), last.end(), removed), last.end());
  EXPECT_EQ(std::count(before.begin(), before.end(), kRunning), 1);
  EXPECT_EQ(std::count(last.begin(), last.end(), kRunning), 1);
}

TEST_F(Safety, TheStartedProgramDoesNotHoldTheLock) {
  if (windows_mode())
    GTEST_SKIP() << "a native case: the Windows mutex is never inherited";
  const fs::path starter = set_up_install(root);
  const fs::path install = root / "install";
  // A program that stays, with whatever it inherited from the starter; its
  // second start ends at once.
  write_file(install / "1.0.0.5" / "app",
             "#!/bin/sh\n[ -e \"$0.pid\" ] && exit 0\n"
             "echo $$ >\"$0.pid\"\nexec sleep 120\n");
  fs::permissions(install / "1.0.0.5" / "app", fs::perms::owner_all);
  EXPECT_EQ(0, run_starter(starter, {}, root, ""));
  ASSERT_TRUE(wait_for_file(install / "1.0.0.5" / "app.pid", 30));
  const pid_t program = std::stoi(read_file(install / "1.0.0.5" / "app.pid"));

  write_file(install / "1.0.0.4" / "app", "stale");
  EXPECT_EQ(0, run_starter(starter, {}, root, ""));
  kill(program, SIGKILL);
  EXPECT_FALSE(fs::exists(install / "1.0.0.4"));
  const std::vector<std::string> log = log_messages(install / "kivo.log");
  EXPECT_EQ(std::count(log.begin(), log.end(),
                       "[warning] install directory busy, nothing removed!"),
            0);
}

TEST_F(Safety, AKilledRunLosesNothingAndTheNextOneFinishes) {
  const int trials = 4;
  // Under Wine within what it lets a process hold at once.
  const int stale_files = windows_mode() ? 12000 : 20000;
  // A whole run, timed once, bounds the moments of the kills.
  fs::path starter = set_up_install(root, stale_files);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(0, run_starter(starter, {}, root, ""));
  const auto whole_run = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  const unsigned seed = test_seed();
  SCOPED_TRACE(replay_note(seed));
  std::mt19937 random(seed);
  for (int trial = 0; trial < trials; ++trial) {
    starter = set_up_install(root, stale_files);
    const auto delay = moment_within(whole_run, &random);
    SCOPED_TRACE("killed after " + std::to_string(delay.count()) + " of " +
                 std::to_string(whole_run.count()) + " ms");
    const pid_t pid = start_starter(starter, root);
    ASSERT_NE(pid, 0);
    std::this_thread::sleep_for(delay);
    kill(pid, SIGKILL);
    wait_for_exit(pid);
    EXPECT_TRUE(fs::exists(root / "install" / "data" / "keep.txt"));
    EXPECT_TRUE(fs::exists(root / "install" / expand("1.0.0.5/app{exe}")));

    EXPECT_EQ(0, run_starter(starter, {}, root, ""));
    expect_only_stale_versions_gone(root / "install");
    const std::vector<std::string> log =
        log_messages(root / "install" / "kivo.log");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), kRunning);
    EXPECT_EQ(log.back(), kAppRun);
  }
}

// Makes |log| something other than a plain file of its own, |outside| being
// a file beside the install directory.
struct LogCase {
  const char* name;
  bool (*make)(const fs::path& log, const fs::path& outside);
};

TEST_F(Safety, ALogThatIsNoPlainFileIsNeverOpened) {
  if (windows_mode())
    GTEST_SKIP() << "Wine shows a link to a file as the file itself";
  const LogCase cases[] = {
      {"link",
       [](const fs::path& log, const fs::path& outside) {
         return symlink(outside.c_str(), log.c_str()) == 0;
       }},
      {"dangling link",
       [](const fs::path& log, const fs::path& outside) {
         return symlink((outside.string() + ".new").c_str(), log.c_str()) == 0;
       }},
      {"pipe", [](const fs::path& log,
                  const fs::path&) { return mkfifo(log.c_str(), 0644) == 0; }},
  };
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path at = root / c.name;
    const fs::path starter = set_up_install(at);
    const fs::path log = at / "install" / "kivo.log";
    const fs::path outside = at / "outside.txt";
    write_file(outside, "precious\n");
    ASSERT_TRUE(c.make(log, outside));
    const fs::file_type type = fs::symlink_status(log).type();

    EXPECT_EQ(0, run_starter(starter, {}, at, ""));
    EXPECT_EQ(read_file(outside), "precious\n");
    EXPECT_FALSE(fs::exists(at / "outside.txt.new"));
    EXPECT_EQ(fs::symlink_status(log).type(), type);
    EXPECT_EQ(read_file(at / "stderr"), "error: Failed to open log file\n");
    const std::string out = read_file(at / "stdout");
    EXPECT_EQ(out.rfind("info: kivo runing...\n", 0), 0U) << out;
    EXPECT_NE(out.find("info: app run...\n"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(at / "install" / "1.0.0.4"));
  }
}

// Natively any process that can read the install directory can lock it
// (see the README): runs then wait their 2 s and add to kivo.log, and
// however many do, the log stays under its bound.
TEST_F(Safety, BusyRunsKeepTheLogUnderItsBound) {
  if (windows_mode())
    GTEST_SKIP() << "a native case: the lock taken here is the native one";
  const size_t bound = size_t{1024} * 1024;
  const fs::path starter = set_up_install(root);
  const fs::path install = root / "install";
  write_file(install / "kivo.log", std::string(bound + 1, 'x'));
  const int squatter = open(install.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(flock(squatter, LOCK_EX), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < 8; ++i) {
    const fs::path cwd = root / ("run-" + std::to_string(i));
    fs::create_directories(cwd);
    std::vector<std::string> command;
    command.push_back(starter.string());
    command.push_back(std::string(4000, static_cast<char>('a' + i)));
    int error = 0;
    pids.push_back(start_in(command, cwd, environment_with_path(""), -1,
                            &error));
  }
  for (pid_t pid : pids)
    EXPECT_EQ(0, pid != 0 ? wait_for_exit(pid) : -1);
  close(squatter);
  const std::string log = read_file(install / "kivo.log");
  EXPECT_LT(log.size(), bound);
  // None of the filler left (a path may hold an x of its own).
  EXPECT_EQ(log.find(std::string(64, 'x')), std::string::npos);
  EXPECT_NE(log.find("  [warning] kivo.log over 1 MiB, emptied!\n"),
            std::string::npos);
  EXPECT_NE(log.find("  [warning] install directory busy, nothing removed!"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(install / "1.0.0.4"));
}

// The stand-in may outlive the test that had kivo start it (as above), and
// so find its working directory gone.  It still records its start, with no
// working directory, and ends: it used to double its buffer for the
// directory's name until the machine's memory ran out.  Its memory is
// bounded here, so that such a stand-in fails at once.
TEST_F(Safety, TheStandInEndsThoughItsWorkingDirectoryIsGone) {
  if (windows_mode())
    GTEST_SKIP() << "a native case: the stand-in is started by a shell";
  const fs::path app = root / "stand-in" / fake_app_binary().filename();
  fs::create_directories(app.parent_path());
  copy_program(fake_app_binary(), app);
  const fs::path gone = root / "gone";
  fs::create_directories(gone);
  // AddressSanitizer reserves terabytes of address space as it starts, so
  // there each allocation is bounded instead.
  const std::string bound =
      kAddressSanitizer
          ? "export ASAN_OPTIONS=\"$ASAN_OPTIONS:max_allocation_size_mb=256\"; "
          : "ulimit -v 1048576; ";
  // The shell removes its own working directory, then becomes the stand-in.
  EXPECT_EQ(0, run_and_wait({"/bin/sh", "-c",
                             bound + "rmdir \"$PWD\" && exec \"$0\" started",
                             app.string()},
                            gone, environment_with_path(""), root));
  const auto record = wait_for_record(app.parent_path() / "received");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(*record, (std::vector<std::string>{"", "started"}));
}

// What both builds can show: a dangling link (which Wine takes for nothing
// there) and a read-only file (which root, natively and under Wine, could
// write) at kivo.log.
TEST_F(Safety, ADanglingLinkOrAReadOnlyLogIsNeverWritten) {
  const LogCase cases[] = {
      {"dangling link",
       [](const fs::path& log, const fs::path& outside) {
         return symlink(outside.c_str(), log.c_str()) == 0;
       }},
      {"read-only",
       [](const fs::path& log, const fs::path&) {
         write_file(log, "an earlier run\n");
         return chmod(log.c_str(), 0444) == 0;
       }},
  };
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path at = root / c.name;
    const fs::path starter = set_up_install(at);
    const fs::path log = at / "install" / "kivo.log";
    const fs::path outside = at / "outside.txt";
    ASSERT_TRUE(c.make(log, outside));
    const fs::file_type type = fs::symlink_status(log).type();

    EXPECT_EQ(0, run_starter(starter, {}, at, ""));
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_EQ(fs::symlink_status(log).type(), type);
    if (type == fs::file_type::regular) {
      EXPECT_EQ(read_file(log), "an earlier run\n");
    }
    EXPECT_NE(read_file(at / "stderr").find("error: Failed to open log file"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(at / "install" / "1.0.0.4"));
  }
}

TEST_F(Safety, AConsoleNobodyReadsNeverEndsTheRun) {
  if (windows_mode())
    GTEST_SKIP() << "a native case";
  const fs::path starter = set_up_install(root);
  // With kivo.log a directory, the log goes to the console.
  fs::create_directories(root / "install" / "kivo.log");
  // Standard output a pipe whose reading end is closed before the start.
  int pipe_ends[2];
  ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
  close(pipe_ends[0]);
  const pid_t pid = start_starter(starter, root, pipe_ends[1]);
  close(pipe_ends[1]);
  ASSERT_NE(pid, 0);
  EXPECT_EQ(0, wait_for_exit(pid));
  EXPECT_FALSE(fs::exists(root / "install" / "1.0.0.4"));
  EXPECT_TRUE(wait_for_record(root / "install" / "1.0.0.5" / "received"));
}

}  // namespace
