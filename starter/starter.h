// SPDX-License-Identifier: Apache-2.0
// The starter's run: read kivo.xml, clean stale versions, start the target.
#ifndef KIVO_STARTER_STARTER_H_
#define KIVO_STARTER_STARTER_H_

#include <string>

#include "installdir/installdir.h"
#include "platform/platform.h"

/// What to start: filled by load_config (version, path, file) and by
/// run_starter (params).
struct TargetRecord {
  std::string version;
  std::string path;
  std::string file;
  std::string params;
};

extern TargetRecord TargetInfo;

/// Reads kivo.xml beside the executable.  On success fills version, path and
/// file of TargetInfo and returns true; on failure logs why and returns false
/// with TargetInfo untouched.
bool load_config();

/// load_config for the kivo.xml in |dir|.  Only a regular file of at most
/// 64 KiB is read; anything else fails without waiting for a writer.
bool load_config_from(const std::string& dir);
/// load_config_from, reading through |system|.
bool load_config_from(const InstallSystem& system, const std::string& dir);

/// load_config for |text| as the content of kivo.xml: UTF-16 after its
/// byte-order mark, UTF-8 otherwise.  Fails as not loadable on malformed
/// UTF-16, on nesting more than 256 elements inside one another, and on an
/// element with more than 256 attributes.
bool load_config_text(const std::string& text);

/// The run up to its start of the target, in the install directory |dir|:
/// kivo.xml into TargetInfo, then the stale versions removed as |lock|
/// allows, keeping the version an update announced in kivo.xml.new and
/// asking both files again before each removal.  Logs and returns false as
/// the run fails.  Unless |tally| is null, counts there what became of the
/// stale versions.
bool configure_and_clean(const std::string& dir, DirectoryLock lock,
                         CleanupTally* tally = nullptr);
/// configure_and_clean on what |system| shows of |dir|.
bool configure_and_clean(const InstallSystem& system, const std::string& dir,
                         DirectoryLock lock, CleanupTally* tally = nullptr);

/// The whole run: configuration, cleanup, parameter line, start of the
/// target.  Every step is logged; returns true when the target started.
/// Unless |lock| is kLockTaken or kLockTakenInSession (another run keeps
/// the install directory, or it could not be locked) nothing is removed,
/// and the log says why; a lock for this session only is logged too.
/// A clean-only run (g_run_kind) ends after the cleanup, true when every
/// stale version went; an ordinary run that lacked the rights for one may
/// have asked for such a run first.
bool run_starter(int argc, char** argv, DirectoryLock lock);

#endif  // KIVO_STARTER_STARTER_H_
