#include "wrapper/pausing_caller_watch.h"

#include <sys/types.h>

#include <utility>

PausingCallerWatch::PausingCallerWatch(OnGone on_gone) : on_gone_(std::move(on_gone)) {}

PausingCallerWatch::~PausingCallerWatch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

uint64_t PausingCallerWatch::Watch(uint64_t pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A caller already watched is not opened again.
  if (pid != pid_ || !process_) {
    process_ = platform::proc::Process::Open(static_cast<pid_t>(pid));
    gone_before_ = !process_;
    pid_ = pid;
  }
  active_ = true;
  ++number_;
  if (!thread_.joinable()) thread_ = platform::Thread([this] { Run(); });
  cv_.notify_all();
  return number_;
}

void PausingCallerWatch::End() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Also a watch already told of its caller's end: its report is stale now.
  active_ = false;
  ++number_;
}

bool PausingCallerWatch::Current(uint64_t watch) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return watch == number_;
}

void PausingCallerWatch::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!quit_) {
    if (!active_) {
      cv_.wait(lock, [&] { return quit_ || active_; });
      continue;
    }
    const uint64_t watch = number_;
    const uint64_t pid = pid_;
    const bool gone_before = gone_before_;
    std::shared_ptr<platform::proc::Process> process = process_;
    lock.unlock();
    const bool gone = !process || process->Wait(kPollMs);
    lock.lock();
    if (!gone || quit_ || !active_ || watch != number_) continue;
    // Told once; the handle of a caller that has gone is no use any more.
    active_ = false;
    if (process_ == process) process_.reset();
    lock.unlock();
    on_gone_(pid, gone_before, watch);
    lock.lock();
  }
}
