// An install object for front-end tests: its run waits until it is stopped
// (when `reacts`) or released, then finishes as Finish says.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "global_config/g_config.h"
#include "impl/install_impl.h"

class WaitingInstall : public InstallImpl {
 public:
  WaitingInstall(std::weak_ptr<IInstallNotify> notify, bool reacts) : InstallImpl(std::move(notify)), reacts_(reacts) {}

  int32_t Main() override {
    std::unique_lock<std::mutex> lock(mutex_);
    started_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return (stopped_ && reacts_) || released_; });
    const bool released = released_;
    lock.unlock();
    return Finish(released);
  }
  void Stop() override {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    ++stops;
    cv_.notify_all();
  }
  void Pause() override { ++pauses; }
  void Resume() override { ++resumes; }

  void WaitStarted() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return started_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

  std::atomic<int> stops{0}, pauses{0}, resumes{0};

 protected:
  // A released run succeeds quietly; a stopped one ends cancelled.
  virtual int32_t Finish(bool released) {
    if (released) return 0;
    GConfig::Instance().error_code = static_cast<int32_t>(InstErrorCode::Canceled);
    return BadExit("download fail");
  }

 private:
  bool reacts_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool started_ = false, stopped_ = false, released_ = false;
};
