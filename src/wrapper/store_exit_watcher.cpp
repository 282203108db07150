/*
 * Polls for the store process on a detached thread and posts a window message once it is gone.
 * Every wait is a stop-aware sleep, so destroying StoreExitWatchers ends pending watchers without
 * a post.
 */
#include "platform/thread.h"
#include "wrapper/store_exit_watcher.h"

#include <thread>

#include "foundation/logger.h"
#include "foundation/process.h"
#include "platform/settings.h"
#include "tool/check_environment.h"
#include "tool/launch_market.h"

namespace {

// An interruptible pause; true when a stop was requested.
bool Pause(const std::stop_token& stop, std::chrono::milliseconds d) {
  WatchdogClock& clock = SteadyWatchdogClock();
  return clock.SleepUntil(clock.NowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(), stop);
}

}  // namespace

StoreExitWatchPolicy DefaultStoreExitWatchPolicy() {
  StoreExitWatchPolicy policy;
  policy.first_wait = platform::ScaledDuration(policy.first_wait);
  policy.period = platform::ScaledDuration(policy.period);
  return policy;
}

bool WaitForStoreExit(const std::stop_token& stop, const StoreExitWatchPolicy& policy,
                      const std::function<bool()>& store_running) {
  if (Pause(stop, policy.first_wait)) return false;
  // The first look comes only after first_wait plus one period, which is 10 s with the unscaled
  // defaults.
  for (;;) {
    if (Pause(stop, policy.period)) return false;
    if (!store_running()) return true;
  }
}

bool StoreProcessRunning() { return FindProcessIdByName(kStoreProcessName) != 0; }

void StoreExitWatchers::Start(ui::Poster poster, uint32_t message) {
  const StoreExitWatchPolicy policy = DefaultStoreExitWatchPolicy();
  platform::Thread([poster = std::move(poster), message, policy, stop = stop_.get_token()] {
    // A stop ends the thread without posting.
    if (!WaitForStoreExit(stop, policy, StoreProcessRunning)) return;
    LOG("store process exited");
    poster.Post(message);
  }).detach();
}
