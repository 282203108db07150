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
#include <utility>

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
  // Ends the thread (within one period) and waits for it, unless called on
  // that thread (from OnGone).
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
  // Shared with the thread, which may outlive the object when OnGone ends
  // up destroying it on the thread itself.
  struct State {
    explicit State(OnGone gone) : on_gone(std::move(gone)) {}
    const OnGone on_gone;
    std::mutex mutex;
    std::condition_variable cv;
    uint64_t pid = 0;
    // The caller's handle: kept after its watch ends for its next pause.
    std::shared_ptr<platform::proc::Process> process;
    bool gone_before = false;
    uint64_t number = 0;  // of the last watch begun or ended
    bool active = false;  // watch `number` waits for its caller
    bool quit = false;
  };
  static void Run(const std::shared_ptr<State>& state);

  const std::shared_ptr<State> state_;
  platform::Thread thread_;  // under state_->mutex
};
