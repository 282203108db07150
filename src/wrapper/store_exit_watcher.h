// The store-exit watcher: while the store installs the target app, the
// window follows the store's process and completes when it is gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

#include "platform/ui/posted_message.h"

struct StoreExitWatchPolicy {
  std::chrono::milliseconds first_wait{5000};  // before the first period
  std::chrono::milliseconds period{5000};      // before each look
};
// The policy scaled by the settings' timing_scale.
StoreExitWatchPolicy DefaultStoreExitWatchPolicy();

// Waits first_wait, then looks with `store_running` after every period
// until it answers false: true then. Every wait ends at once on a stop:
// false then.
bool WaitForStoreExit(const std::stop_token& stop, const StoreExitWatchPolicy& policy,
                      const std::function<bool()>& store_running);

// True while a process "PlayHarbor.exe" (any case) runs; false when the
// process list cannot be read.
bool StoreProcessRunning();

// The watchers one window started. Each runs on a detached thread that
// holds only the window's poster (a weak reference) and a stop token; once
// the store is gone it posts `message` to the window, whose UI thread acts
// on it. Destroying the set stops every watcher.
class StoreExitWatchers {
 public:
  StoreExitWatchers() = default;
  StoreExitWatchers(const StoreExitWatchers&) = delete;
  StoreExitWatchers& operator=(const StoreExitWatchers&) = delete;
  ~StoreExitWatchers() { stop_.request_stop(); }

  void Start(ui::Poster poster, uint32_t message);

 private:
  std::stop_source stop_;
};
