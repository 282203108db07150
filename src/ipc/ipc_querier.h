// Queries: a packet (msg_id 9999) that names a private answer channel, and
// the wait for the one answer on it.
#pragma once

#include <cstdint>
#include <future>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ipc/client_type.h"
#include "platform/thread.h"

namespace ipc {

enum QueryId : int32_t {
  kQueryStoreState = 1,        // the store client's state, asked of 10001
  kQueryStopDownload = 50001,  // stop a running download-only installer (10011)
};

// Length of one wait for the answer.
inline constexpr int kQueryReceiveTimeoutMs = 1000;

struct QueryReply {
  enum Code : int32_t { kAnswered = 0, kNotSent = 2, kTimedOut = 3, kStopping = 4 };
  int32_t code = kNotSent;
  nlohmann::json reply;  // null unless answered
};

// Payload of the stop-download query; "channel_id" only when set.
struct QueryStopDownload {
  std::optional<uint64_t> channel_id;
};
void to_json(nlohmann::json& j, const QueryStopDownload& payload);
void from_json(const nlohmann::json& j, QueryStopDownload& payload);

// "<executable file name>-<new GUID>", characters outside letters, digits,
// ".", "_" and "-" replaced by "_".
std::string NewAnswerChannelName();

class IpcQuerier {
 public:
  // Sends the query and waits for its answer on a channel of its own, in
  // waits of 1000 ms until `timeout_ms` has passed: code 0 with the answer,
  // 2 when the packet could not be sent, 3 when no answer came in time, 4
  // when the layer is stopping. Blocks the caller. Throws
  // nlohmann::json::exception when the answer is not JSON.
  static QueryReply SendQuery(ClientType to, QueryId query_id, const nlohmann::json& payload, uint64_t timeout_ms,
                              std::optional<bool> uac = std::nullopt);

  // SendQuery on a task of its own; the future holds the answer when the
  // code was 0, and nothing for any other code or error.
  template <typename Payload>
  static std::future<std::optional<nlohmann::json>> Query(ClientType to, QueryId query_id, Payload payload,
                                                          uint64_t timeout_ms,
                                                          std::optional<bool> uac = std::nullopt) {
    return platform::Async([=, payload = std::move(payload)]() -> std::optional<nlohmann::json> {
      try {
        nlohmann::json data = payload;
        QueryReply reply = SendQuery(to, query_id, data, timeout_ms, uac);
        if (reply.code != QueryReply::kAnswered) return std::nullopt;
        return reply.reply;
      } catch (...) {
        return std::nullopt;
      }
    });
  }
};

}  // namespace ipc
