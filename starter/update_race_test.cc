// SPDX-License-Identifier: Apache-2.0
// A run that cleans the install directory against an update that installs a
// version beside it, in every order their steps can take, in memory: the
// update's steps (announce the version in kivo.xml.new, copy the program,
// copy the rest, put kivo.xml.new over kivo.xml) are slotted in before any
// call the run makes to the system, and either side may be killed at any
// such call.  Before every call, and at the end, nothing may be lost:
// the configured and the announced version hold what was written to them
// (in place, or moved aside under a record while a removal holds them);
// nothing but a stale version, the update's own files and the records of a
// move changed, a user's entries least of all; a version the log reports
// kept holds all it held when its removal began.  Once the update has
// finished or died and a later run has cleaned up, the configured version
// is whole where it belongs, an update that said it succeeded is the one
// configured, an update of a new version never failed, and nothing stale is
// left.  Both removals are modelled on both builds: the move aside (POSIX)
// and the hold (Windows).  A failing schedule is printed; replay the random
// part with KIVO_TEST_SEED.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "log/log.h"
#include "starter/starter.h"
#include "testing/simulated_install_directory.h"
#include "testing/test_seed.h"

namespace {

const std::string kInstall = kSimInstallDir;
const std::vector<std::string> kUpdateFiles = {"app", "lib.dat", "data.dat"};

std::string spelled(const std::string& spelling, const std::string& version);

std::string config_naming(const std::string& version,
                          const std::string& spelling = "V") {
  return "<KivoInfo><VersionInfo Version=\"" + version + "\" Path=\"" +
         spelled(spelling, version) + "\" File=\"app\"/></KivoInfo>";
}

std::string content_of(const std::string& version, const std::string& name) {
  return version + " " + name;
}

std::string aside_of(const std::string& version) {
  return sim_at(kRemovalAsidePrefix + version);
}

// The update: four steps, run in order; a step that fails ends it as a
// careful installer ends, taking its announcement back.  Its Path names
// its version as |spelling| has it: "current" is a link it makes to it.
struct Update {
  SimInstall* sim;
  std::string version;
  std::string spelling;
  int done = 0;
  bool failed = false;
};

// How an update may spell its version's Path, as the system resolves it:
// "V" is the version; on Windows, "V." is too.
std::vector<std::string> spellings(SimRemoval removal) {
  std::vector<std::string> all = {"V", "./V", "V/", "data/../V", "current"};
  if (removal == kSimRemovalHolding)
    all.push_back("V.");
  return all;
}

std::string spelled(const std::string& spelling, const std::string& version) {
  const size_t v = spelling.find('V');
  return v == std::string::npos ? spelling
                                : spelling.substr(0, v) + version +
                                      spelling.substr(v + 1);
}

bool copy_files(const Update& u, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (!sim_install_write(u.sim, sim_at(u.version + "/" + kUpdateFiles[i]),
                           content_of(u.version, kUpdateFiles[i])))
      return false;
  return true;
}

bool run_update_step(Update* u) {
  switch (u->done) {
    case 0:
      if (u->spelling == "current")
        sim_install_link(u->sim, sim_at("current"), sim_at(u->version));
      return sim_install_write(u->sim, sim_at("kivo.xml.tmp"),
                               config_naming(u->version, u->spelling)) &&
             sim_install_rename(u->sim, sim_at("kivo.xml.tmp"),
                                sim_at("kivo.xml.new"), true);
    case 1:
      // An installer creates the version's directory once, before its
      // first file; a later file goes into it or fails.
      return sim_install_make_directory(u->sim, sim_at(u->version)) &&
             copy_files(*u, 0, 1);
    case 2:
      return copy_files(*u, 1, 3);
    default:
      return sim_install_rename(u->sim, sim_at("kivo.xml.new"),
                                sim_at("kivo.xml"), true);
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
  sim_install_remove(u->sim, sim_at("kivo.xml.new"));
}

// When each update step comes, counted in the run's calls (the update's
// step i comes before the run's call at[i]), and when either side dies.
struct Schedule {
  int at[4];
  int run_killed_at = 0;  // 0: the run finishes
  int update_steps = 4;   // the update dies after this many
  size_t spelling = 0;    // of the update's Path, in spellings()
};

std::string describe(const Schedule& s, const std::string& version,
                     SimRemoval removal) {
  return "update of " + version + " before run calls " +
         std::to_string(s.at[0]) + "," + std::to_string(s.at[1]) + "," +
         std::to_string(s.at[2]) + "," + std::to_string(s.at[3]) +
         "; run killed at call " + std::to_string(s.run_killed_at) +
         "; update dies after " + std::to_string(s.update_steps) +
         " steps; Path " + spellings(removal)[s.spelling] + "; removal " +
         (removal == kSimRemovalHolding ? "holding" : "moving aside");
}

// The version that the file |name| names: 1.0.0.5, or the update's.
std::string configured_version(const SimInstall& sim, const char* name,
                               const std::string& update) {
  const SimEntry* file = sim_install_entry(sim, sim_at(name));
  if (!file)
    return "";
  return file->content.find("Path=\"1.0.0.5\"") != std::string::npos
             ? "1.0.0.5"
             : update;
}

// The files of |version|, relative to it, with their content.
typedef std::map<std::string, std::string> Files;

Files files_in(const SimInstall& sim, const std::string& root) {
  Files files;
  const std::string below = root + "/";
  for (auto entry = sim.entries.lower_bound(below);
       entry != sim.entries.end() &&
       entry->first.compare(0, below.size(), below) == 0;
       ++entry)
    if (entry->second.kind == kSimEntryFile)
      files[entry->first.substr(below.size())] = entry->second.content;
  return files;
}

bool holds_all(const Files& have, const Files& want) {
  return std::all_of(want.begin(), want.end(), [&](const auto& file) {
    const auto found = have.find(file.first);
    return found != have.end() && found->second == file.second;
  });
}

// True when |version| holds |want| in place, or, unless |in_place|, in the
// tree a removal moved it aside to under a record that names it.
bool version_holds(const SimInstall& sim, const std::string& version,
                   const Files& want, bool in_place) {
  if (holds_all(files_in(sim, sim_at(version)), want))
    return true;
  const auto record = sim.records.find(aside_of(version));
  return !in_place && record != sim.records.end() &&
         record->second.version == version &&
         holds_all(files_in(sim, aside_of(version)), want);
}

// What the update has written so far, while it is announced or configured.
Files written_by(const Update& u) {
  Files files;
  const size_t copied = u.done < 2 ? 0 : u.done == 2 ? 1 : 3;
  for (size_t i = 0; i < copied; ++i)
    files[kUpdateFiles[i]] = content_of(u.version, kUpdateFiles[i]);
  return files;
}

// The whole race: the install directory, the update, the schedule, and the
// first broken property.
struct Race {
  SimInstall sim;
  Update update{&sim, "", "V"};
  Schedule schedule{};
  std::map<std::string, SimEntry> before;  // the entries at the start
  std::map<std::string, Files> at_removal;  // a version's files as its
                                            // removal began
  int calls = 0;
  long checked_at = -1;  // the simulation's change count last checked
  std::string broken;
};

// Whether |key| is the install directory's entry |name| or, with |within|,
// lies inside it.  Asked for every entry after every call: it builds no
// string.
bool names_entry(std::string_view key, std::string_view name, bool within) {
  const std::string_view install = kSimInstallDir;
  if (key.substr(0, install.size()) != install ||
      key.substr(install.size(), 1) != "/")
    return false;
  const std::string_view rest = key.substr(install.size() + 1);
  return rest.substr(0, name.size()) == name &&
         (rest.size() == name.size() ||
          (within && rest[name.size()] == '/'));
}

// True when the entry |key| of the starting state may change: it is part
// of a stale version, or the update's, or the files the update rewrites.
bool may_change(const Race& race, const std::string& key) {
  static const std::string aside =
      std::string(kRemovalAsidePrefix) + "1.0.0.4";
  for (const std::string_view name :
       {std::string_view("1.0.0.4"), std::string_view(race.update.version),
        std::string_view(aside)})
    if (names_entry(key, name, true))
      return true;
  // kivo.xml is the update's to replace; 1.0.0.5 is stale once it has.
  return names_entry(key, "kivo.xml", false) ||
         (names_entry(key, "1.0.0.5", true) && race.update.done == 4);
}

// The properties that hold between any two calls of the run.
std::string broken_promise(const Race& race) {
  const SimInstall& sim = race.sim;
  const Update& u = race.update;
  for (const auto& entry : race.before) {
    const SimEntry* now = sim_install_entry(sim, entry.first);
    if (!may_change(race, entry.first) &&
        (!now || now->id != entry.second.id ||
         now->content != entry.second.content))
      return "an entry outside any stale version changed: " + entry.first;
  }
  const std::string configured = configured_version(sim, "kivo.xml", u.version);
  const Files want = configured == u.version && u.done == 4
                         ? written_by(u)
                         : Files{{"app", content_of(configured, "app")}};
  if (!version_holds(sim, configured, want, false))
    return "the configured version " + configured + " is not whole";
  if (sim_install_entry(sim, sim_at("kivo.xml.new")) &&
      !version_holds(sim, u.version, written_by(u), false))
    return "the announced version lost what the update wrote";
  return "";
}

// Checks a log line as it is written: a version reported kept holds all it
// held when its removal began.
void check_report(Race* race, const std::string& line) {
  const char kBegins[] = "remove file path:";
  const char kKept[] = "remove file path error:";
  for (const char* prefix : {kBegins, kKept}) {
    if (line.compare(0, strlen(prefix), prefix) != 0)
      continue;
    std::string version = line.substr(strlen(prefix));
    version = version.substr(version.find_last_of("/\\") + 1);
    if (version.compare(0, strlen(kRemovalAsidePrefix), kRemovalAsidePrefix) ==
        0)
      version = version.substr(strlen(kRemovalAsidePrefix));
    if (prefix == kBegins) {
      Files files = files_in(race->sim, sim_at(version));
      if (files.empty())
        files = files_in(race->sim, aside_of(version));
      race->at_removal[version] = files;
    } else if (race->broken.empty() &&
               !version_holds(race->sim, version, race->at_removal[version],
                              false)) {
      race->broken = "reported kept, but lost some of it: " + version;
    }
  }
}

__attribute__((format(printf, 2, 0))) void race_sink(int, const char* format,
                                                     va_list args, void* data) {
  auto* race = static_cast<Race*>(data);
  if (race->sim.killed)
    return;  // a dead run writes nothing
  char message[4096];
  vsnprintf(message, sizeof message, format, args);
  check_report(race, message);
}

void on_call(Race* race) {
  ++race->calls;
  const Schedule& s = race->schedule;
  for (int i = 0; i < s.update_steps; ++i)
    if (s.at[i] == race->calls && race->update.done == i)
      update_step(&race->update);
  if (race->broken.empty() && race->checked_at != race->sim.changes) {
    race->checked_at = race->sim.changes;
    race->broken = broken_promise(*race);
  }
  if (race->calls == s.run_killed_at)
    sim_install_kill(&race->sim);
}

// A fresh install: 1.0.0.5 configured, 1.0.0.4 stale, and a user's entries
// that look like versions or a removal's leftovers and are none.
void set_up(Race* race, const std::string& version, SimRemoval removal,
            const std::string& spelling) {
  SimInstall& sim = race->sim;
  sim.removal = removal;
  sim.windows_names = removal == kSimRemovalHolding;
  sim_install_reset(&sim);
  // A run works in the install directory, as run_starter moves it there.
  sim.working_directory = kInstall;
  sim_install_write(&sim, sim_at("kivo.xml"), config_naming("1.0.0.5"));
  for (const char* name :
       {"1.0.0.4", "1.0.0.5", "1.0.0.4.bak", "data",
        ".kivo-removing-1.0.0.3"})
    sim_install_make_directory(&sim, sim_at(name));
  sim_install_write(&sim, sim_at("1.0.0.4/app"), content_of("1.0.0.4", "app"));
  sim_install_write(&sim, sim_at("1.0.0.5/app"), content_of("1.0.0.5", "app"));
  sim_install_write(&sim, sim_at("1.0.0.4.bak/app"), "a user's copy");
  sim_install_write(&sim, sim_at("data/user.txt"), "a user's file");
  sim_install_write(&sim, sim_at(".kivo-removing-1.0.0.3/x"), "a user's file");
  race->update = {&sim, version, spelling};
  race->before = sim.entries;
}

// One run of kivo on |race|, as |on_call| steers it.
void run_kivo(Race* race) {
  g_log_sink = race_sink;
  g_log_sink_data = race;
  race->sim.on_call = [race](const SimInstallCall&) { on_call(race); };
  try {
    configure_and_clean(sim_install_system(&race->sim), kInstall, kLockTaken);
  } catch (const SimRunKilled&) {
  }
  g_log_sink = console_log_sink;
  g_log_sink_data = nullptr;
}

// The properties once the update has ended and a later run has cleaned up.
std::string broken_at_the_end(const Race& race) {
  const SimInstall& sim = race.sim;
  const Update& u = race.update;
  const std::string configured = configured_version(sim, "kivo.xml", u.version);
  const bool announced =
      sim_install_entry(sim, sim_at("kivo.xml.new")) != nullptr;
  // A dead update's link to a version it never made, or to one a removal
  // moved aside, leads nowhere: no run removes or puts back anything while
  // that announcement stays.
  const bool leads_nowhere = announced && u.spelling == "current" &&
                             !sim_install_entry(sim, sim_at(u.version));
  const Files want = configured == u.version && u.done == 4
                         ? written_by(u)
                         : Files{{"app", content_of(configured, "app")}};
  if (u.failed && u.version == "1.0.0.6")
    // A version copied anew is never in a run's way.  One found stale and
    // installed again may be moved aside, or held, under the update's
    // hands, which then fails and says so.
    return "the update of a new version failed";
  if (!version_holds(sim, configured, want, true))
    return "the configured version " + configured + " is not whole";
  if (u.done == 4 && configured != u.version)
    return "the update succeeded but " + configured + " is configured";
  if (announced &&
      !version_holds(sim, u.version, written_by(u), !leads_nowhere))
    return "the announced version lost what the update wrote";
  if (u.version != "1.0.0.4" && sim_install_entry(sim, sim_at("1.0.0.4")) &&
      !leads_nowhere)
    return "the stale version 1.0.0.4 stays";
  if (sim_install_entry(sim, aside_of("1.0.0.4")) &&
      !(configured == "1.0.0.4" || announced))
    // What was moved aside stays only while its version is wanted and
    // another directory has taken its name.
    return "a stale version moved aside stays";
  return "";
}

// One schedule from a fresh install directory; the first broken property,
// or empty.
std::string check_schedule(const Schedule& s, const std::string& version,
                           SimRemoval removal) {
  Race race;
  set_up(&race, version, removal, spellings(removal)[s.spelling]);
  race.schedule = s;
  run_kivo(&race);
  while (!race.update.failed && race.update.done < s.update_steps)
    update_step(&race.update);
  if (!race.broken.empty())
    return race.broken;
  race.sim.killed = false;
  race.schedule = Schedule{{0, 0, 0, 0}, 0, 0};
  run_kivo(&race);
  return race.broken.empty() ? broken_at_the_end(race) : race.broken;
}

// The calls of a whole run that the update cannot disturb, plus one: the
// update's steps may also all come after the run.
int calls_of_a_run(SimRemoval removal) {
  Race race;
  set_up(&race, "1.0.0.6", removal, "V");
  race.schedule = Schedule{{0, 0, 0, 0}, 0, 0};
  run_kivo(&race);
  return race.calls + 1;
}

typedef std::tuple<const char*, SimRemoval> RaceRow;

class UpdateRace : public testing::TestWithParam<RaceRow> {
 protected:
  std::string version() const { return std::get<0>(GetParam()); }
  SimRemoval removal() const { return std::get<1>(GetParam()); }
};

// The update's steps |from| on, or those of them that it lives to take, all
// before the call |call|; the others as |at| has them.
void bunch(int (&at)[4], int from, int call) {
  for (int i = from; i < 4; ++i)
    at[i] = call;
}

// Checks |s| as it is spelled, counting it in |schedules|; false, with the
// failure reported, when a property breaks.
bool check_spelled(const Schedule& s, const std::string& version,
                   SimRemoval removal, unsigned seed, int* schedules) {
  ++*schedules;
  const std::string why = check_schedule(s, version, removal);
  if (!why.empty())
    ADD_FAILURE() << describe(s, version, removal) << ": " << why << ", "
                  << replay_note(seed);
  return why.empty();
}

// Checks |s|, its update spelling its Path by turns in each way as the
// schedules are counted in |schedules|.
bool check(Schedule s, const std::string& version, SimRemoval removal,
           unsigned seed, int* schedules) {
  s.spelling = static_cast<size_t>(*schedules) % spellings(removal).size();
  return check_spelled(s, version, removal, seed, schedules);
}

// Checks |s| with its update spelling its Path in every way.
bool check_every_spelling(Schedule s, const std::string& version,
                          SimRemoval removal, unsigned seed, int* schedules) {
  for (s.spelling = 0; s.spelling < spellings(removal).size(); ++s.spelling)
    if (!check_spelled(s, version, removal, seed, schedules))
      return false;
  return true;
}

// Four update steps at random calls up to |last|, in order.
Schedule random_schedule(int last, int killed, std::mt19937* random) {
  std::uniform_int_distribution<int> call(1, last);
  Schedule s = {{call(*random), call(*random), call(*random), call(*random)},
                killed,
                std::uniform_int_distribution<int>(0, 4)(*random)};
  std::sort(s.at, s.at + 4);
  return s;
}

// Every order of the update's steps among the run's calls where they come
// in at most two bunches, with both sides living to the end: all four
// before one call, in each spelling of the Path; the first steps before
// one call and the rest before a later one, every step boundary against
// every pair of calls; then seeded random orders of all four.
TEST_P(UpdateRace, EveryInterleavingKeepsTheUpdate) {
  const int last = calls_of_a_run(removal());
  const unsigned seed = test_seed();
  std::mt19937 random(seed);
  int schedules = 0;
  for (int call = 1; call <= last; ++call) {
    Schedule s = {};
    bunch(s.at, 0, call);
    if (!check_every_spelling(s, version(), removal(), seed, &schedules))
      return;
  }
  for (int first = 1; first <= last; ++first)
    for (int second = first + 1; second <= last; ++second)
      for (int split = 1; split <= 3; ++split) {
        Schedule s = {};
        bunch(s.at, 0, first);
        bunch(s.at, split, second);
        if (!check(s, version(), removal(), seed, &schedules))
          return;
      }
  for (int trial = 0; trial < 4000; ++trial)
    if (!check(random_schedule(last, 0, &random), version(), removal(), seed,
               &schedules))
      return;
  std::printf("%d schedules over %d run calls\n", schedules, last - 1);
}

// The same with the run killed at each of its calls, the update dying after
// each number of its steps: every call for the steps it lives to take in
// one bunch (those after the kill are all alike: they come once the run is
// dead; an update that dies before its first step is one schedule), the
// copy's two steps apart at every call, then seeded random orders.
TEST_P(UpdateRace, AKillOnEitherSideLosesNothing) {
  const int last = calls_of_a_run(removal());
  const unsigned seed = test_seed();
  std::mt19937 random(seed);
  int schedules = 0;
  for (int killed = 1; killed < last; ++killed) {
    const int after = killed + 1;
    for (int lives = 0; lives <= 4; ++lives)
      for (int call = 1; call <= (lives == 0 ? 1 : after); ++call) {
        Schedule s = {{1, 1, 1, 1}, killed, lives};
        bunch(s.at, 0, call);
        if (!check(s, version(), removal(), seed, &schedules))
          return;
      }
    for (int call = 1; call <= after; ++call) {
      // Announced and the program copied at once, the rest at |call|.
      const Schedule s = {{1, 1, call, call}, killed, 4};
      if (!check(s, version(), removal(), seed, &schedules))
        return;
    }
    for (int trial = 0; trial < 40; ++trial)
      if (!check(random_schedule(after, killed, &random), version(),
                 removal(), seed, &schedules))
        return;
  }
  std::printf("%d schedules over %d run calls\n", schedules, last - 1);
}

// A new version, and a version found stale that is installed again; each
// against the removal that moves aside and the one that holds.
INSTANTIATE_TEST_SUITE_P(
    Versions, UpdateRace,
    testing::Combine(testing::Values("1.0.0.6", "1.0.0.4"),
                     testing::Values(kSimRemovalMovingAside,
                                     kSimRemovalHolding)),
    [](const testing::TestParamInfo<RaceRow>& row) {
      return std::string(std::get<0>(row.param)[6] == '6'
                             ? "NewVersion"
                             : "StaleVersionAgain") +
             (std::get<1>(row.param) == kSimRemovalHolding ? "Holding"
                                                            : "MovingAside");
    });

}  // namespace
