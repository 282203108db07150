/*
 * Runs tasks on a pool that grows on demand up to a cap. Post queues a task and starts a detached
 * worker only when waiting tasks outnumber idle workers; otherwise it wakes one. Workers share
 * State through a shared_ptr, take tasks under its mutex, run them unlocked, and end after 5 s
 * without work. Shutdown sets stopped, drops queued tasks and waits on idle for running to reach
 * zero.
 */
#include "platform/thread.h"
#include "ipc/handler_pool.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "foundation/logger.h"

namespace ipc {

struct HandlerPool::State {
  size_t max_threads;
  size_t max_queued;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<std::function<void()>> queue;
  size_t threads = 0;
  size_t idle_threads = 0;
  size_t running = 0;
  bool stopped = false;
};

namespace {

void RunTask(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    LOG("IPC handler raised: {}", e.what());
  } catch (...) {
    LOG("IPC handler raised an unknown exception");
  }
}

// Workers are detached and hold the state themselves, so a handler that is
// stuck at process exit does not take the process down with it.
void Worker(std::shared_ptr<HandlerPool::State> state) {
  std::unique_lock<std::mutex> lock(state->mutex);
  while (true) {
    ++state->idle_threads;
    // The timeout lets surplus workers retire. woke is false only when 5 s passed with the queue
    // empty and the pool not stopped.
    bool woke = state->wake.wait_for(lock, std::chrono::seconds(5),
                                     [&] { return state->stopped || !state->queue.empty(); });
    --state->idle_threads;
    if (state->stopped || !woke) break;
    std::function<void()> task = std::move(state->queue.front());
    state->queue.pop_front();
    ++state->running;
    lock.unlock();
    RunTask(task);
    // Releases the task and its captures before the mutex is taken again.
    task = nullptr;
    lock.lock();
    --state->running;
    if (state->running == 0 && state->queue.empty()) state->idle.notify_all();
  }
  --state->threads;
  state->idle.notify_all();
}

}  // namespace

HandlerPool::HandlerPool(size_t max_threads, size_t max_queued) : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads;
  state_->max_queued = max_queued;
}

HandlerPool::~HandlerPool() { Shutdown(std::chrono::milliseconds(0)); }

bool HandlerPool::Post(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->stopped || state_->queue.size() >= state_->max_queued) return false;
  state_->queue.push_back(std::move(task));
  // The queue size already counts the new task. Example: 2 idle workers and 3 queued tasks with
  // threads below the cap start a new worker; 3 idle workers would mean one is woken instead.
  if (state_->idle_threads < state_->queue.size() && state_->threads < state_->max_threads) {
    ++state_->threads;
    platform::Thread(Worker, state_).detach();
  } else {
    state_->wake.notify_one();
  }
  return true;
}

bool HandlerPool::Shutdown(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->stopped = true;
  state_->queue.clear();
  state_->wake.notify_all();
  return state_->idle.wait_for(lock, limit, [&] { return state_->running == 0; });
}

}  // namespace ipc
