/*
 * Each Slice fetches one byte range with its own curl easy handle inside the caller's multi
 * handle. Start sizes the write cache, configures the handle with range, If-Range, headers and
 * speed limits, and adds it to the multi handle. libcurl then calls OnHeader, which parses each
 * response's status, Content-Range, Content-Length and version names. It also calls OnBody, which
 * checks the first body bytes against the request and the known file, bounds every chunk and
 * passes it to OnData, and OnProgress, which applies the low-speed window. OnData fills cache_ and
 * writes through the manager's writer at begin_ + bytes_on_disk_. Stop then drops or flushes the
 * partial bytes according to partial_slice_policy.
 */
#include "downloader/slice.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "downloader/file_helpers.h"
#include "downloader/slice_manager.h"
#include "downloader/verbose_log.h"
#include "platform/curl_transport.h"
#include "platform/request_budget.h"
#include "platform/settings.h"

namespace ranger {
namespace {

// Returning fewer than size * count bytes makes libcurl abort the transfer, and OnBody returns 0
// to refuse data.
size_t SliceWriteBodyCallback(char* data, size_t size, size_t count, void* user) {
  return static_cast<Slice*>(user)->OnBody(data, size * count);
}

size_t SliceWriteHeaderCallback(char* data, size_t size, size_t count, void* user) {
  return static_cast<Slice*>(user)->OnHeader(data, size * count);
}

// A nonzero return aborts the transfer, so OnProgress returning false ends a slow slice.
int SliceProgressCallback(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  return static_cast<Slice*>(user)->OnProgress(static_cast<int64_t>(dlnow)) ? 0 : 1;
}

constexpr int64_t kMinSpeedWindowMs = 2000;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Slice::Slice(std::shared_ptr<SliceManager> manager, int32_t index, int64_t begin, int64_t end,
             int64_t bytes_on_disk)
    : index_(index), begin_(begin), end_(end), bytes_on_disk_(bytes_on_disk),
      manager_(std::move(manager)) {
  // A slice whose bytes are all on disk starts out completed.
  status = IsComplete() ? kCompleted : kIdle;
}

Slice::~Slice() {
  if (curl_ != nullptr) curl_easy_cleanup(curl_);
  if (headers_ != nullptr) curl_slist_free_all(headers_);
}

void Slice::FreeCache() {
  std::lock_guard lock(mutex_);
  cache_.clear();
  cache_.shrink_to_fit();
  cache_capacity_ = 0;
  cached_bytes_ = 0;
}

Result Slice::Start(CURLM* multi, int64_t cache_size, int64_t max_speed) {
  if (!manager_) return UNKNOWN_ERROR;
  Options& options = manager_->options();
  const auto& log = options.verbose_functor;
  status = kDownloading;
  {
    std::lock_guard lock(mutex_);
    cache_capacity_ = cache_size > 0 ? cache_size : 0;
    cached_bytes_ = 0;
    // If the cache cannot be allocated, the slice runs without one and OnData writes straight to
    // the file.
    try {
      cache_.assign(static_cast<size_t>(cache_capacity_), 0);
    } catch (const std::bad_alloc&) {
      cache_.clear();
      cache_capacity_ = 0;
    }
  }
  curl_ = curl_easy_init();
  if (curl_ == nullptr) {
    VerboseLog(log, "curl_easy_init failed.\n");
    FreeCache();
    return INIT_CURL_FAILED;
  }
  auto report = [&](const char* name, CURLcode code) {
    VerboseLog(log, "curl_easy_setopt(curl_, %s) failed, return: %ld.\n", name, static_cast<long>(code));
  };
  auto set = [&](const char* name, CURLcode code) {
    if (code != CURLE_OK) report(name, code);
  };
  // A URL the manager resolved earlier takes the place of options.url when it is set.
  const std::string& url = manager_->effective_url().empty() ? options.url : manager_->effective_url();
  set("CURLOPT_VERBOSE, 0L", curl_easy_setopt(curl_, CURLOPT_VERBOSE, 0L));
  set("CURLOPT_URL, url", curl_easy_setopt(curl_, CURLOPT_URL, url.c_str()));
  if (!options.proxy.empty()) {
    set("CURLOPT_PROXY, proxy", curl_easy_setopt(curl_, CURLOPT_PROXY, options.proxy.c_str()));
  }
  platform::ApplyCurlTransport(curl_, url, report);
  platform::AttachRequestBudget(curl_, options.request_budget.get());
  set("CURLOPT_FOLLOWLOCATION, 1L", curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 1L));
  // The low-speed limit is applied by the progress callback rather than by
  // libcurl's whole seconds, so that it follows timing_scale; but never over
  // less than kMinSpeedWindowMs, since servers that limit their rate send in
  // bursts about a second apart.
  too_slow_ = false;
  speed_window_ms_ = 0;
  if (options.min_speed != -1 && options.min_speed_duration > 0) {
    // Example: min_speed 1000 and a duration of 1 s, if ScaledDuration leaves 1000 ms unchanged,
    // give a 2000 ms window and a need of 1000 * 2000 / 1000 = 2000 bytes.
    speed_window_ms_ = std::max<int64_t>(
        kMinSpeedWindowMs,
        platform::ScaledDuration(std::chrono::milliseconds(int64_t{options.min_speed_duration} * 1000)).count());
    // The need is at least 1 byte, so a min_speed of 0 still asks for some progress in each
    // window.
    speed_window_needed_ = std::max<int64_t>(1, int64_t{options.min_speed} * speed_window_ms_ / 1000);
  }
  set("CURLOPT_NOPROGRESS, 0L", curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, speed_window_ms_ > 0 ? 0L : 1L));
  if (speed_window_ms_ > 0) {
    set("CURLOPT_XFERINFOFUNCTION, SliceProgressCallback",
        curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, SliceProgressCallback));
    set("CURLOPT_XFERINFODATA, this", curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, this));
  }
  if (max_speed > 0) {
    set("CURLOPT_MAX_RECV_SPEED_LARGE, max_speed",
        curl_easy_setopt(curl_, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(max_speed)));
  }
  // Large reads: one wake-up per 512 KiB instead of per 16 KiB.
  set("CURLOPT_BUFFERSIZE, 512L * 1024", curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, 512L * 1024));
  set("CURLOPT_FORBID_REUSE, 0L", curl_easy_setopt(curl_, CURLOPT_FORBID_REUSE, 0L));
  set("CURLOPT_WRITEFUNCTION, __SliceWriteBodyCallback",
      curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, SliceWriteBodyCallback));
  set("CURLOPT_WRITEDATA, this", curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this));
  set("CURLOPT_HEADERFUNCTION, __SliceWriteHeaderCallback",
      curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, SliceWriteHeaderCallback));
  set("CURLOPT_HEADERDATA, this", curl_easy_setopt(curl_, CURLOPT_HEADERDATA, this));
  // Resumes after the stored bytes: begin_ 1000 with 200 on disk requests from 1200.
  request_offset_ = begin_ + bytes_on_disk_;
  for (const auto& [name, value] : options.http_headers) {
    headers_ = curl_slist_append(headers_, (name + ": " + value).c_str());
  }
  // A ranged request names the version of the file its bytes must come
  // from; a server with another version answers with the whole file.
  const std::string validator = manager_->IfRangeValidator();
  // If-Range goes only with a true range request, a slice with an end or one starting past 0; an
  // open request from 0 asks for the whole file anyway.
  if_range_sent_ = !validator.empty() && (has_end() || request_offset_ > 0);
  if (if_range_sent_) headers_ = curl_slist_append(headers_, ("If-Range: " + validator).c_str());
  if_range_validator_ = if_range_sent_ ? validator : std::string();
  if (headers_ != nullptr) {
    set("CURLOPT_HTTPHEADER, headers_", curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_));
  }

  start_total_ = received();
  write_failed_ = false;
  speed_window_start_ms_ = NowMs();
  speed_window_bytes_ = 0;
  response_code_ = 0;
  range_start_ = -1;
  response_checked_ = false;
  auto fail_setup = [&]() {
    curl_easy_cleanup(curl_);
    curl_ = nullptr;
    if (headers_ != nullptr) curl_slist_free_all(headers_);
    headers_ = nullptr;
    FreeCache();
    return SET_CURL_OPTION_FAILED;
  };
  // The range is inclusive: request_offset_ 1200 and end_ 1999 give "1200-1999".
  if (has_end()) {
    char range[64];
    std::snprintf(range, sizeof(range), "%" PRId64 "-%" PRId64, request_offset_, end_);
    VerboseLog(log, "Slice<%d>, Range: %s.\n", index_, range);
    CURLcode code = curl_easy_setopt(curl_, CURLOPT_RANGE, range);
    if (code != CURLE_OK) {
      VerboseLog(log, "CURLOPT_RANGE failed: %ld(%s).\n", static_cast<long>(code), curl_easy_strerror(code));
      status = kFailed;
      ++failed_times;
      return fail_setup();
    }
  } else {
    VerboseLog(log, "Slice<%d>, Range: %lld-INFINITE.\n", index_, static_cast<long long>(request_offset_));
    CURLcode code = curl_easy_setopt(curl_, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(request_offset_));
    if (code != CURLE_OK) {
      VerboseLog(log, "CURLOPT_RESUME_FROM_LARGE failed: %ld(%s).\n", static_cast<long>(code),
                 curl_easy_strerror(code));
      return fail_setup();
    }
  }
  CURLMcode mcode = curl_multi_add_handle(multi, curl_);
  if (mcode != CURLM_OK) {
    VerboseLog(log, "curl_multi_add_handle failed: %ld(%s).\n", static_cast<long>(mcode),
               curl_multi_strerror(mcode));
    // The result of fail_setup is replaced by the more specific ADD_CURL_HANDLE_FAILED.
    fail_setup();
    return ADD_CURL_HANDLE_FAILED;
  }
  return SUCCESSED;
}

Result Slice::Stop(CURLM* multi) {
  const auto& log = manager_ ? manager_->options().verbose_functor : VerboseCallback();
  if (curl_ != nullptr) {
    if (multi != nullptr) {
      CURLMcode code = curl_multi_remove_handle(multi, curl_);
      if (code != CURLM_OK && code != CURLM_CALL_MULTI_PERFORM) {
        VerboseLog(log, "curl_multi_remove_handle failed: %ld(%s).\n", static_cast<long>(code),
                   curl_multi_strerror(code));
      }
    }
    if (headers_ != nullptr) curl_slist_free_all(headers_);
    headers_ = nullptr;
    curl_easy_cleanup(curl_);
    curl_ = nullptr;
  }
  Result result = SUCCESSED;
  const int32_t policy = manager_ ? manager_->options().partial_slice_policy : 0;
  // Policy 0 discards a slice that is still downloading or has failed, and policy 1 discards only
  // a failed one. Any other policy or status keeps the bytes and flushes the cache.
  const bool drop = (policy == 0 && (status == kDownloading || status == kFailed)) ||
                    (policy == 1 && status == kFailed);
  if (drop) {
    std::lock_guard lock(mutex_);
    // The manager is told how many stored bytes from begin_ are now invalid, and the slice
    // restarts at its first byte.
    if (manager_) manager_->OnSliceDropped(begin_, bytes_on_disk_);
    bytes_on_disk_ = 0;
    cached_bytes_ = 0;
  } else if (!FlushToDisk()) {
    result = FLUSH_TMP_FILE_FAILED;
  }
  FreeCache();
  return result;
}

