// The one watch of the caller whose pause holds the run: a thread of its
// own, started with the first watch, that waits on one process at a time.
// A pause from the caller already watched keeps its handle, so a caller
// pausing thousands of times a second costs no thread or descriptor per
// pause: at most one thread and two process handles (the one in force and
// one being let go) whatever the rate.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/process.h"
#include "platform/thread.h"

class PausingCallerWatch {
 public:
  // Runs on the watch's thread when the caller of watch number `watch` has
  // gone (`gone_before`: it had gone before the watch began); once a watch.
  using OnGone = std::function<void(uint64_t pid, bool gone_before, uint64_t watch)>;

  // How often the watched process is looked at: its end wakes the wait at
  // once; the period bounds how late a new watch or the destructor is seen.
  static constexpr uint32_t kPollMs = 200;

  explicit PausingCallerWatch(OnGone on_gone);
  // Ends the thread (within one period) and waits for it.
  ~PausingCallerWatch();
  PausingCallerWatch(const PausingCallerWatch&) = delete;
  PausingCallerWatch& operator=(const PausingCallerWatch&) = delete;

  // Watches `pid` from now on in place of any other; returns the watch's
  // number.
  uint64_t Watch(uint64_t pid);
  // Ends the watch in force, if any: no OnGone for it any more.
  void End();
  // Whether `watch` is the last watch begun and has not been ended.
  bool Current(uint64_t watch) const;

 private:
  void Run();

  const OnGone on_gone_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t pid_ = 0;
  // The caller's handle: kept after its watch ends for its next pause.
  std::shared_ptr<platform::proc::Process> process_;
  bool gone_before_ = false;
  uint64_t number_ = 0;  // of the last watch begun or ended
  bool active_ = false;  // watch number_ waits for its caller
  bool quit_ = false;
  platform::Thread thread_;
};
