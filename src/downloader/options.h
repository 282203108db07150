// Options of the downloader with their defaults, and its callbacks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "downloader/event.h"
#include "downloader/result.h"
#include "platform/request_budget.h"

namespace ranger {

using ResultCallback = std::function<void(Result)>;
// (total size or -1, bytes received so far), every 500 ms.
using ProgressCallback = std::function<void(int64_t, int64_t)>;
// Bytes received since the previous call, every 1000 ms.
using SpeedCallback = std::function<void(int64_t)>;
using VerboseCallback = std::function<void(const std::string&)>;

struct Options {
  bool check_redirect_url = true;
  bool content_md5_enabled = false;
  bool fetch_file_info_head = true;
  int32_t thread_num = 1;
  int32_t disk_cache_size = 0x1400000;
  int32_t max_speed = -1;
  // Per-slice low-speed limit: a transfer that receives fewer than
  // min_speed bytes per second over min_speed_duration seconds (scaled by
  // timing_scale, at least 2 s) fails. -1 or a duration of 0: off.
  int32_t min_speed = -1;
  int32_t min_speed_duration = 0;
  int32_t tmp_file_max_age = -1;
  int32_t fetch_file_info_retry_times = 1;
  int32_t network_conn_timeout = 3000;
  // Milliseconds (scaled by timing_scale) in which the file-info request
  // must receive at least 1 byte per second, or it fails; 0 = no limit.
  int32_t network_read_timeout = 30000;
  int32_t slice_max_failed_times = 3;
  int32_t slice_policy = 0;
  int64_t slice_policy_value = 0;
  int32_t hash_verify_policy = 0;
  int32_t hash_type = 0;
  std::string hash_value;
  // Compute the finished file's digest of hash_type even without an
  // expected hash, for Ranger::last_digest().
  bool keep_digest = false;
  // Bytes the file may have at most (the size its publisher announced); a
  // server that announces or sends more fails the run. -1: no limit.
  int64_t size_limit = -1;
  // The requests the run may send that bring nothing (redirect hops
  // included); shared with the caller's other tries of the same file. Once
  // a request is refused for want of it, the run ends: nothing is asked
  // again. Null: no budget.
  std::shared_ptr<platform::RequestBudget> request_budget;
  ResultCallback result_functor;
  ProgressCallback progress_functor;
  SpeedCallback speed_functor;
  VerboseCallback verbose_functor;
  // The run's own stop signal; set while no run is active.
  std::shared_ptr<Event> stop_event = std::make_shared<Event>(true);
  // The caller's stop signal, polled with stop_event; not owned.
  Event* user_stop_event = nullptr;
  std::string url;
  std::string target_file_path;
  std::map<std::string, std::string> http_headers;
  std::string proxy;
  int32_t partial_slice_policy = 0;

  // True when stop_event or user_stop_event is set.
  bool StopRequested() const {
    return stop_event->IsSet() || (user_stop_event != nullptr && user_stop_event->IsSet());
  }
};

}  // namespace ranger
