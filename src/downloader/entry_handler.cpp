/*
 * Runs one download. A file-information request, either HEAD or GET with the body thrown away,
 * fills a FileInfo through the header callback. A SliceManager then loads or makes the slices, and
 * unless every byte is already present, the slices transfer together over one libcurl multi handle
 * that the run's thread polls. start launches Run on an async task, while Stop, Pause and Resume
 * come from other threads and reach the loop through atomics, the options' stop event and Wake,
 * which reads multi_ under multi_mutex_. In the loop, OnSliceDone settles finished transfers and
 * ChooseSlice picks the next one until no slice holds a handle; then the manager's Finish gives
 * the result.
 */
#include "downloader/entry_handler.h"

#include <algorithm>
#include <thread>

#include "downloader/file_helpers.h"
#include "downloader/verbose_log.h"
#include "platform/curl_transport.h"
#include "platform/file_io.h"
#include "platform/request_budget.h"
#include "platform/settings.h"
#include "platform/thread.h"

namespace ranger {

// Uses the steady clock, so wall-clock changes never shorten or stretch the flush period or the
// info-request window; it is the default clock_.
int64_t SteadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// libcurl header callback: returning n lets the transfer go on, and any other count, such as the
// -1 for a null info, makes libcurl abort it.
size_t FileInfoHeaderCallback(char* data, size_t size, size_t count, void* user) {
  const size_t n = size * count;
  auto* info = static_cast<FileInfo*>(user);
  if (info == nullptr) return static_cast<size_t>(-1);
  // A line of 0 or 1 byte can hold no header and is passed through.
  if (n <= 1) return n;
  std::string line(data, n);
  // With redirects followed, every hop starts with its own status line, so resetting here leaves
  // only the final response's headers in info.
  if (line.rfind("HTTP/", 0) == 0) {
    info->accept_ranges = true;
    info->file_size = -1;
    info->content_md5.clear();
    info->validators = {};
    return n;
  }
  size_t colon = line.find(": ");
  // Skips lines without ": " and lines where ": " are the last two bytes.
  if (colon == std::string::npos || colon + 1 >= line.size() - 1) return n;
  // Lower-cased so the comparisons below ignore case, as HTTP header names do.
  std::string name = ToLower(line.substr(0, colon));
  size_t start = colon + 2;
  // Drops the two trailing line-ending bytes: "Content-Length: 42\r\n" has 20 bytes, colon 14,
  // start 16, stop 18, value "42".
  size_t stop = line.size() >= start + 2 ? line.size() - 2 : line.size();
  std::string value = line.substr(start, stop > start ? stop - start : 0);
  if (name == "content-length") {
    // When no Content-Length comes, file_size keeps the -1 set by the status line, which the rest
    // of the run treats as an unknown size.
    info->file_size = std::strtoll(value.c_str(), nullptr, 10);
  } else if (name == "content-md5") {
    info->content_md5 = value;
  } else if (name == "accept-ranges") {
    // Only "none", in any case, turns ranges off; any other value keeps the true set by the status
    // line.
    if (EqualsNoCase(value, "none")) info->accept_ranges = false;
  } else if (name == "etag") {
    info->validators.etag = value;
  } else if (name == "last-modified") {
    info->validators.last_modified = value;
  }
  return n;
}

namespace {

// Body sink for the GET form of the info request: it claims every byte so libcurl keeps reading.
size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

// Progress function of the file-info request: ends it on a stop, and when
// fewer than 1 byte per second (headers included) arrived over the read
// time-out, so a server that accepts and stays silent cannot hold the run.
struct InfoRequestWatch {
  // Queried for the header byte count, since a HEAD request moves no body bytes.
  CURL* curl = nullptr;
  const std::atomic<bool>* stop = nullptr;
  // Length of one rate window; 0 or less turns the rate check off.
  int64_t window_ms = 0;
  int64_t window_start_ms = 0;
  // Byte total seen when the current window began.
  int64_t window_bytes = 0;
  // Tells the caller that the abort came from the rate check and not from a stop.
  bool too_slow = false;
};

// libcurl progress callback; a non-zero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK.
// Each full window must add at least window_ms/1000 bytes, and at least 1: with a 30000 ms window,
// fewer than 30 new bytes in 30 s ends the request.
int WatchInfoRequest(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* watch = static_cast<InfoRequestWatch*>(user);
  if (watch->stop->load()) return 1;
  if (watch->window_ms <= 0) return 0;
  const int64_t now = SteadyMilliseconds();
  if (now - watch->window_start_ms < watch->window_ms) return 0;
  long header_bytes = 0;
  curl_easy_getinfo(watch->curl, CURLINFO_HEADER_SIZE, &header_bytes);
  // Header bytes count as progress too, so a HEAD answer that is still arriving is not taken for
  // silence.
  const int64_t moved = static_cast<int64_t>(dlnow) + static_cast<int64_t>(ulnow) + header_bytes;
  const int64_t needed = std::max<int64_t>(1, watch->window_ms / 1000);
  if (moved - watch->window_bytes < needed) {
    watch->too_slow = true;
    return 1;
  }
  // The window moves on only when it was passed, so each check measures exactly one window.
  watch->window_start_ms = now;
  watch->window_bytes = moved;
  return 0;
}

// Even split of a total over parts; -1 stays -1, and parts of 0 or less give the whole total.
// Example: 10 MiB over 4 parts gives 2.5 MiB each.
int64_t Share(int64_t total, int64_t parts) {
  if (total == -1) return -1;
  return parts > 0 ? total / parts : total;
}

// A slice's cache is written in one blocking call while its socket is not
// read; blocks above a few MiB stall the connection (measured: a 20 MiB block
// made one slice about twice slower than a plain download).
constexpr int64_t kMaxCachePerSlice = 2 * 1048576;

// Example: 16 MiB of cache over 4 slices is 4 MiB, capped to 2 MiB; a total of -1 stays -1 since
// it is below the cap.
int64_t CacheShare(int64_t total, int64_t parts) {
  return std::min(Share(total, parts), kMaxCachePerSlice);
}

}  // namespace

EntryHandler::EntryHandler() = default;

// The run task captures this, so destruction waits for it to end.
EntryHandler::~EntryHandler() {
  if (future_.valid()) future_.wait();
}

// True before any start, since there is no future yet, and once the task has ended; it never
// blocks.
bool EntryHandler::Finished() const {
  return !future_.valid() ||
         future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Only a pointer to options is kept, so they must outlive the run. state_ 1 means running, the
// value Pause moves to 2.
std::shared_future<Result> EntryHandler::start(Options& options) {
  options_ = &options;
  state_ = 1;
  future_ = platform::Async([this] {
    Result result = Run();
    // A stopped run ends CANCELED whatever path it left by.
    if (result != SUCCESSED &&
        (stop_ || (options_->user_stop_event != nullptr && options_->user_stop_event->IsSet()))) {
      // Applies to any non-success result, so a failure caused by a stop reads as CANCELED.
      result = CANCELED;
    }
    state_ = 0;
    // Signals the run's end to anything waiting on the stop event before the reporters and the
    // manager are released.
    options_->stop_event->Set();
    speed_.reset();
    progress_.reset();
    has_manager_ = false;
    // Read before Release, while the manager still exists.
    if (manager_ && manager_->system_error() != 0) system_error_ = manager_->system_error();
    if (manager_) manager_->Release();
    manager_.reset();
    if (options_->result_functor) options_->result_functor(result);
    return result;
  }).share();
  return future_;
}

// Holding multi_mutex_ means the handle cannot be cleaned up during the call; curl_multi_wakeup
// makes a blocked curl_multi_poll return.
void EntryHandler::Wake() {
  std::lock_guard lock(multi_mutex_);
  if (multi_ != nullptr) curl_multi_wakeup(multi_);
}

// Setting the stop event also ends the pause wait in RunOnce, which waits on that event, and Wake
// brings the poll back at once.
void EntryHandler::Stop() {
  stop_ = true;
  if (options_ != nullptr) options_->stop_event->Set();
  Wake();
  state_ = 0;
}

// Works only once slices exist. paused_ is set first, then state_ moves from 1 to 2; when state_
// was neither 1 nor 2, for example 0 after the end, the flag is taken back.
void EntryHandler::Pause() {
  if (!has_manager_) return;
  int32_t expected = 1;
  paused_ = true;
  if (!state_.compare_exchange_strong(expected, 2) && expected != 2) paused_ = false;
}

// Wake lets the loop see the cleared flag without waiting out a poll timeout.
void EntryHandler::Resume() {
  if (!has_manager_) return;
  paused_ = false;
  int32_t expected = 2;
  state_.compare_exchange_strong(expected, 1);
  Wake();
}

// One easy handle serves every attempt. Success needs a completed transfer and one of the two
// accepted response codes; info then holds the final response's headers and effective URL.
bool EntryHandler::FetchFileInfo(const std::string& url, FileInfo& info) {
  const Options& o = *options_;
  const auto& log = o.verbose_functor;
  if (!info_curl_) info_curl_ = std::make_shared<ScopedCurl>();
  CURL* curl = info_curl_->get();
  if (curl == nullptr) return false;
  // Clears the options of an earlier attempt; curl_easy_reset keeps the handle's live connections
  // and caches.
  curl_easy_reset(curl);
  // A failed setopt is only logged; the request is still made.
  auto report = [&](const char* name, CURLcode code) {
    VerboseLog(log, "curl_easy_setopt(curl, %s) failed, return: %ld.\n", name, static_cast<long>(code));
  };
  auto set = [&](const char* name, CURLcode code) {
    if (code != CURLE_OK) report(name, code);
  };
  set("CURLOPT_VERBOSE, 0L", curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L));
  set("CURLOPT_URL, url", curl_easy_setopt(curl, CURLOPT_URL, url.c_str()));
  set("CURLOPT_NOBODY, head", curl_easy_setopt(curl, CURLOPT_NOBODY, o.fetch_file_info_head ? 1L : 0L));
  set("CURLOPT_FOLLOWLOCATION, 1L", curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L));
  platform::ApplyCurlTransport(curl, url, report);
  platform::AttachRequestBudget(curl, o.request_budget.get());
  set("CURLOPT_CONNECTTIMEOUT_MS, network_conn_timeout",
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.network_conn_timeout)));
  set("CURLOPT_WRITEFUNCTION, __WriteBodyCallback", curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardBody));
  set("CURLOPT_HEADERFUNCTION, __WriteHeaderCallback",
      curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, FileInfoHeaderCallback));
  set("CURLOPT_HEADERDATA, &info", curl_easy_setopt(curl, CURLOPT_HEADERDATA, &info));
  // libcurl options cannot change while it performs, so a stop reaches the
  // request through its progress callback, which also applies the low-speed
  // limit (in milliseconds, so that a lowered timing_scale shortens it).
  InfoRequestWatch watch;
  watch.curl = curl;
  watch.stop = &stop_;
  // A negative read timeout clamps to 0, which turns the rate check off.
  watch.window_ms = platform::ScaledDuration(std::chrono::milliseconds(std::max(0, o.network_read_timeout))).count();
  // A positive timeout that scales below 1 ms stays 1, so it still enables the check.
  if (o.network_read_timeout > 0) watch.window_ms = std::max<int64_t>(1, watch.window_ms);
  // The first window starts just before the request is performed.
  watch.window_start_ms = SteadyMilliseconds();
  set("CURLOPT_NOPROGRESS, 0L", curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L));
  set("CURLOPT_XFERINFOFUNCTION, WatchInfoRequest",
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, WatchInfoRequest));
  set("CURLOPT_XFERINFODATA, &watch", curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &watch));
  if (!o.proxy.empty()) set("CURLOPT_PROXY, proxy", curl_easy_setopt(curl, CURLOPT_PROXY, o.proxy.c_str()));
  // The list must live until curl_easy_perform returns, since libcurl uses it during the transfer.
  curl_slist* headers = nullptr;
  if (!o.http_headers.empty()) {
    for (const auto& [name, value] : o.http_headers) {
      headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }
    set("CURLOPT_HTTPHEADER, headers", curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers));
  }
  CURLcode code = curl_easy_perform(curl);
  // The rate check's abort is reported as a time-out; an abort caused by a stop keeps its own
  // code.
  if (watch.too_slow && code == CURLE_ABORTED_BY_CALLBACK) code = CURLE_OPERATION_TIMEDOUT;
  if (headers != nullptr) curl_slist_free_all(headers);
  // Recorded so RunOnce stops retrying and reports the loop.
  if (code == CURLE_TOO_MANY_REDIRECTS) redirect_loop_ = true;
  if (code != CURLE_OK) {
    VerboseLog(log, "curl_easy_perform failed, CURLcode: %ld(%s).\n", static_cast<long>(code),
               curl_easy_strerror(code));
    return false;
  }
  // After redirects this is the URL the slices will use.
  char* effective = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
    info.effective_url = effective;
  }
  long response = 0;
  code = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response);
  if (code != CURLE_OK) {
    VerboseLog(log, "Get CURLINFO_RESPONSE_CODE failed, CURLcode: %ld(%s).\n", static_cast<long>(code),
               curl_easy_strerror(code));
    return false;
  }
  // Only the two listed codes count as success.
  if (response != 200 && response != 350) {
    VerboseLog(log, "HTTP response code error, code: %ld.\n", response);
    return false;
  }
  // Given back only on this successful path.
  if (o.request_budget) o.request_budget->GiveBack(curl);
  return true;
}

