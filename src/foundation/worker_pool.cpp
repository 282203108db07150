/*
 * Runs queued tasks on a bounded set of threads that share one State under its mutex. Push queues
 * a task and either wakes an idle worker or starts a new one, up to max_threads. Stop clears the
 * queue, bumps the generation, and joins or detaches the workers. Each worker holds a shared_ptr
 * to State, so the state outlives the pool while a detached worker runs. start_lock_ serialises
 * Start and both Stop forms.
 */
#include "foundation/worker_pool.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <thread>
#include <vector>

#include "platform/thread.h"

namespace {

// kNew queues pushes without running them. kStopped refuses pushes, yet Start can move it back to
// kStarted.
enum class Phase { kNew, kStarted, kStopped };

}  // namespace

struct WorkerPool::State {
  explicit State(Options o) : options(std::move(o)) {}

  const Options options;
  std::mutex lock;
  std::condition_variable wake;
  std::condition_variable idle;  // signalled when no task runs any more
  Phase phase = Phase::kNew;
  // Bumped by every Stop: a worker a bounded Stop left busy does not join
  // the workers of a later Start.
  uint64_t generation = 0;
  size_t max_threads = 0;
  std::deque<std::function<void()>> task_queue;
  std::vector<platform::Thread> threads;
  // Counts workers blocked in the wait. Push starts a thread only while these are fewer than the
  // queued tasks.
  size_t idle_threads = 0;
  size_t running = 0;
};

namespace {

using State = WorkerPool::State;

// Without a handler, an exception leaves the worker thread. With one, std exceptions pass what()
// and any other exception passes nullptr.
void RunTask(const State& state, const std::function<void()>& task) {
  if (!state.options.on_exception) {
    task();
    return;
  }
  try {
    task();
  } catch (const std::exception& e) {
    state.options.on_exception(e.what());
  } catch (...) {
    state.options.on_exception(nullptr);
  }
}

// A worker leaving when idle gives up its place in the list.
void DetachSelf(State& state) {
  // Runs with the lock held and finds the caller by thread id; nothing happens when the list no
  // longer holds it.
  auto self = std::find_if(state.threads.begin(), state.threads.end(),
                           [](const platform::Thread& t) { return t.get_id() == std::this_thread::get_id(); });
  if (self == state.threads.end()) return;
  self->detach();
  state.threads.erase(self);
}

// Workers hold the state themselves, so one left running a stuck task (or
// leaving when idle) ends on its own whatever became of the pool.
void WorkLoop(std::shared_ptr<State> state, uint64_t generation) {
  std::unique_lock<std::mutex> lock(state->lock);
  auto leaving = [&] { return state->phase != Phase::kStarted || state->generation != generation; };
  auto ready = [&] { return leaving() || !state->task_queue.empty(); };
  for (;;) {
    ++state->idle_threads;
    bool woke = true;
    if (state->options.idle_exit.count() > 0) {
      // wait_for returns false only on timeout with the queue empty and the pool still running,
      // which retires the worker.
      woke = state->wake.wait_for(lock, state->options.idle_exit, ready);
    } else {
      state->wake.wait(lock, ready);
    }
    --state->idle_threads;
    if (leaving()) return;  // Stop took this thread out of the list
    if (!woke) {
      DetachSelf(*state);
      return;
    }
    std::function<void()> task = std::move(state->task_queue.front());
    state->task_queue.pop_front();
    ++state->running;
    lock.unlock();
    RunTask(*state, task);
    // The task is destroyed before relocking, so the destructors of its captures never run under
    // the mutex.
    task = nullptr;
    lock.lock();
    if (--state->running == 0) state->idle.notify_all();
  }
}

void StartWorker(const std::shared_ptr<State>& state) {
  state->threads.emplace_back(WorkLoop, state, state->generation);
}

}  // namespace

WorkerPool::WorkerPool() : WorkerPool(Options{}) {}

WorkerPool::WorkerPool(Options options) : state_(std::make_shared<State>(std::move(options))) {}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Start(unsigned count) {
  std::lock_guard<std::mutex> start(start_lock_);
  std::lock_guard<std::mutex> lock(state_->lock);
  if (state_->phase == Phase::kStarted) return;
  state_->phase = Phase::kStarted;
  state_->max_threads = count;
  // With idle_exit set, only as many workers start as there are tasks waiting (count 4 with 2
  // queued starts 2). Push adds the rest on demand.
  size_t now = state_->options.idle_exit.count() > 0 ? std::min<size_t>(count, state_->task_queue.size()) : count;
  for (size_t i = 0; i < now; ++i) StartWorker(state_);
}

void WorkerPool::Stop() {
  std::lock_guard<std::mutex> start(start_lock_);
  std::vector<platform::Thread> threads;
  {
    std::lock_guard<std::mutex> lock(state_->lock);
    if (state_->phase != Phase::kStarted) return;
    state_->phase = Phase::kStopped;
    ++state_->generation;
    state_->task_queue.clear();
    threads = std::move(state_->threads);
    state_->threads.clear();
  }
  state_->wake.notify_all();
  // Joining happens outside the lock, so exiting workers can take it. Each join waits for that
  // worker's running task to end.
  for (platform::Thread& t : threads) t.join();
}

bool WorkerPool::Stop(std::chrono::milliseconds limit) {
  std::lock_guard<std::mutex> start(start_lock_);
  std::vector<platform::Thread> threads;
  bool none_running;
  {
    std::unique_lock<std::mutex> lock(state_->lock);
    if (state_->phase == Phase::kStarted) {
      state_->phase = Phase::kStopped;
      ++state_->generation;
      state_->task_queue.clear();
      state_->wake.notify_all();
    }
    // Waits in any phase, so a later bounded Stop can wait again for tasks an earlier one left
    // running. On timeout the workers are detached; each returns after its task because the
    // generation changed.
    none_running = state_->idle.wait_for(lock, limit, [&] { return state_->running == 0; });
    threads = std::move(state_->threads);
    state_->threads.clear();
  }
  // With no task running the workers are on their way out.
  for (platform::Thread& t : threads) {
    if (none_running) {
      t.join();
    } else {
      t.detach();
    }
  }
  return none_running;
}

bool WorkerPool::Push(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(state_->lock);
  if (state_->phase == Phase::kStopped || state_->task_queue.size() >= state_->options.max_queued) return false;
  state_->task_queue.push_back(std::move(task));
  // Example: with 1 idle worker, 2 queued tasks and 1 of 4 threads, a new thread starts. Otherwise
  // one waiting worker is woken.
  if (state_->phase == Phase::kStarted && state_->idle_threads < state_->task_queue.size() &&
      state_->threads.size() < state_->max_threads) {
    StartWorker(state_);
  } else {
    state_->wake.notify_one();
  }
  return true;
}
