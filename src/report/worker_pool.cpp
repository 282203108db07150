/*
 * Runs queued tasks on a fixed set of threads. Push appends to task_queue_ under lock_ and wakes
 * one waiter; each WorkerLoop thread pops tasks in arrival order and runs them. start_lock_
 * serializes Start and Stop, while lock_ guards the queue and stopping_.
 */
#include "platform/thread.h"
#include "report/worker_pool.h"

#include <algorithm>

// An input of 1 or 0 gives 2, and 8 gives 4.
unsigned WorkerCountFor(unsigned hardware_threads) { return std::clamp(hardware_threads, 2u, 4u); }

void WorkerPool::Start(unsigned count) {
  std::lock_guard<std::mutex> start(start_lock_);
  if (pool_started_) return;
  pool_started_ = true;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Cleared so that a restarted pool's workers don't leave at once; tasks pushed while the pool
    // was stopped stay queued and run now.
    stopping_ = false;
  }
  for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { WorkerLoop(); });
}

void WorkerPool::Stop() {
  std::lock_guard<std::mutex> start(start_lock_);
  if (!pool_started_) return;
  pool_started_ = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    stopping_ = true;
    task_queue_.clear();
  }
  wake_.notify_all();
  for (platform::Thread& t : threads_) t.join();
  threads_.clear();
}

void WorkerPool::Push(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    task_queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void WorkerPool::WorkerLoop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(lock_);
      wake_.wait(lock, [&] { return stopping_ || !task_queue_.empty(); });
      if (stopping_) return;
      task = std::move(task_queue_.front());
      task_queue_.pop_front();
    }
    // The task runs outside lock_, so a task may call Push without deadlocking.
    task();
  }
}
