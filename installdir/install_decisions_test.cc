// SPDX-License-Identifier: Apache-2.0
// Which versions a run keeps, decided over the in-memory install directory:
// links on the target's way, announcements the system reads its own way
// (a trailing dot on Windows, a file held by another program, a link), and
// what a removal moved aside.  Each row is an install directory, what its
// kivo.xml and kivo.xml.new say, and what must be there after one run; a
// version that stays was never held up by a removal either.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "log/log.h"
#include "starter/starter.h"
#include "testing/captured_log.h"
#include "testing/simulated_install_directory.h"

namespace {

std::string config(const std::string& path) {
  return "<KivoInfo><VersionInfo Version=\"1\" Path=\"" + path +
         "\" File=\"app\"/></KivoInfo>";
}

struct DecisionRow {
  const char* name;
  bool windows_names;
  const char* configured;  // kivo.xml's Path
  const char* announced;   // kivo.xml.new's Path; none when null
  std::function<void(SimInstall*)> more;  // the row's own entries
  std::vector<std::string> kept;
  std::vector<std::string> gone;
};

// A row is named by its name where a failure prints it.
void PrintTo(const DecisionRow& row, std::ostream* os) { *os << row.name; }

// 1.0.0.4, 1.0.0.5 and 1.0.0.6 with their programs, a user's "data".
void set_up(SimInstall* sim, const DecisionRow& row) {
  sim->windows_names = row.windows_names;
  sim_install_reset(sim);
  sim->working_directory = kSimInstallDir;  // as run_starter leaves it
  for (const char* version : {"1.0.0.4", "1.0.0.5", "1.0.0.6", "data"}) {
    sim_install_make_directory(sim, sim_at(version));
    sim_install_write(sim, sim_at(std::string(version) + "/app"), version);
  }
  sim_install_write(sim, sim_at("kivo.xml"), config(row.configured));
  if (row.announced)
    sim_install_write(sim, sim_at("kivo.xml.new"), config(row.announced));
  if (row.more)
    row.more(sim);
}

const DecisionRow kRows[] = {
    {"TheConfiguredVersionStaysAndTheOthersGo", false, "1.0.0.5", nullptr,
     nullptr, {"1.0.0.5/app", "data/app"}, {"1.0.0.4", "1.0.0.6"}},
    {"APathThroughALinkKeepsWhereItLeads", false, "current", nullptr,
     [](SimInstall* sim) {
       sim_install_link(sim, sim_at("current"), sim_at("1.0.0.6"));
     },
     {"1.0.0.6/app"}, {"1.0.0.4", "1.0.0.5"}},
    {"AProgramThatIsALinkKeepsTheVersionItLeadsInto", false, "1.0.0.5",
     nullptr,
     [](SimInstall* sim) {
       sim_install_remove(sim, sim_at("1.0.0.5/app"));
       sim_install_link(sim, sim_at("1.0.0.5/app"), sim_at("1.0.0.4/app"));
     },
     {"1.0.0.4/app", "1.0.0.5/app"}, {"1.0.0.6"}},
    {"AnAnnouncedVersionStays", false, "1.0.0.5", "./1.0.0.6", nullptr,
     {"1.0.0.5/app", "1.0.0.6/app"}, {"1.0.0.4"}},
    {"AnAnnouncementThroughALinkKeepsWhereItLeads", false, "1.0.0.5", "next",
     [](SimInstall* sim) {
       sim_install_link(sim, sim_at("next"), sim_at("1.0.0.6"));
     },
     {"1.0.0.6/app"}, {"1.0.0.4"}},
    {"ATrailingDotNamesTheVersionOnWindows", true, "1.0.0.5", "1.0.0.6.",
     nullptr, {"1.0.0.5/app", "1.0.0.6/app"}, {"1.0.0.4"}},
    {"ATrailingDotNamesNoVersionElsewhere", false, "1.0.0.5", "1.0.0.6.",
     nullptr, {"1.0.0.4/app", "1.0.0.6/app"}, {}},
    {"AnAnnouncementOutsideRemovesNothing", false, "1.0.0.5", "data/../..",
     nullptr, {"1.0.0.4/app", "1.0.0.6/app"}, {}},
    {"AnAnnouncementInAnotherInstallDirectoryRemovesNothing", false,
     "1.0.0.5", "../elsewhere/install/1.0.0.6",
     [](SimInstall* sim) {
       sim_install_make_directory(sim, "/elsewhere/install/1.0.0.6");
     },
     {"1.0.0.4/app", "1.0.0.6/app"}, {}},
    {"AnAnnouncementBelowAVersionRemovesNothing", false, "1.0.0.5",
     "1.0.0.6/sub", nullptr, {"1.0.0.4/app", "1.0.0.6/app"}, {}},
    {"AnAnnouncementHeldByAnotherProgramRemovesNothing", false, "1.0.0.5",
     "1.0.0.6",
     [](SimInstall* sim) { sim->refused.insert(sim_at("kivo.xml.new")); },
     {"1.0.0.4/app", "1.0.0.6/app"}, {}},
    {"AnAnnouncementThatIsALinkRemovesNothing", false, "1.0.0.5", nullptr,
     [](SimInstall* sim) {
       sim_install_write(sim, sim_at("elsewhere.xml"), config("1.0.0.6"));
       sim_install_link(sim, sim_at("kivo.xml.new"), sim_at("elsewhere.xml"));
     },
     {"1.0.0.4/app", "1.0.0.6/app"}, {}},
    {"AnAsideWithoutARecordIsNobodysVersion", false, "1.0.0.5", nullptr,
     [](SimInstall* sim) {
       sim_install_make_directory(sim, sim_at(".kivo-removing-1.0.0.3"));
     },
     {".kivo-removing-1.0.0.3"}, {"1.0.0.4"}},
    {"AnAsideOfAnAnnouncedVersionIsPutBack", false, "1.0.0.5", "1.0.0.6",
     [](SimInstall* sim) {
       const std::string aside = sim_at(".kivo-removing-1.0.0.6");
       sim_install_rename(sim, sim_at("1.0.0.6"), aside, false);
       sim->records[aside] = {"1.0.0.6", sim_install_entry(*sim, aside)->id, 0};
     },
     {"1.0.0.6/app"}, {"1.0.0.4", ".kivo-removing-1.0.0.6"}},
};

class InstallDecisions : public testing::TestWithParam<DecisionRow> {};

TEST_P(InstallDecisions, KeepWhatTheyMust) {
  const DecisionRow& row = GetParam();
  SimInstall sim;
  set_up(&sim, row);
  std::vector<std::string> begun;  // the trees a removal began on
  sim.on_call = [&](const SimInstallCall& call) {
    if (call.name == "remove_tree")
      begun.emplace_back(call.path.substr(call.path.find_last_of("/\\") + 1));
  };
  g_log_sink = discard_log_message;
  configure_and_clean(sim_install_system(&sim), kSimInstallDir, kLockTaken);
  g_log_sink = console_log_sink;
  for (const std::string& kept : row.kept) {
    EXPECT_NE(sim_install_entry(sim, sim_at(kept)), nullptr) << kept << " went";
    const std::string top = kept.substr(0, kept.find('/'));
    EXPECT_EQ(std::count(begun.begin(), begun.end(), top), 0)
        << "a removal began on " << top;
  }
  for (const std::string& gone : row.gone)
    EXPECT_EQ(sim_install_entry(sim, sim_at(gone)), nullptr)
        << gone << " stays";
}

INSTANTIATE_TEST_SUITE_P(Rows, InstallDecisions, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<DecisionRow>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace
