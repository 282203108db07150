/*
 * Hands analytics events to the SDK, either through a one-worker queue or directly. Until the
 * first queued delivery has finished, Report pushes events to the pool so the single worker sends
 * them in push order. That task then sets direct_send_, after which Report calls the SDK on the
 * reporting thread. Every event is also appended to a bounded history under its own mutex,
 * separate from the pool's.
 */
#include "platform/thread.h"
#include "telemetry/reporter.h"

#include "report/tally_client.h"

namespace velmars_report {

ThreadPool::ThreadPool(size_t threads) {
  for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { WorkerLoop(); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // stop_ is set under the mutex so a worker cannot test the predicate and then miss the
    // notify_all.
    stop_.store(true);
  }
  task_available_.notify_all();
  for (platform::Thread& worker : workers_) worker.join();
}

void ThreadPool::Push(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  task_available_.notify_one();
}

void ThreadPool::WorkerLoop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      task_available_.wait(lock, [&] { return stop_.load() || !tasks_.empty(); });
      // Returns only once the queue is empty, so tasks pushed before destruction still run.
      if (stop_.load() && tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

Reporter& Reporter::GetInstance() {
  static Reporter* reporter = new Reporter();  // used by detached threads until exit
  return *reporter;
}

void Reporter::Init(const TallyConfig& config, const ParamMap& static_params, const ParamGetterMap& getters) {
  TallyClient::InitSDK(config);
  TallyClient::set_common_params(static_params);
  TallyClient::set_common_param_getters(getters);
  auto pool = std::make_unique<ThreadPool>(1);
  std::unique_ptr<ThreadPool> previous;
  {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    // The old pool is moved out and destroyed after the lock is released. Its destructor runs the
    // remaining tasks and joins, which under pool_mutex_ would block every Report call.
    previous = std::move(pool_);
    pool_ = std::move(pool);
  }
  previous.reset();  // drained and joined outside the lock
}

void Reporter::Deliver(const std::string& event_name, const ParamMap& params) {
  TallyClient::Report(event_name, params, Tally::kPriorityNormal);
}

void Reporter::Report(const std::string& event_name, const ParamMap& params) {
  {
    std::lock_guard<std::mutex> lock(recent_mutex_);
    recent_.push_back({event_name, params});
    // Keeps at most kKeep entries: the 1001st push drops the oldest one.
    if (recent_.size() > kKeep) recent_.pop_front();
  }
  // pool_ is null before Init and after TakePool; the event is then delivered directly, even if no
  // queued delivery has happened yet.
  if (!direct_send_.load()) {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    if (pool_) {
      pool_->Push([this, event_name, params] {
        Deliver(event_name, params);
        // Set after the first queued delivery; events already in the queue still go through the
        // worker.
        direct_send_.exchange(true);
      });
      return;
    }
  }
  Deliver(event_name, params);
}

std::unique_ptr<ThreadPool> Reporter::TakePool() {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  return std::move(pool_);
}

std::vector<ReportedEvent> Reporter::RecentEvents() const {
  std::lock_guard<std::mutex> lock(recent_mutex_);
  return {recent_.begin(), recent_.end()};
}

}  // namespace velmars_report
