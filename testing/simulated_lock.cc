// SPDX-License-Identifier: Apache-2.0
#include "testing/simulated_lock.h"

#include <algorithm>
#include <string>

namespace {

// Mutex names that begin with this prefix are looked up in the caller's open namespace. The prefix
// length is sizeof minus one, which drops the terminator, so a name must match all five
// characters, backslash included.
const char kNamespacePrefix[] = "kivo\\";

// A LockHandle is the address of a SimLockHandle inside world->handles. Handles are only ever
// appended to the deque, and appending keeps earlier elements where they are, so this cast back
// stays valid for the world's whole life.
SimLockHandle& handle_of(LockHandle handle) {
  return *static_cast<SimLockHandle*>(handle);
}

// Handles are never erased, only marked closed, so each address returned here stays unique and
// refers to the same handle for good.
LockHandle new_handle(SimLockWorld* world, int process, bool is_namespace,
                      int object) {
  world->handles.push_back({process, is_namespace, object, true});
  return &world->handles.back();
}

// The namespace a handle keeps alive, directly or through a mutex in it.
int space_of(const SimLockWorld& world, const SimLockHandle& handle) {
  // A mutex handle keeps alive the namespace its mutex is in. For an unprefixed mutex that is -1.
  return handle.is_namespace ? handle.object
                             : world.mutexes[handle.object].space;
}

// Marks |space| gone once no open handle refers to it, whether the namespace's own handle or a
// mutex in it. From then on, sim_create_namespace may make a new space. Space -1, where unprefixed
// mutexes live, is never dropped.
void drop_namespace_if_unused(SimLockWorld* world, int space) {
  if (space < 0)
    return;
  for (const SimLockHandle& handle : world->handles)
    if (handle.open && space_of(*world, handle) == space)
      return;
  world->spaces[space].gone = true;
}

bool mutex_has_handles(const SimLockWorld& world, int mutex) {
  // Only open handles count. A mutex whose last handle has closed is therefore forgotten, and its
  // name yields a new, unowned mutex.
  return std::any_of(world.handles.begin(), world.handles.end(),
                     [&](const SimLockHandle& handle) {
                       return handle.open && !handle.is_namespace &&
                              handle.object == mutex;
                     });
}

// The namespace |process| has open, or -1.
int open_namespace_of(const SimLockWorld& world, int process) {
  // When the process has several namespace handles open, the earliest one in the deque wins.
  for (const SimLockHandle& handle : world.handles)
    if (handle.open && handle.is_namespace && handle.process == process)
      return handle.object;
  return -1;
}

// The mutex |name| in |space|, made when no handle keeps one.
int find_or_make_mutex(SimLockWorld* world, int space,
                       const std::string& name) {
  // Forgotten mutexes stay in the vector under their old names, so the search skips any with no
  // open handle. Reusing a name after that gives a fresh index with owner -1.
  for (size_t i = 0; i < world->mutexes.size(); ++i) {
    const SimMutex& mutex = world->mutexes[i];
    if (mutex.space == space && mutex.name == name &&
        mutex_has_handles(*world, static_cast<int>(i)))
      return static_cast<int>(i);
  }
  world->mutexes.push_back({space, name, -1});
  return static_cast<int>(world->mutexes.size() - 1);
}

// When the next process due to end does, or -1.
long long next_end(const SimLockWorld& world) {
  // The running process is skipped, so a call never ends its own caller. The earliest end_at wins:
  // with ends due at 50 and 30, the result is 30.
  long long next = -1;
  for (size_t i = 0; i < world.processes.size(); ++i) {
    const SimLockProcess& process = world.processes[i];
    if (!process.ended && process.end_at >= 0 &&
        static_cast<int>(i) != world.running &&
        (next < 0 || process.end_at < next))
      next = process.end_at;
  }
  return next;
}

SimLockWorld* world_of(void* context) {
  return static_cast<SimLockCaller*>(context)->world;
}
int process_of(void* context) {
  return static_cast<SimLockCaller*>(context)->process;
}

// Why the system refuses |process| a namespace at all, or kCallDone when
// it does not: a system without namespaces, or a run that is not elevated.
LockCall namespace_refusal(const SimLockWorld& world, int process) {
  // Support is checked before elevation, so on a system without namespaces an unelevated process
  // gets kCallUnsupported, not kCallDenied.
  if (!world.namespaces)
    return kCallUnsupported;
  return world.processes[process].elevated ? kCallDone : kCallDenied;
}

LockCall sim_create_namespace(void* context, LockHandle* space) {
  SimLockWorld* world = world_of(context);
  const int process = process_of(context);
  const LockCall refused = namespace_refusal(*world, process);
  if (refused != kCallDone)
    return refused;
  // Any space not yet gone blocks a create, sealed or not. After its creator closes it, a sealed
  // space still answers kCallExists until its last handle closes.
  for (const SimNamespace& existing : world->spaces)
    if (!existing.gone)
      return kCallExists;
  world->spaces.push_back({});
  const int made = static_cast<int>(world->spaces.size() - 1);
  *space = new_handle(world, process, true, made);
  // Kept so that close_handle can seal the space when this particular handle closes.
  world->spaces[made].creator = &handle_of(*space);
  return kCallDone;
}

LockCall sim_open_namespace(void* context, LockHandle* space) {
  SimLockWorld* world = world_of(context);
  const int process = process_of(context);
  const LockCall refused = namespace_refusal(*world, process);
  if (refused != kCallDone)
    return refused;
  for (size_t i = 0; i < world->spaces.size(); ++i) {
    // A sealed space is never opened again, even though operations on handles already in it go on.
    if (!world->spaces[i].gone && !world->spaces[i].sealed) {
      *space = new_handle(world, process, true, static_cast<int>(i));
      return kCallDone;
    }
  }
  return kCallNotFound;
}

LockCall sim_open_mutex(void* context, const std::string& name,
                        LockHandle* mutex) {
  SimLockWorld* world = world_of(context);
  const int process = process_of(context);
  // A squatted name fails before any lookup, whatever its prefix.
  if (std::find(world->squatted.begin(), world->squatted.end(), name) !=
      world->squatted.end())
    return kCallFailed;
  int space = -1;
  // A prefixed name needs the caller to hold an open namespace handle, or it is not found. Every
  // other name goes to space -1.
  if (name.compare(0, sizeof kNamespacePrefix - 1, kNamespacePrefix) == 0) {
    space = open_namespace_of(*world, process);
    if (space < 0)
      return kCallNotFound;
  }
  *mutex =
      new_handle(world, process, false, find_or_make_mutex(world, space, name));
  return kCallDone;
}

LockWait sim_wait(void* context, LockHandle handle, int timeout_ms) {
  SimLockWorld* world = world_of(context);
  const int process = process_of(context);
  // For example, now 100 and timeout 50 give a deadline of 150.
  const long long deadline = world->now + timeout_ms;
  SimMutex& mutex = world->mutexes[handle_of(handle).object];
  for (;;) {
    // A free mutex, including one abandoned by an ended holder, is taken at once. A mutex the
    // caller already owns is taken again.
    if (mutex.owner < 0 || mutex.owner == process) {
      mutex.owner = process;
      return kWaitTaken;
    }
    const long long next = next_end(*world);
    // With no end due by the deadline, the clock jumps to the deadline. Otherwise it moves to the
    // next end, which may free the mutex, and the loop retries. Example: the owner ends at 120 and
    // the deadline is 150, so the mutex is taken at 120.
    if (next < 0 || next > deadline) {
      world->now = std::max(world->now, deadline);
      return kWaitTimeout;
    }
    sim_lock_advance(world, next);
  }
}

void close_handle(SimLockWorld* world, SimLockHandle* handle) {
  // The handle is marked closed first so that drop_namespace_if_unused no longer counts it.
  handle->open = false;
  const int space = space_of(*world, *handle);
  if (handle->is_namespace && world->spaces[space].creator == handle)
    world->spaces[space].sealed = true;
  drop_namespace_if_unused(world, space);
}

void sim_lock_close(void* context, LockHandle handle) {
  close_handle(world_of(context), &handle_of(handle));
}

long long sim_now_ms(void* context) { return world_of(context)->now; }

void sim_sleep_ms(void* context, int ms) {
  SimLockWorld* world = world_of(context);
  sim_lock_advance(world, world->now + ms);
}

}  // namespace

