// Lines that outside peers can cause at any rate (dropped IPC messages,
// refused requests) go to the product log at most once per interval, each
// with the number of events it stands for, so the log grows with time and
// not with what a peer sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace base {

class LogRateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogRateLimit(std::chrono::milliseconds interval) : interval_(interval) {}

  // Counts one event at `now`. When a line is due (the first event, or the
  // first after `interval` since the last line), returns how many events it
  // stands for, this one included, and starts a new interval; else 0.
  uint64_t Note(Clock::time_point now = Clock::now());

  // Events counted since the last line, when `interval` has passed since
  // it; they are then taken (a quiet period's summary, which starts no new
  // interval: at most one follows each line of Note). Else 0.
  uint64_t TakeDue(Clock::time_point now = Clock::now());

  // All events counted since the last line, due or not (the log stops).
  uint64_t TakeAll();
  // Events counted since the last line.
  uint64_t Pending();

  std::chrono::milliseconds interval() const { return interval_; }

 private:
  const std::chrono::milliseconds interval_;
  std::mutex mutex_;
  Clock::time_point last_line_{};
  bool logged_ = false;
  uint64_t pending_ = 0;
};

}  // namespace base
