// SPDX-License-Identifier: Apache-2.0
// A run that cleans the install directory against an update that installs a
// version beside it, in every order their steps can take: the update's
// steps (announce the version in kivo.xml.new, copy the program, copy the
// rest, put kivo.xml.new over kivo.xml) are slotted in before any of the
// run's own steps (each read of a file, listing, rename and removal), and
// either side may be killed after any step.  After each schedule the update
// finishes, or not, a later run cleans up, and then: the configured version
// is whole, so the application starts; an update of a new version never
// failed; an update that said it succeeded is
// the one configured; nothing the update wrote is gone while it is still
// announced or configured.
//
// Each schedule runs in a child process, so that the run can be killed at
// its step like a real one.  A failing schedule is printed; replay the
// random part with KIVO_TEST_SEED.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "log/log.h"
#include "platform/platform.h"
#include "starter/starter.h"
#include "testing/test_directory.h"
#include "testing/test_seed.h"

namespace fs = std::filesystem;

namespace {

void silent_sink(int, const char*, va_list, void*) {}

std::string config_naming(const std::string& version) {
  return "<KivoInfo><VersionInfo Version=\"" + version + "\" Path=\"" +
         version + "\" File=\"app\"/></KivoInfo>";
}

const std::vector<std::string> kUpdateFiles = {"app", "lib.dat", "data.dat"};

// The update: four steps, run in order; a step that fails ends it as a
// careful installer ends, taking its announcement back.
struct Update {
  fs::path install;
  std::string version;
  int done = 0;
  bool failed = false;
};

// What the update writes into the file |name| of |version|.
std::string content_of(const std::string& version, const std::string& name) {
  std::string content = version;
  content += ' ';
  content += name;
  return content;
}

// Writes |name| into the version's directory, which must exist: an
// installer creates it once, before its first file.
bool copy_file(const Update& u, const std::string& name) {
  const fs::path path = u.install / u.version / name;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
  if (fd < 0)
    return false;
  const std::string content = content_of(u.version, name);
  const bool written =
      write(fd, content.data(), content.size()) ==
      static_cast<ssize_t>(content.size());
  return close(fd) == 0 && written;
}

bool run_update_step(Update* u) {
  const fs::path announcement = u->install / "kivo.xml.new";
  std::error_code error;
  switch (u->done) {
    case 0:
      write_file(u->install / "kivo.xml.tmp", config_naming(u->version));
      fs::rename(u->install / "kivo.xml.tmp", announcement, error);
      return !error;
    case 1:
      fs::create_directories(u->install / u->version, error);
      return !error && copy_file(*u, "app");
    case 2:
      return copy_file(*u, "lib.dat") && copy_file(*u, "data.dat");
    default:
      fs::rename(announcement, u->install / "kivo.xml", error);
      return !error;
  }
}

void update_step(Update* u) {
  if (u->failed || u->done == 4)
    return;
  if (run_update_step(u)) {
    ++u->done;
    return;
  }
  u->failed = true;
  fs::remove(u->install / "kivo.xml.new");
}

// When each update step comes, counted in the run's steps (the update's
// step i comes before the run's step at[i]), and when either side dies.
struct Schedule {
  int at[4];
  int run_killed_at = 0;   // 0: the run finishes
  int update_steps = 4;    // the update dies after this many
};

std::string describe(const Schedule& s, const std::string& version) {
  return "update of " + version + " before run steps " +
         std::to_string(s.at[0]) + "," + std::to_string(s.at[1]) + "," +
         std::to_string(s.at[2]) + "," + std::to_string(s.at[3]) +
         "; run killed at step " + std::to_string(s.run_killed_at) +
         "; update dies after " + std::to_string(s.update_steps) + " steps";
}

// The state the run's step hook works on, in the child process.
Update* g_update = nullptr;
const Schedule* g_schedule = nullptr;
int g_steps = 0;

// What the child tells of the update: how far it got, and whether it failed.
int update_status(const Update& u) { return u.done + (u.failed ? 10 : 0); }

void on_step(const char*) {
  ++g_steps;
  for (int i = 0; i < g_schedule->update_steps; ++i)
    if (g_schedule->at[i] == g_steps && g_update->done == i)
      update_step(g_update);
  if (g_steps == g_schedule->run_killed_at)
    _exit(update_status(*g_update));
}

// The run under |s|: in a child when it is to be killed.  False when it
// crashed.
bool run_under(const Schedule& s, Update* u) {
  g_update = u;
  g_schedule = &s;
  g_steps = 0;
  if (s.run_killed_at == 0) {
    g_platform_step = on_step;
    configure_and_clean(u->install.string(), kLockTaken);
    g_platform_step = nullptr;
    return true;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    g_platform_step = on_step;
    configure_and_clean(u->install.string(), kLockTaken);
    _exit(update_status(*u));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status))
    return false;
  // The steps the run took in happened in the child.
  u->done = WEXITSTATUS(status) % 10;
  u->failed = WEXITSTATUS(status) >= 10;
  return true;
}

bool version_whole(const fs::path& install, const std::string& version,
                   const std::vector<std::string>& files) {
  for (const std::string& name : files)
    if (read_file(install / version / name) != content_of(version, name))
      return false;
  return true;
}

std::string configured_version(const fs::path& install, const char* name) {
  const std::string text = read_file(install / name);
  const size_t at = text.find("Path=\"");
  return at == std::string::npos ? "" : text.substr(at + 6, 7);
}

