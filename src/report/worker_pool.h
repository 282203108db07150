// The upload workers of the transport manager: a fixed set of threads
// taking tasks in arrival order.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/thread.h"
#include <vector>

class WorkerPool {
 public:
  WorkerPool() = default;
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts `count` threads unless started.
  void Start(unsigned count);
  // Tells the workers to leave (queued tasks are dropped, running ones
  // finish) and joins them.
  void Stop();
  // Queues a task and wakes one worker.
  void Push(std::function<void()> task);

 private:
  void WorkerLoop();

  std::mutex start_lock_;
  bool pool_started_ = false;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::deque<std::function<void()>> task_queue_;
  std::vector<platform::Thread> threads_;
};

// Hardware threads clamped to 2..4.
unsigned WorkerCountFor(unsigned hardware_threads);
