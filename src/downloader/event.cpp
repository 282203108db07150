/*
 * A flag under a mutex: Set and Reset change it and wake every waiter. Wait uses a predicate, so a
 * spurious wake-up or a Reset leaves it waiting until the flag is set or the time is up.
 */
#include "downloader/event.h"

#include <chrono>

namespace ranger {

void Event::Set() {
  std::lock_guard lock(mutex_);
  set_ = true;
  cv_.notify_all();
}

void Event::Reset() {
  std::lock_guard lock(mutex_);
  set_ = false;
  cv_.notify_all();
}

bool Event::IsSet() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool Event::Wait(int ms) const {
  std::unique_lock lock(mutex_);
  // A negative ms counts as 0, which checks the flag once without waiting.
  cv_.wait_for(lock, std::chrono::milliseconds(ms < 0 ? 0 : ms), [this] { return set_; });
  return set_;
}

}  // namespace ranger