bool Slice::WriteCache(bool log_short) {
  // Caller holds mutex_.
  int64_t n = cached_bytes_.exchange(0);
  if (n < 1) return true;
  const auto& writer = manager_ ? manager_->writer() : nullptr;
  int64_t written = writer ? writer->Write(begin_ + bytes_on_disk_, cache_.data(), n) : 0;
  bytes_on_disk_ += written;
  if (written < n) {
    write_failed_ = true;
    if (log_short && manager_) {
      VerboseLog(manager_->options().verbose_functor, "Slice[%d] flush to disk failed: %lld/%lld.\n",
                 index_, static_cast<long long>(written), static_cast<long long>(n));
    }
    return false;
  }
  return true;
}

bool Slice::FlushToDisk() {
  std::lock_guard lock(mutex_);
  // No cache was allocated, so there is nothing to flush.
  if (cache_.empty()) return true;
  return WriteCache(true);
}

bool Slice::OnData(const char* data, int64_t n) {
  std::lock_guard lock(mutex_);
  if (n <= 0) return true;
  const auto& writer = manager_ ? manager_->writer() : nullptr;
  if (!writer) return false;
  auto write_direct = [&]() {
    int64_t written = writer->Write(begin_ + bytes_on_disk_, data, n);
    bytes_on_disk_ += written;
    if (written < n) {
      VerboseLog(manager_->options().verbose_functor,
                 "Warning: only write a part of buffer to file: %lld/%lld.\n",
                 static_cast<long long>(written), static_cast<long long>(n));
      return false;
    }
    return true;
  };
  if (cache_.empty()) return write_direct();
  // Example: capacity 20 MiB with 19.5 MiB cached takes a 512 KiB chunk exactly.
  if (cache_capacity_ - cached_bytes_ >= n) {
    std::memcpy(cache_.data() + cached_bytes_, data, static_cast<size_t>(n));
    cached_bytes_ += n;
    return true;
  }
  // Otherwise the cache is flushed first. The chunk is then copied to the cache's start, or
  // written directly when it is larger than the whole cache.
  if (!WriteCache(false)) return false;
  if (cache_capacity_ >= n) {
    std::memcpy(cache_.data(), data, static_cast<size_t>(n));
    cached_bytes_ = n;
    return true;
  }
  return write_direct();
}

