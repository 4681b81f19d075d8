// SPDX-License-Identifier: Apache-2.0
// The directory lock of Windows: a named mutex in a private namespace that
// only elevated administrators can create or open, so that no other user can
// take the name first.
//
// Such a namespace outlives the run that created it only half: once its
// creator has closed it (it ended), the namespace cannot be opened any more,
// nor created again, until every handle into it is closed.  The protocol
// below makes every run of one directory agree on one mutex whatever order
// runs start and end in; its system calls go through LockSystem, a seam with
// the Windows calls in the product and a model of that lifetime in the tests.
#ifndef KIVO_PLATFORM_LOCK_SYSTEM_H_
#define KIVO_PLATFORM_LOCK_SYSTEM_H_

#include <string>

#include "platform/platform.h"

/// A handle of the lock's system; null is none.
typedef void* LockHandle;

/// How a call of the lock's system ended.
enum LockCall {
  kCallDone,
  kCallExists,       // the namespace is there already: create refused
  kCallNotFound,     // no namespace that this call could reach
  kCallDenied,       // this process may not (it is not elevated)
  kCallUnsupported,  // the system has no private namespaces at all (Wine)
  kCallFailed,       // anything else
};

/// How a wait for a mutex ended.
enum LockWait {
  kWaitTaken,    // ours, or abandoned to us by a run that died holding it
  kWaitTimeout,  // another kept it for the whole wait
  kWaitFailed,
};

/// The calls the protocol makes.  Handles it gets stay open until the
/// process ends, except those it closes itself.
struct LockSystem {
  /// Creates the administrators' namespace and stores its handle.
  LockCall (*create_namespace)(void* context, LockHandle* space);
  /// Opens the administrators' namespace that another process created.
  LockCall (*open_namespace)(void* context, LockHandle* space);
  /// Creates or opens the mutex |name|, whose prefix says where: "kivo\"
  /// in the namespace, "Global\" or "Local\" in the system's own.
  LockCall (*open_mutex)(void* context, const std::string& name,
                         LockHandle* mutex);
  LockWait (*wait)(void* context, LockHandle mutex, int timeout_ms);
  void (*close)(void* context, LockHandle handle);
  /// Milliseconds on a clock that only goes forward, and a sleep on it.
  long long (*now_ms)(void* context);
  void (*sleep_ms)(void* context, int ms);
  void* context;
};

/// How long a run waits between two attempts to reach a namespace that
/// exists but cannot be opened.
inline constexpr int kNamespaceRetryMilliseconds = 20;

/// Takes the lock named |name| (the directory's, without prefix), waiting at
/// most |timeout_ms| in all.  In the namespace where the system has one: a
/// namespace that exists but cannot be opened for the whole wait is
/// kLockBusy (a run is still in it), never another name; a namespace this
/// run may not use makes the run take the system's names below, as
/// kLockTakenOutsideNamespace (or kLockTakenInSession).  Only where the system has no private
/// namespaces at all does every run use "Global\" (or "Local\" where that
/// is refused, which is kLockTakenInSession).
DirectoryLock take_directory_lock(const LockSystem& system,
                                  const std::string& name, int timeout_ms);

/// The lock's system calls on Windows (and under Wine).
LockSystem windows_lock_system();

#endif  // KIVO_PLATFORM_LOCK_SYSTEM_H_
