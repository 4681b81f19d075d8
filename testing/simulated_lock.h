// SPDX-License-Identifier: Apache-2.0
// A simulated object manager with the documented lifetime of a private
// namespace: anybody within its boundary (an elevated administrator) can
// create it or, while its creator has it open, open it; once the creator
// has closed it (it ended), opens fail and creates find it there, yet every
// operation on what is already in it goes on, until the last handle into it
// (a namespace handle or one of a mutex in it) closes and it is gone; then a
// create makes a new one.  A process that is not elevated is denied both.
// Mutexes are abandoned to the next waiter when their holder ends.
//
// Time is simulated: a wait or a sleep moves the clock on and ends, on the
// way, the processes whose end is due.
#ifndef KIVO_TESTING_SIMULATED_LOCK_H_
#define KIVO_TESTING_SIMULATED_LOCK_H_

#include <deque>
#include <string>
#include <vector>

#include "platform/lock_system.h"

/// What a handle of the simulation refers to.
struct SimLockHandle {
  int process;
  bool is_namespace;
  int object;  // the namespace's or the mutex's number
  bool open = true;
};

struct SimNamespace {
  const SimLockHandle* creator = nullptr;  // the handle create gave
  bool sealed = false;  // its creator closed it: it opens no more
  bool gone = false;
};

struct SimMutex {
  int space = -1;  // the namespace it is in; -1 for "Global\" and "Local\"
  std::string name;
  int owner = -1;  // the process that holds it
};

struct SimLockProcess {
  bool elevated = true;
  bool ended = false;
  long long end_at = -1;  // when it ends by itself; -1: not before told
};

/// The simulated object manager.
struct SimLockWorld {
  bool namespaces = true;  // false: a system without them (Wine)
  long long now = 0;
  std::vector<SimLockProcess> processes;
  std::vector<SimNamespace> spaces;
  std::vector<SimMutex> mutexes;
  std::deque<SimLockHandle> handles;  // each handle is its address
  /// Names that another process took first for an object of another type.
  std::vector<std::string> squatted;
  /// The process whose call is under way: it does not end meanwhile.
  int running = -1;
};

/// One process's view: the context of its LockSystem.
struct SimLockCaller {
  SimLockWorld* world;
  int process;
};

/// A new process, elevated or not, that ends by itself at |end_at| (or,
/// with -1, only when sim_lock_end is called).
int sim_lock_start(SimLockWorld* world, bool elevated = true,
                   long long end_at = -1);
/// Ends |process|: its handles close, the mutexes it holds are abandoned.
void sim_lock_end(SimLockWorld* world, int process);
/// Moves the clock on to |time|, ending on the way the processes due.
void sim_lock_advance(SimLockWorld* world, long long time);
/// The mutex |process| holds, or -1: the one object the lock is.
int sim_lock_held(const SimLockWorld& world, int process);

/// The seam, as the process of |caller| sees it.
LockSystem sim_lock_system(SimLockCaller* caller);

#endif  // KIVO_TESTING_SIMULATED_LOCK_H_
