// Locks that a crash report delivered while the process is crashing would
// take. The crashed thread stays stopped inside the handler, so a lock it
// held stays held: the reporter tries each watched lock without blocking
// and, when one stays taken, leaves the delivery to the next run instead
// of waiting on it.
#pragma once

#include <chrono>

namespace platform::crash {

using TryLockFn = bool (*)(void*);
using UnlockFn = void (*)(void*);

// Registers a lock for the life of the process (the lock must outlive it).
void WatchLock(void* lock, TryLockFn try_lock, UnlockFn unlock);

template <typename Lockable>
void WatchLock(Lockable& lock) {
  WatchLock(
      &lock, [](void* l) { return static_cast<Lockable*>(l)->try_lock(); },
      [](void* l) { static_cast<Lockable*>(l)->unlock(); });
}

// True when every watched lock could be taken (and was given back) before
// `deadline`; a lock that is busy is tried again every few milliseconds.
bool WatchedLocksFree(std::chrono::steady_clock::time_point deadline);

}  // namespace platform::crash
