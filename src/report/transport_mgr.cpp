#include "platform/thread.h"
#include "report/transport_mgr.h"

#include <algorithm>

#include "foundation/logger.h"
#include "platform/crash_signals.h"
#include "report/request_storage.h"
#include "report/tally_client.h"
#include "report/tally_request.h"
#include "report/utils/log/tally_log.h"
#include "report/utils/log_request.h"

namespace {

constexpr auto kReloadEvery = std::chrono::seconds(5);
// While draining, the loop waits for completions this long at most before
// it looks at new requests again.
constexpr auto kDrainPoll = std::chrono::milliseconds(10);
constexpr uint32_t kInPlaceAttempts = 3;

}  // namespace

unsigned WorkerCountFor(unsigned hardware_threads) { return std::clamp(hardware_threads, 2u, 4u); }

TransportMgr& TransportMgr::Instance() {
  static auto* manager = new TransportMgr();
  return *manager;
}

TransportMgr::TransportMgr() : TransportMgr(Options{}) {}

TransportMgr::TransportMgr(Options options)
    : options_(std::move(options)),
      worker_count_(options_.worker_count ? options_.worker_count
                                          : WorkerCountFor(std::thread::hardware_concurrency())) {}

TransportMgr::~TransportMgr() {
  if (started_.load() || running_.load()) Stop();
}

