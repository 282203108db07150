// Asks the gateway's client-update service which components make up the
// platform for this machine and channel.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/data/client_update_info.h"
#include "foundation/process.h"

namespace network {

// The install configuration's error record, as far as this request writes
// it; the caller copies it into its configuration.
struct UpdateErrorRecord {
  int32_t error_code = 0;
  int32_t detail_code_0 = 0;
  int32_t detail_code_1 = 0;
  int32_t detail_code_2 = 0;
  int32_t detail_code_3 = 0;
};

// Error codes written here.
inline constexpr int32_t kUpdateInfoRequestFailed = 1;
inline constexpr int32_t kUpdateInfoInvalid = 6;
inline constexpr int32_t kRequestDumpFailed = 104;

struct ClientUpdateRetry {
  int attempts = 15;
  int wait_ms = 2000;  // after every failed attempt; scaled by timing_scale
  RetrySleeper sleeper = SleepUntil;
  // Checked before every attempt; true ends the request without a result
  // and without touching the error record.
  std::function<bool()> stop_requested;
};

// The request body: {"env_info", "guid", "oem_type": 0, "scene": 2,
// "supply_channel"} written compactly; throws the JSON library's error for
// text that is not UTF-8.
std::string MakeClientUpdateBody(uint32_t channel_id);

// Posts the request (libcurl, up to `retry.attempts` times, then one
// WinHTTP-style post) and checks the reply: a value only when its "code" is
// 0 and its component list is not empty. Failures set `errors` (1 when the
// requests failed, with the HTTP and transfer codes as details; 6 for a bad
// reply; 104 when the body could not be written). When the WinHTTP post
// rescues the request the details stay but the error code is put back, so a
// run that succeeds does not exit with it. Never throws.
std::optional<data::ClientUpdateInfo> RequestClientUpdateInfo(uint64_t channel_id, UpdateErrorRecord& errors,
                                                              const ClientUpdateRetry& retry = {});

// The reply's component list when the reply is a JSON object whose "code"
// is 0 and whose "data" holds a non-empty list; nullopt otherwise, with the
// JSON library's message in *parse_error when the text or a value of it
// could not be read (left alone for a reply that only says no). Never throws.
std::optional<data::ClientUpdateInfo> ParseClientUpdateReply(const std::string& body, std::string* parse_error);

}  // namespace network