// False when the options carry no budget.
bool EntryHandler::BudgetSpent() const { return options_->request_budget && options_->request_budget->spent(); }

// Drains every completion message. An error makes the slice kFailed; a ranged slice is kCompleted
// only when all its bytes arrived, and kFailed otherwise; a slice without an end becomes
// kEndedWithoutEnd. Each finished slice then has its handle detached.
void EntryHandler::OnSliceDone() {
  const auto& log = options_->verbose_functor;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    auto& slices = manager_->slices();
    auto it = std::find_if(slices.begin(), slices.end(),
                           [&](const auto& s) { return s->curl() == msg->easy_handle; });
    // A message for a handle that no slice owns is ignored.
    if (it == slices.end()) continue;
    Slice& slice = **it;
    CURLcode code = msg->data.result;
    // Maps the slice's own slow-transfer abort to a time-out, as FetchFileInfo does.
    if (code == CURLE_ABORTED_BY_CALLBACK && slice.too_slow()) code = CURLE_OPERATION_TIMEDOUT;
    if (code == CURLE_TOO_MANY_REDIRECTS) redirect_loop_ = true;
    if (code != CURLE_OK) {
      VerboseLog(log, "Slice<%d> download failed %ld(%s).\n", slice.index(), static_cast<long>(code),
                 curl_easy_strerror(code));
      slice.status = Slice::kFailed;
      ++slice.failed_times;
    } else if (slice.has_end()) {
      if (slice.IsComplete()) {
        slice.status = Slice::kCompleted;
        if (options_->request_budget) options_->request_budget->GiveBack(slice.curl());
      } else {
        slice.status = Slice::kFailed;
        ++slice.failed_times;
      }
    } else {
      slice.status = Slice::kEndedWithoutEnd;
      // A clean close without progress is a failure, so such a server cannot
      // keep the run restarting the slice for ever.
      if (slice.received_this_transfer() == 0) ++slice.failed_times;
      // With an unknown size any close counts as the whole file; otherwise the downloaded total
      // must equal the size.
      const bool whole = manager_->file_size() < 0 || manager_->DownloadedBytes() == manager_->file_size();
      if (slice.received_this_transfer() > 0 && whole && options_->request_budget) {
        options_->request_budget->GiveBack(slice.curl());
      }
    }
    slice.Stop(multi_);
  }
}

