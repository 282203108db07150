// A manual-reset signal: a flag guarded by a mutex, with waiters woken on
// every change.
#pragma once

#include <condition_variable>
#include <mutex>

namespace ranger {

class Event {
 public:
  explicit Event(bool initially_set = false) : set_(initially_set) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  bool IsSet() const;
  // Waits until the flag is set or ms milliseconds passed; returns the flag.
  bool Wait(int ms) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool set_;
};

}  // namespace ranger