// Compares the announced total with the manager's size: Content-Range's total for 206,
// Content-Length for 200. An unknown expected size or a missing header never counts as a change.
bool Slice::RemoteSizeChanged() const {
  const int64_t expected = manager_ ? manager_->file_size() : -1;
  if (expected < 0) return false;
  if (response_code_ == 206) return range_total_ >= 0 && range_total_ != expected;
  if (response_code_ == 200) return content_length_ >= 0 && content_length_ != expected;
  return false;
}

bool Slice::ResponseAcceptable() {
  // A ranged answer must start where we asked; a plain 200 carries the file
  // from byte 0, which fits only a request from 0 covering the whole file.
  if (response_code_ == 206) return range_start_ == request_offset_;
  // A 200 fits only a request from 0 that is open-ended or whose slice spans exactly [0, file_size
  // - 1].
  if (response_code_ == 200 && request_offset_ == 0) {
    if (!has_end()) return true;
    return begin_ == 0 && manager_ && end_ == manager_->file_size() - 1;
  }
  return false;
}

size_t Slice::OnBody(char* data, size_t n) {
  // Once the file is known to have changed, no slice takes more of it.
  if (manager_->remote_changed() || write_failed_) return 0;
  // The checks run once per response, on its first body bytes; OnHeader clears response_checked_
  // at each new status line.
  if (!response_checked_) {
    if (RemoteSizeChanged()) {
      VerboseLog(manager_->options().verbose_functor,
                 "Slice<%d> remote file size changed: %lld, was %lld.\n", index_,
                 static_cast<long long>(response_code_ == 206 ? range_total_ : content_length_),
                 static_cast<long long>(manager_->file_size()));
      manager_->MarkRemoteChanged();
      return 0;
    }
    // A server that ignores ranges answers 200 too, but names the same
    // version; only another version means that the file has changed.
    const bool named = !response_etag_.empty() || !response_last_modified_.empty();
    // Example: validator "abc" and response ETag "xyz" with no matching Last-Modified is another
    // version; a 200 for that range request marks the remote file changed.
    const bool other_version =
        named && response_etag_ != if_range_validator_ && response_last_modified_ != if_range_validator_;
    if (if_range_sent_ && response_code_ == 200 && other_version && !ResponseAcceptable()) {
      VerboseLog(manager_->options().verbose_functor,
                 "Slice<%d> remote file has changed: the whole file came for a range.\n", index_);
      manager_->MarkRemoteChanged(true);
      return 0;
    }
    // Any other unacceptable answer aborts only this slice's transfer and leaves the file
    // unmarked.
    if (!ResponseAcceptable()) {
      VerboseLog(manager_->options().verbose_functor,
                 "Slice<%d> refused response: HTTP %ld, range start %lld, wanted %lld.\n", index_,
                 response_code_, static_cast<long long>(range_start_),
                 static_cast<long long>(request_offset_));
      return 0;
    }
    response_checked_ = true;
  }
  // Bytes past the slice (or past a known file size) belong to no slice,
  // and none are taken past the size limit, whatever the server says.
  int64_t next = begin_ + received();
  // Example: begin_ 0, end_ 999, 900 received, then 200 more bytes reach 1100 > 1000 and are
  // refused. An open slice with an unknown size (-1) is not bounded here.
  int64_t limit = has_end() ? end_ + 1 : manager_->file_size();
  if (limit >= 0 && next + static_cast<int64_t>(n) > limit) {
    VerboseLog(manager_->options().verbose_functor, "Slice<%d> received bytes past its end.\n", index_);
    return 0;
  }
  const int64_t size_limit = manager_->options().size_limit;
  if (size_limit >= 0 && next + static_cast<int64_t>(n) > size_limit) {
    VerboseLog(manager_->options().verbose_functor, "Slice<%d> received more than the size limit %lld.\n",
               index_, static_cast<long long>(size_limit));
    return 0;
  }
  return OnData(data, static_cast<int64_t>(n)) ? n : 0;
}