// Picks the next slice to start, or nullptr: idle slices first, then failed ones under the retry
// cap, and slices that ended without an end only after no transfer is left running.
std::shared_ptr<Slice> EntryHandler::ChooseSlice() {
  if (manager_->remote_changed()) return nullptr;  // nothing more of a changed file
  if (redirect_loop_) return nullptr;               // every request would loop as well
  if (BudgetSpent()) return nullptr;
  auto& slices = manager_->slices();
  for (auto& s : slices) {
    if (s->status == Slice::kIdle) return s;
  }
  for (auto& s : slices) {
    if (s->status == Slice::kFailed) {
      // The first failed slice at the cap ends the search, even if a later failed slice is under
      // it.
      if (s->failed_times >= options_->slice_max_failed_times) return nullptr;
      VerboseLog(options_->verbose_functor, "Re-download slice<%d>.\n", s->index());
      return s;
    }
  }
  // Nothing is judged while a transfer runs, since the hash check below needs every byte in place.
  for (auto& s : slices) {
    if (s->status == Slice::kDownloading) return nullptr;
  }
  for (auto& s : slices) {
    if (s->status == Slice::kEndedWithoutEnd) {
      // With an unknown size a clean close is the end of the file; otherwise the hash decides
      // whether the bytes are complete.
      if (manager_->file_size() < 0 || manager_->CheckHash(false) == SUCCESSED) {
        s->status = Slice::kCompleted;
        return nullptr;
      }
      if (s->failed_times >= options_->slice_max_failed_times) return nullptr;
      VerboseLog(options_->verbose_functor, "Re-download slice<%d>.\n", s->index());
      return s;
    }
  }
  return nullptr;
}