int sim_lock_start(SimLockWorld* world, bool elevated, long long end_at) {
  world->processes.push_back({elevated, false, end_at});
  return static_cast<int>(world->processes.size() - 1);
}

void sim_lock_end(SimLockWorld* world, int process) {
  // Owned mutexes are released before the process's handles close. Closing those handles may seal
  // the process's namespace and drop it.
  world->processes[process].ended = true;
  for (SimMutex& mutex : world->mutexes)
    if (mutex.owner == process)
      mutex.owner = -1;  // abandoned to the next waiter
  for (SimLockHandle& handle : world->handles)
    if (handle.open && handle.process == process)
      close_handle(world, &handle);
}

void sim_lock_advance(SimLockWorld* world, long long time) {
  // Visits due ends in time order and ends every process due at each instant. Example: with ends
  // due at 10 and 20, advancing to 15 ends the first at 10, sets the clock to 15, and leaves the
  // second running. The clock never moves back.
  for (long long next = next_end(*world); next >= 0 && next <= time;
       next = next_end(*world)) {
    world->now = std::max(world->now, next);
    for (size_t i = 0; i < world->processes.size(); ++i) {
      const SimLockProcess& process = world->processes[i];
      if (!process.ended && process.end_at == next &&
          static_cast<int>(i) != world->running)
        sim_lock_end(world, static_cast<int>(i));
    }
  }
  world->now = std::max(world->now, time);
}

int sim_lock_held(const SimLockWorld& world, int process) {
  // When a process holds several mutexes, the lowest-numbered one is returned.
  if (world.processes[process].ended)
    return -1;
  for (size_t i = 0; i < world.mutexes.size(); ++i)
    if (world.mutexes[i].owner == process)
      return static_cast<int>(i);
  return -1;
}

LockSystem sim_lock_system(SimLockCaller* caller) {
  // The function pointers follow LockSystem's field order. |caller| is the context, which is how
  // each call finds its world and its process.
  return {sim_create_namespace,
          sim_open_namespace,
          sim_open_mutex,
          sim_wait,
          sim_lock_close,
          sim_now_ms,
          sim_sleep_ms,
          caller};
}