bool Slice::OnProgress(int64_t received_now) {
  if (speed_window_ms_ <= 0) return true;
  const int64_t now = NowMs();
  if (now - speed_window_start_ms_ < speed_window_ms_) return true;
  // received_now is libcurl's count for this transfer; too few bytes since the window began set
  // too_slow_ and abort the transfer.
  if (received_now - speed_window_bytes_ < speed_window_needed_) {
    too_slow_ = true;
    return false;
  }
  // A window that met the need starts the next one from here.
  speed_window_start_ms_ = now;
  speed_window_bytes_ = received_now;
  return true;
}

// Only the start time moves; the byte baseline stays where it was.
void Slice::RestartSpeedWindow() { speed_window_start_ms_ = NowMs(); }

size_t Slice::OnHeader(const char* data, size_t n) {
  std::string line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // Every response (redirects, 100 Continue) starts afresh.
    response_code_ = 0;
    range_start_ = -1;
    range_total_ = -1;
    content_length_ = -1;
    response_etag_.clear();
    response_last_modified_.clear();
    response_checked_ = false;
    size_t space = line.find(' ');
    // "HTTP/1.1 206 Partial Content" gives 206.
    if (space != std::string::npos) response_code_ = std::strtol(line.c_str() + space + 1, nullptr, 10);
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string::npos) return n;
  const std::string name = ToLower(line.substr(0, colon));
  if (name == "content-range") {
    size_t bytes = ToLower(line).find("bytes", colon);
    if (bytes != std::string::npos) {
      const char* p = line.c_str() + bytes + 5;
      while (*p == ' ') ++p;
      if (*p >= '0' && *p <= '9') range_start_ = std::strtoll(p, nullptr, 10);
    }
    size_t slash = line.find('/', colon);
    if (slash != std::string::npos) {
      const char* p = line.c_str() + slash + 1;
      while (*p == ' ') ++p;
      if (*p >= '0' && *p <= '9') range_total_ = std::strtoll(p, nullptr, 10);
    }
  } else if (name == "content-length") {
    const char* p = line.c_str() + colon + 1;
    while (*p == ' ') ++p;
    if (*p >= '0' && *p <= '9') content_length_ = std::strtoll(p, nullptr, 10);
  } else if (name == "etag" || name == "last-modified") {
    // Spaces and tabs, and the trailing CR LF, are trimmed; quotes stay, and the value is compared
    // literally with the If-Range validator.
    std::string value = line.substr(colon + 1);
    const size_t first = value.find_first_not_of(" \t");
    const size_t last = value.find_last_not_of(" \t\r\n");
    value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
    (name == "etag" ? response_etag_ : response_last_modified_) = value;
  }
  return n;
}

}  // namespace ranger