// Each reporter exists only when its functor is set; the speed reporter starts from the bytes
// already downloaded.
void EntryHandler::StartReporters() {
  if (options_->progress_functor) progress_ = std::make_shared<ProgressHandler>(*options_, manager_);
  if (options_->speed_functor) {
    speed_ = std::make_shared<SpeedHandler>(manager_->DownloadedBytes(), *options_, manager_);
  }
}

// Runs at most twice; the second run happens only after a non-stopped failure in which the manager
// saw the validators change.
Result EntryHandler::Run() {
  Result result = RunOnce();
  const bool stopped = stop_ || options_->StopRequested();
  if (result == SUCCESSED || stopped || !manager_ || !manager_->validator_changed()) return result;
  // The bytes of the other version are gone (Finish discards them); the
  // reporters end with the old slices, and the run begins again.
  VerboseLog(options_->verbose_functor, "Remote file has changed, download again from the beginning.\n");
  // The set event ends the old reporters; Reset then clears it for the second run.
  options_->stop_event->Set();
  speed_.reset();
  progress_.reset();
  has_manager_ = false;
  system_error_ = manager_->system_error();
  manager_->Release();
  manager_.reset();
  options_->stop_event->Reset();
  // A Stop that set the event just before Reset cleared it is made visible again here.
  if (stop_) {
    options_->stop_event->Set();
    return CANCELED;
  }
  return RunOnce();
}

