// SPDX-License-Identifier: Apache-2.0
// An install directory in memory behind the decisions' seam (InstallSystem),
// for running the decisions between any two of their calls: before each call
// the test's |on_call| hears its name and arguments, and may run an
// updater's step, swap an entry for a link, or kill the run
// (sim_install_kill), after which every call of the run throws SimRunKilled
// and changes nothing, as a dead process does nothing more.
//
// Removals are modelled as the two builds make them, whichever build runs
// the model: kSimRemovalMovingAside moves a tree aside under a record before
// its last check (POSIX), and deletes by name; kSimRemovalHolding holds the
// tree, so that its files cannot be written or moved, keeps it whole if it
// changed while held, and never deletes the configured program under any
// name (Windows).  Where Windows resolves names its own way, each is a
// named behaviour: |windows_names| drops the trailing dots and blanks of a
// path's last name, one trailing dot of any other, and takes ".." by name
// before any link; a path in
// |refused| opens for nobody (held without sharing, or locked); links are
// entries of their own, followed where the system follows them.
#ifndef KIVO_TESTING_SIMULATED_INSTALL_DIRECTORY_H_
#define KIVO_TESTING_SIMULATED_INSTALL_DIRECTORY_H_

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "installdir/install_system.h"

enum SimEntryKind { kSimEntryFile, kSimEntryDirectory, kSimEntryLink };

struct SimEntry {
  SimEntryKind kind = kSimEntryFile;
  std::string content;  // a file's
  std::string target;   // a link's, an absolute path of the simulation
  int id = 0;           // the entry's identity; a rename keeps it
};

enum SimRemoval { kSimRemovalMovingAside, kSimRemovalHolding };

/// One call of the run, as |on_call| hears it: "read_file", "remove_tree",
/// and within a removal "remove_tree.move_aside", "remove_tree.held",
/// "remove_tree.delete", "remove_tree.put_back"; |path| its first path,
/// |other| its second where it has one.
/// The views last only as long as the call's hearing.
struct SimInstallCall {
  std::string_view name;
  std::string_view path;
  std::string_view other;
};

/// Thrown out of the run's calls once it is killed.
struct SimRunKilled {};

/// What a removal moved aside and left a record of.
struct SimAsideRecord {
  std::string version;
  int id = 0;
  long long gone = 0;  // kAsideCutShort once deletion began
};

struct SimInstall {
  /// Every entry, by its absolute path ("/install/1.0.0.5/app"); "/" is
  /// always a directory.
  std::map<std::string, SimEntry> entries;
  std::map<std::string, SimAsideRecord> records;  // by the aside path
  SimRemoval removal = kSimRemovalMovingAside;
  bool windows_names = false;
  std::set<std::string> refused;  // paths that open for nobody
  std::function<void(const SimInstallCall&)> on_call;
  bool killed = false;
  int calls = 0;
  long changes = 0;  // counts every change of |entries| or |records|
  std::string held;  // the tree a holding removal holds, if any
  std::string working_directory = "/";
  int next_id = 1;
};

/// The install directory used by the tests: "/install".
extern const char kSimInstallDir[];

/// |name| in the install directory.
inline std::string sim_at(const std::string& name) {
  return std::string(kSimInstallDir) + "/" + name;
}

/// Empties |sim| but for "/" and kSimInstallDir, keeping its settings and
/// dropping its callback.
void sim_install_reset(SimInstall* sim);

/// Writes the file |path| (absolute, '/'-separated, no links on the way)
/// into its directory, which must be there.  False, changing nothing, where
/// the system would refuse a writer: the file is held by a removal, or is a
/// directory.
bool sim_install_write(SimInstall* sim, const std::string& path,
                       const std::string& content);
/// Makes the directory |path| and any missing above it.
bool sim_install_make_directory(SimInstall* sim, const std::string& path);
void sim_install_link(SimInstall* sim, const std::string& path,
                      const std::string& target);
/// Renames |from| to |to|, replacing a file there when |replace|; false when
/// a held tree is in the way, nothing is at |from|, or |to| is taken and
/// may not be replaced.
bool sim_install_rename(SimInstall* sim, const std::string& from,
                        const std::string& to, bool replace);
/// Removes the entry at |path| and all below it; false when held.
bool sim_install_remove(SimInstall* sim, const std::string& path);
/// The entry at |path|, no link followed; null when none.
const SimEntry* sim_install_entry(const SimInstall& sim,
                                  const std::string& path);

/// Called from |on_call|: the run dies here.  Throws SimRunKilled.
[[noreturn]] void sim_install_kill(SimInstall* sim);

/// The seam, working on |sim|.
InstallSystem sim_install_system(SimInstall* sim);

#endif  // KIVO_TESTING_SIMULATED_INSTALL_DIRECTORY_H_