// One schedule from a fresh install directory, checked; returns false
// with |why| when a property does not hold.
bool check_schedule(const Schedule& s, const std::string& version,
                    std::string* why) {
  const fs::path install = test_directory() / "install";
  fs::remove_all(install);
  write_file(install / "kivo.xml", config_naming("1.0.0.5"));
  write_file(install / "1.0.0.4" / "app", "1.0.0.4 app");
  write_file(install / "1.0.0.5" / "app", "1.0.0.5 app");
  Update u{install, version};
  if (!run_under(s, &u)) {
    *why = "the run crashed";
    return false;
  }
  while (!u.failed && u.done < s.update_steps)
    update_step(&u);
  g_platform_step = nullptr;
  configure_and_clean(install.string(), kLockTaken);

  const std::string configured = configured_version(install, "kivo.xml");
  const std::vector<std::string> configured_files =
      configured == version ? kUpdateFiles : std::vector<std::string>{"app"};
  const bool announced = fs::exists(install / "kivo.xml.new");
  if (u.failed && version == "1.0.0.6")
    // A version copied anew is never in a run's way: the run has the
    // announcement before it can move the version aside.  One found stale
    // and installed again may be moved aside under the update's hands,
    // which then fails and says so.
    *why = "the update of a new version failed";
  else if (!version_whole(install, configured, configured_files))
    *why = "the configured version " + configured + " is not whole";
  else if (u.done == 4 && configured != version)
    *why = "the update succeeded but " + configured + " is configured";
  else if (announced && u.done >= 2 &&
           !version_whole(install, version,
                          std::vector<std::string>(
                              kUpdateFiles.begin(),
                              kUpdateFiles.begin() + (u.done == 2 ? 1 : 3))))
    *why = "the announced version lost what the update wrote";
  else if (version != "1.0.0.4" && fs::exists(install / "1.0.0.4"))
    *why = "the stale version 1.0.0.4 stays";
  else if (fs::exists(install / (std::string(kRemovalAsidePrefix) + "1.0.0.4")) &&
           !(configured == "1.0.0.4" || announced))
    // What was moved aside stays only while its version is wanted and
    // another directory has taken its name.
    *why = "a stale version moved aside stays";
  else
    return true;
  return false;
}

class UpdateRace : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { g_log_sink = silent_sink; }
  void TearDown() override {
    g_log_sink = console_log_sink;
    g_platform_step = nullptr;
  }
};

// The steps of a whole run that the update cannot disturb, plus one: the
// update's steps may also all come after the run.
int steps_of_a_run() {
  const fs::path install = test_directory() / "install";
  write_file(install / "kivo.xml", config_naming("1.0.0.5"));
  for (const char* version : {"1.0.0.4", "1.0.0.5", "1.0.0.6"})
    write_file(install / version / "app", "app");
  g_steps = 0;
  g_platform_step = [](const char*) { ++g_steps; };
  configure_and_clean(install.string(), kLockTaken);
  g_platform_step = nullptr;
  return g_steps + 1;
}

// Every order of the update's four steps among the run's steps, with both
// sides living to the end.
TEST_P(UpdateRace, EveryInterleavingKeepsTheUpdate) {
  const int last = steps_of_a_run();
  int schedules = 0;
  for (int a = 1; a <= last; ++a)
    for (int b = a; b <= last; ++b)
      for (int c = b; c <= last; ++c)
        for (int d = c; d <= last; ++d) {
          const Schedule s = {{a, b, c, d}};
          std::string why;
          ASSERT_TRUE(check_schedule(s, GetParam(), &why))
              << describe(s, GetParam()) << ": " << why;
          ++schedules;
        }
  std::printf("%d schedules over %d run steps\n", schedules, last - 1);
}

// Checks the schedule with the update's steps |at| and the run killed at
// step |killed|, the update dying after a number of steps drawn from
// |random|; false, with the failure reported, when it does not hold.
bool check_killed(const int (&at)[4], int killed, std::mt19937* random,
                  unsigned seed, const char* version) {
  const Schedule s = {{at[0], at[1], at[2], at[3]},
                      killed,
                      std::uniform_int_distribution<int>(0, 4)(*random)};
  std::string why;
  if (check_schedule(s, version, &why))
    return true;
  ADD_FAILURE() << describe(s, version) << ": " << why << ", "
                << replay_note(seed);
  return false;
}

// The same with the run killed at each of its steps: every order of the
// update's steps up to the kill (those after it are all alike: they come
// once the run is dead) with its copy in one step, then seeded random
// orders of all four; the update dies after a number of its steps drawn
// from the seed.
TEST_P(UpdateRace, AKillOnEitherSideLosesNothing) {
  const int last = steps_of_a_run();
  const unsigned seed = test_seed();
  std::mt19937 random(seed);
  int schedules = 0;
  for (int killed = 1; killed < last; ++killed) {
    const int after = killed + 1;
    for (int a = 1; a <= after; ++a)
      for (int b = a; b <= after; ++b)
        for (int d = b; d <= after; ++d, ++schedules)
          if (!check_killed({a, b, b, d}, killed, &random, seed, GetParam()))
            return;
    std::uniform_int_distribution<int> step(1, after);
    for (int trial = 0; trial < 60; ++trial, ++schedules) {
      int at[4] = {step(random), step(random), step(random), step(random)};
      std::sort(at, at + 4);
      if (!check_killed(at, killed, &random, seed, GetParam()))
        return;
    }
  }
  std::printf("%d schedules\n", schedules);
}

// A new version, and a version found stale that is installed again.
INSTANTIATE_TEST_SUITE_P(Versions, UpdateRace,
                         testing::Values("1.0.0.6", "1.0.0.4"),
                         [](const testing::TestParamInfo<const char*>& row) {
                           return row.param[6] == '6' ? "NewVersion"
                                                       : "StaleVersionAgain";
                         });

}  // namespace