Result EntryHandler::RunOnce() {
  Options& o = *options_;
  const auto& log = o.verbose_functor;
  VerboseLog(log, "URL: %s.\n", o.url.c_str());
  VerboseLog(log, "Thread number: %d.\n", o.thread_num);
  VerboseLog(log, "Disk Cache Size: %ld.\n", static_cast<long>(o.disk_cache_size));
  VerboseLog(log, "Target file path: %s.\n", o.target_file_path.c_str());
  VerboseLog(log, "Fetching file size...\n");

  FileInfo info;
  // A negative retry count still allows one attempt; a retry count of 2 gives 3.
  const int attempts = std::max(1, o.fetch_file_info_retry_times + 1);
  bool fetched = false;
  // Attempts end early on a stop, a redirect loop or a spent budget.
  for (int i = 0; i < attempts && !stop_ && !redirect_loop_ && !BudgetSpent(); ++i) {
    if (FetchFileInfo(o.url, info)) {
      fetched = true;
      break;
    }
    if (i + 1 < attempts && !redirect_loop_ && !BudgetSpent()) VerboseLog(log, "Fetching file size failed, retry...\n");
  }
  if (!fetched) {
    if (redirect_loop_) {
      VerboseLog(log, "Fetch file size failed: more than %ld redirects.\n", platform::kMaxRedirects);
    } else if (BudgetSpent()) {
      VerboseLog(log, "Fetch file size failed: the request budget is spent.\n");
    } else {
      VerboseLog(log, "Fetch file size failed.\n");
    }
    return FETCH_FILE_INFO_FAILED;
  }
  VerboseLog(log, "File size: %lld.\n", static_cast<long long>(info.file_size));
  // A negative limit turns the check off, and an unknown size of -1 never exceeds one.
  if (o.size_limit >= 0 && info.file_size > o.size_limit) {
    VerboseLog(log, "File size exceeds the limit: %lld > %lld.\n", static_cast<long long>(info.file_size),
               static_cast<long long>(o.size_limit));
    return FETCH_FILE_INFO_FAILED;
  }
  // An empty file needs no slices and no transfer.
  if (info.file_size == 0) {
    if (CreateFixedSizeFile(o.target_file_path, 0)) return SUCCESSED;
    system_error_ = platform::LastSystemError();
    return CREATE_TARGET_FILE_FAILED;
  }
  VerboseLog(log, "Content MD5: %s.\n", info.content_md5.c_str());
  VerboseLog(log, "Redirect URL: %s.\n", info.effective_url.c_str());
  manager_ = std::make_shared<SliceManager>(o, info.effective_url);
  // Slices of an earlier run are taken up only when they match this size, MD5 and validators;
  // otherwise fresh ones are made.
  if (manager_->LoadExistSlice(info.file_size, info.content_md5, info.validators) != SUCCESSED) {
    manager_->set_file_size(info.file_size);
    manager_->set_content_md5(info.content_md5);
    manager_->set_validators(info.validators);
    Result made = manager_->MakeSlices(info.accept_ranges);
    if (made != SUCCESSED) return made;
  }
  resumed_ = manager_->resumed();
  manager_->StartHashing();
  has_manager_ = true;
  // Every byte is already present, so no transfer is needed.
  if (manager_->CheckHash(false) == SUCCESSED) {
    VerboseLog(log, "All of slices have been downloaded.\n");
    // Still verified: an index is no proof that the bytes are right.
    Result finished = manager_->Finish(true, nullptr);
    if (finished == SUCCESSED) digest_ = manager_->digest();
    return finished;
  }

  CURLM* multi = curl_multi_init();
  if (multi == nullptr) {
    VerboseLog(log, "curl_multi_init failed.\n");
    return INIT_CURL_MULTI_FAILED;
  }
  {
    // Published under the lock so Wake from another thread sees the handle.
    std::lock_guard lock(multi_mutex_);
    multi_ = multi;
  }
  // Cleans up under the same lock, so Wake never sees a freed handle.
  auto cleanup_multi = [&] {
    std::lock_guard lock(multi_mutex_);
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
  };

  auto& slices = manager_->slices();
  // Counts idle slices that still miss bytes; the cache and the speed cap are split among at most
  // thread_num of them. Example: thread_num 8 with 3 such slices gives n 3, and n 0 leaves both
  // totals whole.
  int64_t idle = std::count_if(slices.begin(), slices.end(), [](const auto& s) {
    return s->status == Slice::kIdle && !s->IsComplete();
  });
  int64_t n = std::min<int64_t>(o.thread_num, idle);
  int64_t cache_per_slice = CacheShare(o.disk_cache_size, n);
  int64_t speed_per_slice = Share(o.max_speed, n);
  VerboseLog(log, "Disk cache per slice: %lld.\n", static_cast<long long>(cache_per_slice));
  VerboseLog(log, "Max speed per slice: %lld.\n", static_cast<long long>(speed_per_slice));

  int started = 0;
  // Each started slice is set kScheduled first, so the next find_if moves past it.
  for (int i = 0; i < o.thread_num; ++i) {
    auto it = std::find_if(slices.begin(), slices.end(), [](const auto& s) { return s->status == Slice::kIdle; });
    if (it == slices.end()) break;
    (*it)->status = Slice::kScheduled;
    Result r = (*it)->Start(multi, cache_per_slice, speed_per_slice);
    if (r != SUCCESSED) {
      VerboseLog(log, "Slice<%d> start downloading failed: %s.\n", (*it)->index(), ResultName(r));
      // Stops every slice before the multi handle is cleaned up.
      for (auto& s : slices) s->Stop(multi);
      cleanup_multi();
      return r;
    }
    VerboseLog(log, "Slice<%d> start downloading.\n", (*it)->index());
    ++started;
  }
  if (started == 0) {
    VerboseLog(log, "No available slice.\n");
    cleanup_multi();
    return UNKNOWN_ERROR;
  }
  StartReporters();

  long t = -1;
  curl_multi_timeout(multi, &t);
  // The timeout is read once. A value of 0 or less gives 100 ms, one below 2000 is used as it is,
  // and a larger one gives 1000. Example: -1 gives 100, 1500 gives 1500, and 5000 gives 1000.
  const int poll_ms = t <= 0 ? 100 : (t < 2000 ? static_cast<int>(t) : 1000);
  int running = 0;
  curl_multi_perform(multi, &running);
  VerboseLog(log, "Start downloading.\n");
  const int64_t flush_period = platform::ScaledDuration(std::chrono::milliseconds(10000)).count();
  int64_t last_flush = clock_();

  for (;;) {
    // While paused, curl is not driven at all; speed windows restart afterwards, so the pause does
    // not count against any slice's rate.
    if (paused_) {
      while (paused_ && !o.StopRequested()) o.stop_event->Wait(50);
      for (auto& s : slices) s->RestartSpeedWindow();
    }
    if (o.StopRequested() || stop_) break;
    // The other slices' requests are ended too: they would loop as well.
    if (redirect_loop_) {
      VerboseLog(log, "A request met more than %ld redirects, the run ends.\n", platform::kMaxRedirects);
      break;
    }
    if (BudgetSpent()) break;
    // Every flush_period, the cached slice bytes and the index file are written out, and slices
    // whose writes failed are checked.
    if (clock_() - last_flush >= flush_period) {
      manager_->FlushAllSlices();
      manager_->FlushIndexFile();
      last_flush = clock_();
      // A transfer whose bytes cannot be written ends now, not when its
      // server sends again.
      for (auto& s : slices) {
        if (s->curl() == nullptr || !s->write_failed()) continue;
        VerboseLog(log, "Slice<%d> download failed: its bytes could not be written.\n", s->index());
        s->status = Slice::kFailed;
        ++s->failed_times;
        s->Stop(multi);
      }
    }
    // Returns on socket activity, on the timeout or on Wake.
    CURLMcode mc = curl_multi_poll(multi, nullptr, 0, poll_ms, nullptr);
    if (mc != CURLM_OK) {
      VerboseLog(log, "curl_multi_poll failed, code: %ld(%s).\n", static_cast<long>(mc), curl_multi_strerror(mc));
      break;
    }
    mc = curl_multi_perform(multi, &running);
    // CURLM_CALL_MULTI_PERFORM is treated as success; any other error ends the loop.
    if (mc != CURLM_OK && mc != CURLM_CALL_MULTI_PERFORM) break;
    // When fewer transfers run than threads are allowed, finished ones are settled and at most one
    // new slice starts each turn.
    if (running < o.thread_num) {
      OnSliceDone();
      std::shared_ptr<Slice> next = ChooseSlice();
      if (next) {
        next->status = Slice::kScheduled;
        // The shares count the new transfer: max_speed 1000 with 1 running gives 500.
        Result r = next->Start(multi, CacheShare(o.disk_cache_size, running + 1), Share(o.max_speed, running + 1));
        // With nothing running, a started handle is driven at once so the loop has a transfer to
        // poll.
        if (running == 0) {
          if (r != SUCCESSED) {
            VerboseLog(log, "Slice<%d> start downloading failed: %s.\n", next->index(), ResultName(r));
            running = 1;
          } else {
            curl_multi_perform(multi, &running);
            VerboseLog(log, "Slice<%d> start downloading.\n", next->index());
          }
        }
        // A slice that could not start counts as a failed transfer.
        if (r != SUCCESSED && next->status != Slice::kFailed) {
          next->status = Slice::kFailed;
          ++next->failed_times;
        }
      }
    }
    // libcurl's running count can lag a handle added this turn; the slices
    // themselves know whether a transfer is still attached.
    const bool attached = std::any_of(slices.begin(), slices.end(), [](const auto& s) { return s->curl() != nullptr; });
    // The loop ends once no slice holds a handle, unless paused, when the pause wait takes over.
    if (!attached && !paused_) break;
  }

  // Also when the refused request was the last one under way.
  if (BudgetSpent()) VerboseLog(log, "The request budget is spent, the run ends.\n");
  VerboseLog(log, "Downloading end.\n");
  // Finish runs before cleanup_multi, while the multi handle still exists.
  Result result = manager_->Finish(true, multi);
  cleanup_multi();
  state_ = 0;
  if (result == SUCCESSED) {
    // A digest is kept only when the run succeeds.
    digest_ = manager_->digest();
    VerboseLog(log, "All success!\n");
    return SUCCESSED;
  }
  return result;
}

}  // namespace ranger
