// Moves every analytics request from TallyClient::Report to the service.
// One main thread takes new requests, records them in the request store,
// hands them to the upload workers (at most one per worker in flight), runs
// the workers' completions and, at most every 5 s, reloads due rows from
// the store. Stop gives pending uploads uninit_wait_ms and ends the
// threads; the outcomes of uploads still running then reach the store once
// they end, and what is left stays in the store for the next run.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/worker_pool.h"
#include "platform/thread.h"
#include "report/tally_types.h"

#include "report/request_storage.h"

class TallyRequest;

// The upload workers: hardware threads clamped to 2..4.
unsigned WorkerCountFor(unsigned hardware_threads);

class TransportMgr {
 public:
  struct Options {
    unsigned worker_count = 0;  // 0: the hardware threads clamped to 2..4
    std::chrono::milliseconds loop_period{300};
    // The reload clock (monotonic) and the store's back-off clock (seconds
    // since 1970); unset: the system's.
    std::function<std::chrono::steady_clock::time_point()> steady_now;
    std::function<int64_t()> wall_seconds;
  };

  // The process's manager (never destroyed; stop it with Stop).
  static TransportMgr& Instance();

  TransportMgr();
  explicit TransportMgr(Options options);
  // Stops when still running.
  ~TransportMgr();
  TransportMgr(const TransportMgr&) = delete;
  TransportMgr& operator=(const TransportMgr&) = delete;

  // Starts the main thread and the workers with TallyClient's stored
  // configuration (or `config`); returns once the store is open (or known
  // to be unusable). Does nothing when running or stopped.
  void Start();
  void Start(const TallyConfig& config);

  // At most once: stops reloading, waits up to uninit_wait_ms for the
  // pending requests to drain, then ends the threads, waiting for the
  // uploads still running (bounded by their time-outs) and storing their
  // outcomes. Must not run on the manager's own threads.
  void Stop();

  // Appends a new request (any thread). Dropped once the manager stopped.
  // Its place in the order of requests added (WaitRecorded's count), 0
  // when dropped.
  uint64_t AddNewRequest(std::shared_ptr<TallyRequest> request);

  // Set between Start and Stop; the uploader shortens its time-outs once
  // it is clear.
  bool running() const { return running_.load(); }
  bool stopped() const { return stopped_.load(); }
  unsigned worker_count() const { return worker_count_; }

  // How many requests were added so far (any thread).
  uint64_t added_count() const { return added_count_.load(); }
  // Waits until the first `count` requests added are recorded in the store
  // (or dropped for want of one), at most `limit`; wakes the main thread so
  // that it takes them at once. True when they are. A crash report uses it
  // so that the next run delivers what this one could not.
  bool WaitRecorded(uint64_t count, std::chrono::milliseconds limit);

  // Worker side: queue a completion for the main thread.
  void PostSucceeded(std::shared_ptr<TallyRequest> request);
  void PostFailed(std::shared_ptr<TallyRequest> request);

 private:
  // What the store should hold for a request of this process: its row in
  // flight, its row waiting for a later attempt, or no row.
  enum class RowState { kInFlight, kWaiting, kGone };
  struct RowWrite {
    std::shared_ptr<TallyRequest> request;
    RowState state;
    int64_t id_before;
  };

  void Run();
  void InitDB();
  void RunCallbacks();
  void TakeNewRequests();
  void ReloadPendingRequests();
  void DispatchPending();
  void Dispatch(const std::shared_ptr<TallyRequest>& request);
  void RemoveRunning(const std::shared_ptr<TallyRequest>& request);
  // A dispatched request that was not tried goes back to the head of the
  // queue.
  void Requeue(const std::shared_ptr<TallyRequest>& request);
  void OnRequestSucceeded(const std::shared_ptr<TallyRequest>& request);
  void OnRequestFailed(const std::shared_ptr<TallyRequest>& request);
  void SaveLeftovers();
  // Brings the request's row to `state` in the open batch. A write that
  // fails, or whose batch does not commit, is tried again at the next pass.
  void WriteRow(const std::shared_ptr<TallyRequest>& request, RowState state);
  // Commits the batch; when that fails, the ids of rows it inserted are
  // forgotten and each of its writes becomes unsaved again.
  void EndBatch(RequestStorage::Batch& batch);
  // Tries the unsaved writes again; those of requests on a worker wait
  // unless the workers have ended.
  void WriteUnsaved(bool workers_ended);
  // Once every thread has ended: the last try, then a log line for each
  // request the store could not be brought to keep (or forget).
  void SaveUnsaved();
  void ForgetUnsaved(const std::shared_ptr<TallyRequest>& request);
  void Post(std::function<void()> callback);
  int64_t WallSeconds() const;
  std::chrono::steady_clock::time_point SteadyNow() const;

  Options options_;
  unsigned worker_count_;
  TallyConfig config_;

  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> stop_begun_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_requested_{false};

  std::mutex state_mutex_;  // guards done_ and started_ waits
  std::condition_variable state_changed_;
  bool done_ = false;

  platform::Thread main_thread_;
  std::mutex callback_lock_;  // guards callbacks_ and wakes the main loop
  std::condition_variable main_wake_;
  std::list<std::function<void()>> callbacks_;
  std::mutex new_lock_;
  std::list<std::shared_ptr<TallyRequest>> new_requests_;

  // Main thread only (and Stop's caller once the threads have ended).
  bool workers_ended_ = false;  // no retry starts then
  std::list<std::shared_ptr<TallyRequest>> pending_;
  std::list<std::shared_ptr<TallyRequest>> in_flight_;
  std::shared_ptr<RequestStorage> storage_;
  std::vector<RowWrite> batch_writes_;  // written in the open batch
  std::list<std::pair<std::shared_ptr<TallyRequest>, RowState>> unsaved_;  // oldest first
  bool reload_clock_set_ = false;
  std::chrono::steady_clock::time_point last_reload_;

  WorkerPool pool_;
  std::atomic<uint64_t> added_count_{0};
  std::atomic<uint64_t> recorded_count_{0};
};