int64_t TransportMgr::WallSeconds() const {
  if (options_.wall_seconds) return options_.wall_seconds();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::chrono::steady_clock::time_point TransportMgr::SteadyNow() const {
  return options_.steady_now ? options_.steady_now() : std::chrono::steady_clock::now();
}

void TransportMgr::Start() { Start(TallyClient::config()); }

void TransportMgr::Start(const TallyConfig& config) {
  if (running_.load() || stop_begun_.load()) return;
  config_ = config;
  running_.store(true);
  main_thread_ = platform::Thread([this] { Run(); });
  pool_.Stop();
  pool_.Start(worker_count_);
  std::unique_lock<std::mutex> lock(state_mutex_);
  state_changed_.wait(lock, [&] { return started_.load(); });
}

void TransportMgr::Stop() {
  if (stop_begun_.exchange(true)) return;
  running_.store(false);
  {
    std::lock_guard<std::mutex> lock(callback_lock_);
  }
  main_wake_.notify_all();
  {
    std::unique_lock<std::mutex> lock(state_mutex_);
    int32_t wait_ms = started_.load() ? config_.uninit_wait_ms : TallyClient::config().uninit_wait_ms;
    state_changed_.wait_for(lock, std::chrono::milliseconds(std::max(wait_ms, 0)), [&] { return done_; });
  }
  stop_requested_.store(true);
  {
    std::lock_guard<std::mutex> lock(callback_lock_);
  }
  main_wake_.notify_all();
  if (main_thread_.joinable()) main_thread_.join();
  // The workers end once their uploads have; what those uploads came to
  // must still reach the store, or their rows stay in flight and the next
  // first process of the key sends them again.
  pool_.Stop();
  workers_ended_ = true;
  RunCallbacks();
  SaveLeftovers();
  SaveUnsaved();
  stopped_.store(true);
}

uint64_t TransportMgr::AddNewRequest(std::shared_ptr<TallyRequest> request) {
  if (stopped_.load()) return 0;
  std::lock_guard<std::mutex> lock(new_lock_);
  new_requests_.push_back(std::move(request));
  return added_count_.fetch_add(1) + 1;
}

bool TransportMgr::WaitRecorded(uint64_t count, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (recorded_count_.load() < count) {
    if (std::chrono::steady_clock::now() >= deadline || !running_.load()) return recorded_count_.load() >= count;
    {
      std::lock_guard<std::mutex> lock(callback_lock_);
      callbacks_.push_back([] {});  // wakes the main loop, which then takes the new requests
    }
    main_wake_.notify_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void TransportMgr::Post(std::function<void()> callback) {
  {
    std::lock_guard<std::mutex> lock(callback_lock_);
    callbacks_.push_back(std::move(callback));
  }
  main_wake_.notify_all();
}

void TransportMgr::PostSucceeded(std::shared_ptr<TallyRequest> request) {
  Post([this, request] { OnRequestSucceeded(request); });
}

void TransportMgr::PostFailed(std::shared_ptr<TallyRequest> request) {
  Post([this, request] { OnRequestFailed(request); });
}

void TransportMgr::InitDB() {
  if (config_.use_storage) {
    storage_ = std::make_shared<RequestStorage>([this] { return WallSeconds(); });
    if (!storage_->Init(config_.db_path, config_)) {
      LOG("analytics goes on without its request store this run: {}: {}", storage_->path(), storage_->init_problem());
      TALLY_LOG(Tally::kLogError, "TransportMgr::InitDB") << "Storage init failed";
      storage_.reset();
    }
  }
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    started_.store(true);
  }
  state_changed_.notify_all();
}

void TransportMgr::Run() {
  InitDB();
  while (!stop_requested_.load()) {
    RunCallbacks();
    if (running_.load()) {
      TakeNewRequests();
      ReloadPendingRequests();
    }
    DispatchPending();
    if (running_.load()) {
      // Completions wake the loop early, so a free worker is used at once.
      std::unique_lock<std::mutex> lock(callback_lock_);
      main_wake_.wait_for(lock, options_.loop_period,
                          [&] { return !callbacks_.empty() || !running_.load() || stop_requested_.load(); });
    } else {
      TakeNewRequests();
      DispatchPending();
      if (pending_.empty() && in_flight_.empty()) {
        {
          std::lock_guard<std::mutex> lock(state_mutex_);
          done_ = true;
        }
        state_changed_.notify_all();
        break;
      }
      std::unique_lock<std::mutex> lock(callback_lock_);
      main_wake_.wait_for(lock, kDrainPoll, [&] { return !callbacks_.empty() || stop_requested_.load(); });
    }
  }
}

void TransportMgr::RunCallbacks() {
  std::list<std::function<void()>> taken;
  {
    std::lock_guard<std::mutex> lock(callback_lock_);
    taken.swap(callbacks_);
  }
  if (taken.empty()) return;
  RequestStorage::Batch batch(storage_.get());
  for (auto& callback : taken) callback();
  EndBatch(batch);
}

void TransportMgr::TakeNewRequests() {
  std::list<std::shared_ptr<TallyRequest>> taken;
  {
    std::lock_guard<std::mutex> lock(new_lock_);
    taken.swap(new_requests_);
  }
  if (taken.empty() && unsaved_.empty()) return;
  {
    RequestStorage::Batch batch(storage_.get());  // recorded before any is sent
    WriteUnsaved(false);
    for (auto& request : taken) {
      request->RefreshBody();
      WriteRow(request, RowState::kInFlight);
      pending_.push_back(std::move(request));
    }
    EndBatch(batch);
  }
  recorded_count_.fetch_add(taken.size());  // the batch ended
}

void TransportMgr::ReloadPendingRequests() {
  if (!storage_) return;
  auto now = SteadyNow();
  if (!reload_clock_set_) {
    reload_clock_set_ = true;
    last_reload_ = now;
    return;
  }
  if (now - last_reload_ < kReloadEvery) return;
  last_reload_ = now;
  if (pending_.size() + in_flight_.size() < worker_count_) pending_.splice(pending_.end(), storage_->LoadPendingRequests());
}

void TransportMgr::DispatchPending() {
  // An upload the service takes just before the process dies would stay in
  // the store and go out again: what a crash kept waits for the next run.
  if (platform::crash::Crashing()) return;
  while (!pending_.empty() && in_flight_.size() < worker_count_) {
    std::shared_ptr<TallyRequest> request = pending_.front();
    pending_.pop_front();
    in_flight_.push_back(request);
    Dispatch(request);
  }
}

void TransportMgr::Dispatch(const std::shared_ptr<TallyRequest>& request) {
  pool_.Push([this, request] {
    if (platform::crash::Crashing()) {
      Post([this, request] { Requeue(request); });
      return;
    }
    if (request->Run()) {
      PostSucceeded(request);
    } else {
      PostFailed(request);
    }
  });
}

void TransportMgr::RemoveRunning(const std::shared_ptr<TallyRequest>& request) {
  // By identity: requests that could not be recorded all have store id 0.
  for (auto it = in_flight_.begin(); it != in_flight_.end(); ++it) {
    if (*it == request) {
      in_flight_.erase(it);
      return;
    }
  }
}

void TransportMgr::Requeue(const std::shared_ptr<TallyRequest>& request) {
  RemoveRunning(request);
  pending_.push_front(request);
}

// The row of a delivered request is deleted here, in the batch of this
// pass. An event thus reaches the service once, unless the process dies
// between the service's answer and the commit of that batch (the next
// first process of the key then sends it again), or the answer does not
// come within the uploader's receive time-out (a failure: sent again).
void TransportMgr::OnRequestSucceeded(const std::shared_ptr<TallyRequest>& request) {
  WriteRow(request, RowState::kGone);
  RemoveRunning(request);
  utils::LogRequest("Request_Succeed", *request);
}

void TransportMgr::OnRequestFailed(const std::shared_ptr<TallyRequest>& request) {
  request->params["report_count"] = std::to_string(request->report_count);
  request->BuildBody();
  // A request whose recording failed so far is recorded now rather than lost.
  // No retry starts during a crash (what it sends could stay in the store
  // and go out again) or once the workers have ended: the row waits.
  bool retry = request->report_count < kInPlaceAttempts && !workers_ended_ && !platform::crash::Crashing();
  if (retry) {
    WriteRow(request, RowState::kInFlight);
    // Logged before it goes back to a worker, whose next attempt counts.
    utils::LogRequest("Request_Failed", *request);
    Dispatch(request);
  } else {
    RemoveRunning(request);
    WriteRow(request, RowState::kWaiting);
    utils::LogRequest("Request_Failed", *request);
  }
}

void TransportMgr::SaveLeftovers() {
  std::list<std::shared_ptr<TallyRequest>> taken;
  {
    std::lock_guard<std::mutex> lock(new_lock_);
    taken.swap(new_requests_);
  }
  if (!storage_) return;
  // Requests on no worker when the workers ended were never tried.
  pending_.splice(pending_.begin(), in_flight_);
  // Each write stands alone here: one that fails loses only itself.
  WriteUnsaved(false);
  for (auto& request : taken) {
    request->RefreshBody();
    WriteRow(request, RowState::kWaiting);
  }
  for (auto& request : pending_) {
    // Never tried in this run: other processes of the key may take them now.
    if (request->id != 0) {
      storage_->ReleaseRequest(request->id);
    } else {
      WriteRow(request, RowState::kWaiting);
    }
  }
  batch_writes_.clear();
}

void TransportMgr::WriteRow(const std::shared_ptr<TallyRequest>& request, RowState state) {
  if (!storage_) return;
  ForgetUnsaved(request);  // the newest state wins
  int64_t id_before = request->id;
  bool written = true;
  switch (state) {
    case RowState::kInFlight:
    case RowState::kWaiting: {
      bool running = state == RowState::kInFlight;
      if (request->id != 0) {
        written = running ? storage_->UpdateRequest(*request) : storage_->UpdateFailedRequest(*request);
      } else {
        int64_t id = 0;
        written = storage_->RecordRequest(*request, running, &id);
        if (written) request->id = id;
      }
      break;
    }
    case RowState::kGone:
      if (request->id == 0) return;  // nothing stored
      // No row to delete is as good as deleted.
      written = storage_->DeleteRequest(request->id) || !storage_->write_error();
      break;
  }
  if (written) {
    batch_writes_.push_back({request, state, id_before});
  } else {
    unsaved_.emplace_back(request, state);
  }
}

void TransportMgr::EndBatch(RequestStorage::Batch& batch) {
  if (!batch.Commit()) {
    // Rolled back: rows it inserted do not exist, so their ids must not be
    // used for later updates or deletes.
    for (RowWrite& write : batch_writes_) {
      write.request->id = write.id_before;
      ForgetUnsaved(write.request);
      unsaved_.emplace_back(write.request, write.state);
    }
  }
  batch_writes_.clear();
}

void TransportMgr::WriteUnsaved(bool workers_ended) {
  std::list<std::pair<std::shared_ptr<TallyRequest>, RowState>> retry;
  retry.swap(unsaved_);
  for (const auto& [request, state] : retry) {
    // A request on a worker is written by its completion, or once the
    // workers have ended: its attempt count changes meanwhile.
    bool running = std::find(in_flight_.begin(), in_flight_.end(), request) != in_flight_.end();
    if (running && !workers_ended) {
      unsaved_.emplace_back(request, state);
    } else {
      WriteRow(request, state);
    }
  }
}

void TransportMgr::SaveUnsaved() {
  if (!storage_) return;
  WriteUnsaved(true);
  batch_writes_.clear();
  for (const auto& [request, state] : unsaved_) {
    utils::LogRequest(state == RowState::kGone ? "Request_Row_Kept_After_Delivery" : "Request_Lost", *request);
  }
  unsaved_.clear();
}

void TransportMgr::ForgetUnsaved(const std::shared_ptr<TallyRequest>& request) {
  unsaved_.remove_if([&](const auto& entry) { return entry.first == request; });
}
