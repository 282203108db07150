// The one door through which the installer sends analytics events. Init
// starts the analytics SDK; events reported before the first delivery are
// queued and delivered in order by one worker; after that first delivery
// every event goes to the SDK on the thread that reports it. Every event
// is also kept in a small in-memory ring that tests read back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "report/tally_types.h"

namespace velmars_report {

using ParamMap = ::ParamMap;
using ParamGetterMap = ::ParamGetterMap;

struct ReportedEvent {
  std::string name;
  ParamMap params;
};

// The delivery queue: one worker running tasks in order. Destroying it
// runs every queued task, then joins the worker.
class ThreadPool {
 public:
  explicit ThreadPool(size_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void Push(std::function<void()> task);

 private:
  void WorkerLoop();

  std::mutex mutex_;
  std::condition_variable task_available_;
  std::atomic<bool> stop_{false};
  std::deque<std::function<void()>> tasks_;
  std::vector<platform::Thread> workers_;
};

class Reporter {
 public:
  static Reporter& GetInstance();

  // Starts the SDK with `config`, the static parameters and the getters,
  // then the delivery queue. A queue from an earlier Init is drained first.
  void Init(const TallyConfig& config, const ParamMap& static_params, const ParamGetterMap& getters);

  // Queues or delivers one event. Never waits for the network.
  void Report(const std::string& event_name, const ParamMap& params);

  // Takes the delivery queue out (the shut-down destroys it, which drains
  // it); later events are delivered on the reporting thread.
  std::unique_ptr<ThreadPool> TakePool();

  // The last events reported (at most kKeep), oldest first.
  std::vector<ReportedEvent> RecentEvents() const;

  static constexpr size_t kKeep = 1000;

 private:
  Reporter() = default;
  void Deliver(const std::string& event_name, const ParamMap& params);

  std::atomic<bool> direct_send_{false};
  std::mutex pool_mutex_;  // guards pool_ against Report racing Init and the shut-down
  std::unique_ptr<ThreadPool> pool_;
  mutable std::mutex recent_mutex_;
  std::deque<ReportedEvent> recent_;
};

}  // namespace velmars_report
