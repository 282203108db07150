/*
 * Ranger keeps one Options and at most one EntryHandler per run, both guarded by mutex_. start
 * checks the request, copies the URL, path and callbacks into options_, and hands options_ to a
 * new EntryHandler. The control calls forward to that handler. The last_* queries read it only
 * once Finished() is true, and otherwise return empty, false or 0.
 */
#include "downloader/ranger.h"

#include "platform/thread.h"

namespace ranger {

Ranger::Ranger() = default;

// Stop is called on a copy of the handler taken under the lock, with the lock released.
Ranger::~Ranger() {
  std::shared_ptr<EntryHandler> entry;
  {
    std::lock_guard lock(mutex_);
    entry = entry_;
  }
  if (entry) entry->Stop();
  entry.reset();
  std::lock_guard lock(mutex_);
  entry_.reset();  // waits for the run task
}

std::shared_future<Result> Ranger::start(const std::string& url, const std::string& target_file_path,
                                         ResultCallback result, ProgressCallback progress,
                                         SpeedCallback speed) {
  std::lock_guard lock(mutex_);
  Result refused = SUCCESSED;
  std::string full_path;
  // A previous handler blocks a new run while its state is nonzero or it has not yet finished.
  if (entry_ && (entry_->state() != 0 || !entry_->Finished())) {
    refused = ALREADY_DOWNLOADING;
  } else if (url.empty()) {
    refused = INVALID_URL;
  } else if (!IsValidPath(target_file_path, &full_path)) {
    refused = INVALID_TARGET_FILE_PATH;
  }
  if (refused != SUCCESSED) {
    // A refusal is delivered from an async task, as a real result is, so the caller gets a future
    // and callback either way.
    return platform::Async([refused, result = std::move(result)] {
             if (result) result(refused);
             return refused;
           }).share();
  }
  size_t first = url.find_first_not_of(' ');
  size_t last = url.find_last_not_of(' ');
  options_.url = first == std::string::npos ? std::string() : url.substr(first, last - first + 1);
  options_.target_file_path = full_path;
  options_.result_functor = std::move(result);
  options_.progress_functor = std::move(progress);
  options_.speed_functor = std::move(speed);
  entry_.reset();
  // Reset here, not in the task, so a stop right after start is not lost.
  options_.stop_event->Reset();
  entry_ = std::make_shared<EntryHandler>();
  return entry_->start(options_);
}

void Ranger::stop() {
  std::lock_guard lock(mutex_);
  if (entry_) entry_->Stop();
}

void Ranger::pause() {
  std::lock_guard lock(mutex_);
  if (entry_) entry_->Pause();
}

void Ranger::resume() {
  std::lock_guard lock(mutex_);
  if (entry_) entry_->Resume();
}

int32_t Ranger::state() const {
  std::lock_guard lock(mutex_);
  return entry_ ? entry_->state() : 0;
}

std::string Ranger::last_digest() const {
  std::lock_guard lock(mutex_);
  return entry_ && entry_->Finished() ? entry_->digest() : std::string();
}

bool Ranger::last_run_resumed() const {
  std::lock_guard lock(mutex_);
  return entry_ && entry_->Finished() && entry_->resumed();
}

int Ranger::last_system_error() const {
  std::lock_guard lock(mutex_);
  return entry_ && entry_->Finished() ? entry_->system_error() : 0;
}

bool Ranger::last_run_redirect_loop() const {
  std::lock_guard lock(mutex_);
  return entry_ && entry_->Finished() && entry_->redirect_loop();
}

// Example: 0 sets 1, 42 sets 42, and 150 leaves the previous value unchanged.
void Ranger::set_thread_num(int32_t n) {
  if (n < 1) {
    options_.thread_num = 1;
  } else if (n <= 100) {
    options_.thread_num = n;
  }
}

}  // namespace ranger
