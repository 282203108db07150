/*
 * Keeps a fixed table of up to kMaxWatched type-erased locks, guarded by a mutex, for the crash
 * reporter to probe. A registration repeating a lock already in the table is ignored, and one made
 * after the table is full is not recorded.
 */
#include "platform/crash_lock_watch.h"

#include <mutex>
#include <thread>

namespace platform::crash {
namespace {

constexpr int kMaxWatched = 16;

struct Watched {
  void* lock;
  TryLockFn try_lock;
  UnlockFn unlock;
};

std::mutex g_watch_mutex;
Watched g_watched[kMaxWatched];
int g_count = 0;

}  // namespace

void WatchLock(void* lock, TryLockFn try_lock, UnlockFn unlock) {
  std::lock_guard<std::mutex> guard(g_watch_mutex);
  for (int i = 0; i < g_count; ++i) {
    if (g_watched[i].lock == lock) return;
  }
  if (g_count < kMaxWatched) g_watched[g_count++] = {lock, try_lock, unlock};
}

// Locks are probed one at a time: each is taken and released at once, so none is held while the
// next is tried. The table mutex is released by the guard on every return.
bool WatchedLocksFree(std::chrono::steady_clock::time_point deadline) {
  // The crashed thread may hold this one too: only try it.
  std::unique_lock<std::mutex> guard(g_watch_mutex, std::defer_lock);
  while (!guard.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // A busy lock is retried every 2 ms until the shared deadline, which is checked before each
    // sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (int i = 0; i < g_count; ++i) {
    const Watched& w = g_watched[i];
    while (!w.try_lock(w.lock)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    w.unlock(w.lock);
  }
  return true;
}

}  // namespace platform::crash
