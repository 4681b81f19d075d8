// SPDX-License-Identifier: Apache-2.0
// How a run reaches the one mutex that every run of its directory uses.

#include <algorithm>
#include <string>

#include "platform/lock_system.h"

namespace {

// Where a run found itself after trying the namespace.
enum NamespaceReach {
  kInNamespace,      // |space| is open
  kNoNamespaces,     // the system has none: every run is in the same place
  kNamespaceSealed,  // it exists, but nobody could open it for the whole wait
  kNamespaceRefused,
};

long long remaining_ms(const LockSystem& system, long long deadline) {
  return std::max(0LL, deadline - system.now_ms(system.context));
}

// Creates the namespace or opens the one there.  A namespace that exists but
// does not open has lost its creator while other runs are still in it; it
// goes once they have ended, and a later attempt creates it afresh.  Until
// then, nobody can reach the mutex those runs share, and no other name
// would be the same lock: so the run tries again, and never elsewhere.
NamespaceReach reach_namespace(const LockSystem& system, long long deadline,
                               LockHandle* space) {
  for (;;) {
    const LockCall created = system.create_namespace(system.context, space);
    if (created == kCallDone)
      return kInNamespace;
    if (created == kCallUnsupported)
      return kNoNamespaces;
    if (created != kCallExists)
      return kNamespaceRefused;
    const LockCall opened = system.open_namespace(system.context, space);
    if (opened == kCallDone)
      return kInNamespace;
    if (opened == kCallDenied)
      return kNamespaceRefused;
    const long long left = remaining_ms(system, deadline);
    if (left == 0)
      return kNamespaceSealed;
    system.sleep_ms(system.context, static_cast<int>(std::min<long long>(
                                        left, kNamespaceRetryMilliseconds)));
  }
}

// Waits for |mutex| until |deadline|; closes it unless taken.
DirectoryLock wait_for(const LockSystem& system, LockHandle mutex,
                       long long deadline, DirectoryLock taken) {
  const LockWait waited = system.wait(
      system.context, mutex, static_cast<int>(remaining_ms(system, deadline)));
  // Taken, the handle stays open: the mutex is ours until the process ends.
  if (waited == kWaitTaken)
    return taken;
  system.close(system.context, mutex);
  return waited == kWaitTimeout ? kLockBusy : kLockFailed;
}

// Where the system has no private namespaces: "Global\" so that runs in
// other sessions wait too, "Local\" where that name is refused (another
// process took it first), which the run is told.
DirectoryLock take_shared_name(const LockSystem& system,
                               const std::string& name, long long deadline) {
  LockHandle mutex = nullptr;
  if (system.open_mutex(system.context, "Global\\" + name, &mutex) == kCallDone)
    return wait_for(system, mutex, deadline, kLockTaken);
  if (system.open_mutex(system.context, "Local\\" + name, &mutex) == kCallDone)
    return wait_for(system, mutex, deadline, kLockTakenInSession);
  return kLockFailed;
}

}  // namespace

DirectoryLock take_directory_lock(const LockSystem& system,
                                  const std::string& name, int timeout_ms) {
  const long long deadline = system.now_ms(system.context) + timeout_ms;
  LockHandle space = nullptr;
  switch (reach_namespace(system, deadline, &space)) {
    case kNoNamespaces: return take_shared_name(system, name, deadline);
    case kNamespaceSealed: return kLockBusy;
    case kNamespaceRefused: {
      // Runs that are denied the namespace alike keep out of each other
      // still; the run is told that elevated runs are not kept out.
      const DirectoryLock shared = take_shared_name(system, name, deadline);
      return shared == kLockTaken ? kLockTakenOutsideNamespace : shared;
    }
    case kInNamespace: break;
  }
  // The namespace stays open while the process lives: its mutex is in it,
  // and a later run can open it only while somebody has it open.
  LockHandle mutex = nullptr;
  if (system.open_mutex(system.context, "kivo\\" + name, &mutex) != kCallDone)
    return kLockFailed;
  return wait_for(system, mutex, deadline, kLockTaken);
}
