/*
 * Counts events under one mutex and releases them as line counts: Note when a line starts a new
 * interval, TakeDue or TakeAll for the rest.
 */
#include "foundation/log_rate_limit.h"

namespace base {

uint64_t LogRateLimit::Note(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++pending_;
  // With a 10 s interval and events at 0, 1, 2 and 11 s, Note returns 1, 0, 0, then 3.
  if (logged_ && now - last_line_ < interval_) return 0;
  logged_ = true;
  last_line_ = now;
  const uint64_t events = pending_;
  pending_ = 0;
  return events;
}

uint64_t LogRateLimit::TakeDue(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pending_ == 0 || now - last_line_ < interval_) return 0;
  const uint64_t events = pending_;
  pending_ = 0;
  return events;
}

uint64_t LogRateLimit::TakeAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t events = pending_;
  pending_ = 0;
  return events;
}

uint64_t LogRateLimit::Pending() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_;
}

}  // namespace base
