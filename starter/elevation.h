// SPDX-License-Identifier: Apache-2.0
// Administrator rights on demand: a run that lacks the rights to remove a
// stale version asks once for a clean-only run that has them, waits for
// it, and then starts the program itself, with its own rights.
//
// Why the clean-only run can be trusted with the rights:
// - Only a build with the option ever reads its arguments; the default
//   build passes every argument on, as always.
// - Arguments alone never make a run clean-only: the request's token must
//   also name an object that the asking run made and holds while it waits
//   (platform/elevation.h).  An application's arguments that look like a
//   request, or a clean-only run that starts after its asker gave up, find
//   no such object: that run does nothing at all and says so, rather than
//   become an ordinary run with rights.
// - The clean-only run takes nothing else from its asker: it finds its own
//   directory, reads kivo.xml and kivo.xml.new itself and cleans by every
//   rule of an ordinary run (the last check, all or nothing, the lock).
// - It never reaches the program's start: after_cleanup says so, and the
//   run ends there.  Its worst misuse is a cleanup that an ordinary run
//   would have done too.
// The lock: the asker lets go of it before it asks and never takes it
// again; the clean-only run takes it as any run does.  Neither waits out
// the other; an ordinary run that slips in between only makes the
// clean-only run find the directory busy, which it logs.
// The log: the clean-only run adds its lines in one block when it ends,
// before its asker, which waits for it, writes how it went.
#ifndef KIVO_STARTER_ELEVATION_H_
#define KIVO_STARTER_ELEVATION_H_

#include "installdir/installdir.h"
#include "platform/elevation.h"

/// What a run is there for.
enum RunKind {
  kOrdinaryRun,          // clean, then start the program
  kCleanOnlyRun,         // asked for by a waiting run: clean, start nothing
  kUnaskedCleanOnlyRun,  // a clean-only argument nobody waits for: nothing
};

/// This run's kind: ordinary unless enable_elevation_on_demand says other.
extern RunKind g_run_kind;

/// How often this run has asked for rights.
extern int g_elevation_prompts;

/// How long an ordinary run waits for the clean-only run it asked for.
inline constexpr int kElevatedWaitMilliseconds = 20 * 1000;

/// The system's side of asking for rights, each call given |context|.
struct ElevationSystem {
  void* context;
  /// Starts the clean-only run with administrator rights and waits for it,
  /// as platform_run_elevated_cleanup does.  Null in a build that never
  /// asks for rights.
  ElevatedOutcome (*run_elevated_cleanup)(void* context, int timeout_ms,
                                          int* detail);
  /// Lets go of the install directory's lock, for the clean-only run.
  void (*unlock)(void* context);
};

/// The installed system's side; its run_elevated_cleanup is null until
/// enable_elevation_on_demand.
extern ElevationSystem g_elevation;

/// What a run does once its cleanup is over.
struct AfterCleanup {
  bool ask_for_rights;  // asks for the clean-only run with rights
  bool start_program;
};

/// The decision, a function of its arguments alone.  Only an ordinary run
/// of a build that may ask (|on_demand|) asks, only when a stale version
/// stayed for lack of rights, and only when it has not asked before
/// (|asked_before| times); only an ordinary run starts the program,
/// whatever the answer.
AfterCleanup after_cleanup(bool on_demand, RunKind kind,
                           const CleanupTally& tally, int asked_before);

/// The kind of run |argv| makes in a build that asks for rights: clean-only
/// when its one argument is kCleanupArgument with a token that a run is
/// waiting for; unasked clean-only when nobody waits for it (a run that
/// started too late must not become an ordinary run with rights); ordinary
/// otherwise.
RunKind run_kind_of(int argc, char** argv);

/// For main in the build that asks for rights on demand: installs the
/// system's side and sets g_run_kind from the arguments.
void enable_elevation_on_demand(int argc, char** argv);

/// Logs what a run that is not ordinary is.  False when it is to do
/// nothing at all.
bool begin_run_kind();

/// Once the cleanup that |tally| counts is over: asks for rights when
/// after_cleanup says so (letting go of the lock first) and logs the
/// outcome.  Returns true when the run goes on to start the program;
/// otherwise stores in |succeeded| whether every stale version went.
bool finish_cleanup(const CleanupTally& tally, bool* succeeded);

#endif  // KIVO_STARTER_ELEVATION_H_
