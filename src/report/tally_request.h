// One analytics event on its way to the service: its parameters, the
// encoded frame, the uploader that carries it and its attempts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "report/tally_types.h"
#include "report/uploader/analytics_endpoint.h"
#include "report/uploader/tally_uploader.h"

class CounterSlot;

// The counter values ("A100", "A88") an event prepared before the SDK was
// set up still waits for, and which of the two keys they fill.
struct PendingCounters {
  std::shared_ptr<CounterSlot> slot;
  bool log_id = false;
  bool seq_timestamp = false;
};

class TallyRequest : public std::enable_shared_from_this<TallyRequest> {
 public:
  int64_t id = 0;           // row id in the request store; 0 when not stored
  int64_t event_time = 0;   // ms since 1970
  uint32_t report_count = 0;  // attempts started
  int32_t priority = 0;
  std::string event_code;
  std::string body;         // the frame; empty when encoding failed
  std::string body_app_key;  // the app key `body` was encoded with
  ParamMap params;          // "report_count" follows the attempts
  std::shared_ptr<TallyUploader> uploader;
  PendingCounters pending_counters;

  // Encodes `body` (up to three tries); empty when all fail.
  void BuildBody();
  // Encodes again when the SDK's app key changed since, or when the
  // counter values it waited for have come (a request made before InitSDK
  // carries the configured key and the counters of the INI files).
  void RefreshBody();
  // One attempt, on a worker thread: counts it, uploads the body and
  // judges the reply. True when the service took the request.
  bool Run();
  // An empty reply, one that does not unpack, or any verdict but -1 means
  // delivered.
  bool CheckResponse(const std::string& reply);
};

// A new request: parameters copied, uploader by the configured transport
// type, body encoded. id, event_time, report_count and priority are 0.
std::shared_ptr<TallyRequest> MakeTallyRequest(const std::string& event_code, const ParamMap& params);

// Replaceable parts of a request (tests). Unset members use the real ones.
struct TallyRequestHooks {
  std::function<bool(const std::string&, const ParamMap&, std::string&)> pack;
  std::function<std::shared_ptr<TallyUploader>()> make_uploader;
  std::function<std::optional<int32_t>(const std::string&)> verdict;
};
// nullptr restores the real parts. Not synchronised with running requests.
void SetTallyRequestHooksForTesting(const TallyRequestHooks* hooks);
