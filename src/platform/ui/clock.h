// The steady clock of the UI loop's timers; tests move a manual one by hand.
#pragma once

#include <atomic>
#include <chrono>

namespace ui {

class SteadyClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~SteadyClock() = default;
  virtual TimePoint Now() const = 0;
};

class SystemSteadyClock : public SteadyClock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
};

// Starts at an arbitrary fixed point; only Advance moves it. Thread-safe.
class ManualClock : public SteadyClock {
 public:
  TimePoint Now() const override { return TimePoint(std::chrono::milliseconds(now_ms_.load())); }
  void Advance(std::chrono::milliseconds by) { now_ms_ += by.count(); }

 private:
  std::atomic<long long> now_ms_{1000000};
};

}  // namespace ui
