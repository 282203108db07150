// A set of worker threads taking queued tasks in arrival order. By default
// the workers start together and stay until Stop, the queue has no limit and
// an exception leaving a task ends the process; Options give a bounded
// queue, workers that start with the work and leave when idle, and caught
// exceptions.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>

class WorkerPool {
 public:
  struct Options {
    // Push refuses a task when this many wait already.
    size_t max_queued = std::numeric_limits<size_t>::max();
    // Zero: Start starts every worker at once and they stay until Stop.
    // Otherwise a worker starts when a task finds no idle one, and leaves
    // after this long without a task.
    std::chrono::milliseconds idle_exit{0};
    // Set: an exception leaving a task is caught and handed here (its
    // what(), null when it is no std::exception).
    std::function<void(const char* what)> on_exception;
  };

  WorkerPool();
  explicit WorkerPool(Options options);
  // Stop().
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Lets up to `count` workers run the queue, unless started. Tasks queued
  // before run now.
  void Start(unsigned count);
  // Unless started, nothing. Otherwise drops the queued tasks, refuses new
  // ones until the next Start, and joins every worker once its running task
  // has finished.
  void Stop();
  // Like Stop, but waits at most `limit` for the running tasks; workers
  // still busy then finish on their own. True when none runs any more.
  bool Stop(std::chrono::milliseconds limit);
  // Queues a task and wakes (or starts) one worker. False (task dropped)
  // when the queue is full or the pool was stopped.
  bool Push(std::function<void()> task);

  struct State;  // shared with the workers

 private:
  std::mutex start_lock_;  // serialises Start and Stop
  std::shared_ptr<State> state_;
};
