#include "wrapper/pausing_caller_watch.h"

#include <sys/types.h>

#include <thread>

PausingCallerWatch::PausingCallerWatch(OnGone on_gone) : state_(std::make_shared<State>(std::move(on_gone))) {}

PausingCallerWatch::~PausingCallerWatch() {
  platform::Thread thread;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->quit = true;
    thread = std::move(thread_);
  }
  state_->cv.notify_all();
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // it holds the state and ends once OnGone returns
  } else {
    thread.join();
  }
}

uint64_t PausingCallerWatch::Watch(uint64_t pid) {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mutex);
  // A caller already watched is not opened again.
  if (pid != s.pid || !s.process) {
    s.process = platform::proc::Process::Open(static_cast<pid_t>(pid));
    s.gone_before = !s.process;
    s.pid = pid;
  }
  s.active = true;
  ++s.number;
  if (!thread_.joinable()) thread_ = platform::Thread([state = state_] { Run(state); });
  s.cv.notify_all();
  return s.number;
}

void PausingCallerWatch::End() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Also a watch already told of its caller's end: its report is stale now.
  state_->active = false;
  ++state_->number;
}

bool PausingCallerWatch::Current(uint64_t watch) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return watch == state_->number;
}

void PausingCallerWatch::Run(const std::shared_ptr<State>& state) {
  State& s = *state;
  std::unique_lock<std::mutex> lock(s.mutex);
  while (!s.quit) {
    if (!s.active) {
      s.cv.wait(lock, [&] { return s.quit || s.active; });
      continue;
    }
    const uint64_t watch = s.number;
    const uint64_t pid = s.pid;
    const bool gone_before = s.gone_before;
    std::shared_ptr<platform::proc::Process> process = s.process;
    lock.unlock();
    const bool gone = !process || process->Wait(kPollMs);
    lock.lock();
    if (!gone || s.quit || !s.active || watch != s.number) continue;
    // Told once; the handle of a caller that has gone is no use any more.
    s.active = false;
    if (s.process == process) s.process.reset();
    lock.unlock();
    s.on_gone(pid, gone_before, watch);
    lock.lock();
  }
}
