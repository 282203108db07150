// One byte range of the remote file: its own easy handle, its share of the
// write cache and its progress counters.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "downloader/result.h"

namespace ranger {

class SliceManager;

class Slice {
 public:
  enum Status : int32_t {
    kIdle = 0,
    kScheduled = 1,
    kDownloading = 2,
    kFailed = 3,
    kCompleted = 4,
    kEndedWithoutEnd = 5,
  };

  // A slice with an end whose bytes on disk cover it is completed, every
  // other one idle. end is -1 for a slice without an end.
  Slice(std::shared_ptr<SliceManager> manager, int32_t index, int64_t begin, int64_t end,
        int64_t bytes_on_disk);
  ~Slice();
  Slice(const Slice&) = delete;
  Slice& operator=(const Slice&) = delete;

  // Creates the easy handle for the next missing bytes and adds it to multi.
  Result Start(CURLM* multi, int64_t cache_size, int64_t max_speed);
  // Detaches the transfer; keeps (flushes) or drops the received bytes by
  // status and partial_slice_policy. SUCCESSED or FLUSH_TMP_FILE_FAILED.
  Result Stop(CURLM* multi);
  // Writes the cached bytes; true when all were written.
  bool FlushToDisk();
  // Takes body bytes (cache or direct write); true when taken.
  bool OnData(const char* data, int64_t n);

  int32_t index() const { return index_; }
  int64_t begin() const { return begin_; }
  int64_t end() const { return end_; }
  bool has_end() const { return end_ >= 0; }
  int64_t length() const { return end_ - begin_ + 1; }
  int64_t bytes_on_disk() const { return bytes_on_disk_; }
  int64_t cached_bytes() const { return cached_bytes_; }
  int64_t received() const { return bytes_on_disk_ + cached_bytes_; }
  bool IsComplete() const { return has_end() && received() == length(); }
  CURL* curl() const { return curl_; }
  // Bytes received by the current (or last) transfer.
  int64_t received_this_transfer() const { return received() - start_total_; }

  int32_t status = kIdle;
  int32_t failed_times = 0;

  // libcurl callbacks; public for the C linkage of the callbacks only.
  size_t OnBody(char* data, size_t n);
  size_t OnHeader(const char* data, size_t n);
  // Progress of the transfer; false ends it (too slow, see min_speed).
  bool OnProgress(int64_t received_now);
  // The low-speed window starts again now (after a pause, when no transfer
  // was serviced).
  void RestartSpeedWindow();
  // The last transfer was ended by the low-speed limit.
  bool too_slow() const { return too_slow_; }
  // The current transfer's cached bytes could not be written.
  bool write_failed() const { return write_failed_; }

 private:
  bool WriteCache(bool log_short);
  bool ResponseAcceptable();
  // The response names a total size other than the run's file size.
  bool RemoteSizeChanged() const;
  void FreeCache();

  int32_t index_;
  int64_t begin_;
  int64_t end_;
  std::atomic<int64_t> bytes_on_disk_{0};
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
  int64_t cache_capacity_ = 0;
  std::atomic<int64_t> cached_bytes_{0};
  std::vector<char> cache_;
  std::shared_ptr<SliceManager> manager_;
  std::mutex mutex_;

  // The response being received: its status code and Content-Range start.
  int64_t request_offset_ = 0;
  int64_t start_total_ = 0;
  long response_code_ = 0;
  int64_t range_start_ = -1;
  int64_t range_total_ = -1;     // after "/" in Content-Range; -1 for "*" or none
  int64_t content_length_ = -1;
  bool response_checked_ = false;
  bool if_range_sent_ = false;
  std::string if_range_validator_;
  std::string response_etag_;
  std::string response_last_modified_;

  // Low-speed limit: bytes counted at the start of the current window.
  int64_t speed_window_ms_ = 0;
  int64_t speed_window_needed_ = 0;
  int64_t speed_window_start_ms_ = 0;
  int64_t speed_window_bytes_ = 0;
  bool too_slow_ = false;
  // Cached bytes could not be written (a full disk): the transfer ends at
  // its next bytes, which would otherwise land at the wrong offsets.
  std::atomic<bool> write_failed_{false};
};

}  // namespace ranger
