// One download run: file information, slices over one libcurl multi handle,
// pause and stop, periodic flushes, and the final check and rename.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "downloader/options.h"
#include "downloader/reporters.h"
#include "downloader/result.h"
#include "downloader/slice_manager.h"

namespace ranger {

struct FileInfo {
  bool accept_ranges = true;
  int64_t file_size = -1;
  std::string content_md5;
  std::string effective_url;
  Validators validators;
};

// Owner of one easy handle.
class ScopedCurl {
 public:
  ScopedCurl() : curl_(curl_easy_init()) {}
  ~ScopedCurl() {
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
  }
  ScopedCurl(const ScopedCurl&) = delete;
  ScopedCurl& operator=(const ScopedCurl&) = delete;
  CURL* get() const { return curl_; }

 private:
  CURL* curl_;
};

// Monotonic milliseconds; injectable so the flush period is testable.
using MonotonicClock = std::function<int64_t()>;
int64_t SteadyMilliseconds();

// File-info header callback: parses one header line into info. A status line
// ("HTTP/...") resets info, so a redirect's headers never stick.
size_t FileInfoHeaderCallback(char* data, size_t size, size_t count, void* info);

class EntryHandler {
 public:
  EntryHandler();
  ~EntryHandler();
  EntryHandler(const EntryHandler&) = delete;
  EntryHandler& operator=(const EntryHandler&) = delete;

  // Launches the run task; the future becomes ready after result_functor.
  std::shared_future<Result> start(Options& options);
  // The download; when the remote file turns out to have changed under
  // If-Range, the run starts once more from nothing.
  Result Run();
  bool FetchFileInfo(const std::string& url, FileInfo& info);
  void OnSliceDone();

  // Called from the caller's threads.
  void Stop();
  void Pause();
  void Resume();
  int32_t state() const { return state_; }
  bool Finished() const;

  void set_clock(MonotonicClock clock) { clock_ = std::move(clock); }

  // After the run has ended: the finished file's digest (empty when none
  // was computed), and whether the run took over bytes of an earlier one.
  const std::string& digest() const { return digest_; }
  bool resumed() const { return resumed_; }
  // errno of the last failed creation of, write to or sync of the
  // temporary file (ENOSPC on a full disk); 0 when none failed.
  int system_error() const { return system_error_; }
  // After the run has ended: whether a request of it met more than
  // platform::kMaxRedirects redirects. Such a run ends at once: no request
  // is tried again and no slice starts after it.
  bool redirect_loop() const { return redirect_loop_; }

 private:
  Result RunOnce();
  std::shared_ptr<Slice> ChooseSlice();
  // The options' request budget refused a request: nothing more is asked.
  bool BudgetSpent() const;
  void StartReporters();
  void Wake();

  std::shared_future<Result> future_;
  Options* options_ = nullptr;
  std::shared_ptr<SliceManager> manager_;
  std::shared_ptr<ProgressHandler> progress_;
  std::shared_ptr<SpeedHandler> speed_;
  CURLM* multi_ = nullptr;
  std::mutex multi_mutex_;  // guards multi_ for wake-ups from other threads
  std::shared_ptr<ScopedCurl> info_curl_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::atomic<int32_t> state_{0};
  std::atomic<bool> has_manager_{false};
  MonotonicClock clock_ = SteadyMilliseconds;
  std::string digest_;
  bool resumed_ = false;
  int system_error_ = 0;
  bool redirect_loop_ = false;  // set and read on the run's thread, then after its end
};

}  // namespace ranger
