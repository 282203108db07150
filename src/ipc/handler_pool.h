// A bounded set of threads for packet handlers and query answers: a flood
// of packets queues (up to a limit) instead of starting a thread each.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace ipc {

class HandlerPool {
 public:
  // At most `max_threads` run at once; at most `max_queued` tasks wait.
  HandlerPool(size_t max_threads, size_t max_queued);
  // Stops taking tasks; threads still busy finish on their own.
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Queues `task`. False (task dropped) when the queue is full or the pool
  // is shut down. An exception that leaves a task is caught and logged.
  bool Post(std::function<void()> task);

  // Stops taking tasks, drops those not started, and waits up to `limit`
  // for running ones. True when none is running any more.
  bool Shutdown(std::chrono::milliseconds limit);

  struct State;  // shared with the worker threads

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ipc
