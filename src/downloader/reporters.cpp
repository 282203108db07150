/*
 * Each handler starts its Loop on an async task only when a manager is given, and its destructor
 * waits for that task. The referenced Options must therefore outlive the handler. Each loop polls
 * the SliceManager once per period until WaitPeriod reports a stop.
 */
#include "downloader/reporters.h"

#include "platform/thread.h"

namespace ranger {
namespace {

// Waits one period; false when the run's reporters must end.
bool WaitPeriod(const Options& options, int ms) {
  // Waiting on stop_event both paces the loop and ends it; the caller's event is only checked
  // after each period.
  if (options.stop_event->Wait(ms)) return false;
  return !(options.user_stop_event != nullptr && options.user_stop_event->IsSet());
}

}  // namespace

ProgressHandler::ProgressHandler(Options& options, std::shared_ptr<SliceManager> manager)
    : options_(options), manager_(std::move(manager)) {
  if (manager_) task_ = platform::Async([this] { Loop(); });
}

ProgressHandler::~ProgressHandler() {
  if (task_.valid()) task_.wait();
}

void ProgressHandler::Loop() {
  while (WaitPeriod(options_, 500)) {
    if (options_.progress_functor) {
      options_.progress_functor(manager_->file_size(), manager_->DownloadedBytes());
    }
  }
}

SpeedHandler::SpeedHandler(int64_t start_total, Options& options, std::shared_ptr<SliceManager> manager)
    : last_total_(start_total), options_(options), manager_(std::move(manager)) {
  if (manager_) task_ = platform::Async([this] { Loop(); });
}

SpeedHandler::~SpeedHandler() {
  if (task_.valid()) task_.wait();
}

void SpeedHandler::Loop() {
  while (WaitPeriod(options_, 1000)) {
    int64_t total = manager_->DownloadedBytes();
    // last_total_ is not lowered, so growth is measured from the higher total. Example: after
    // 1000, a drop to 800 is skipped, then 1200 reports 200.
    if (total < last_total_) continue;  // a restarted slice dropped bytes
    if (options_.speed_functor) options_.speed_functor(total - last_total_);
    last_total_ = total;
  }
}

}  // namespace ranger
