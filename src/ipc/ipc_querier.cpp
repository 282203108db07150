/*
 * Sends a query packet that names a fresh answer channel, then waits on that channel for one
 * reply. The channel is opened before the packet is sent, so the answer cannot arrive before
 * anyone listens. The wait runs in 1000 ms turns until a reply, the timeout or the context's stop.
 * Query wraps SendQuery on its own task and turns every failure into an empty optional.
 */
#include "ipc/ipc_querier.h"

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "foundation/platform_helpers.h"
#include "ipc/ipc_context.h"
#include "ipc/ipc_packet.h"
#include "ipc/ipc_receiver.h"
#include "platform/ipc_channel.h"
#include "platform/self_executable.h"

namespace ipc {
namespace {

// Wall-clock milliseconds since the epoch, used only to measure the timeout.
uint64_t NowMillis() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

}  // namespace

void to_json(nlohmann::json& j, const QueryStopDownload& payload) {
  j = nlohmann::json::object();
  if (payload.channel_id) j["channel_id"] = *payload.channel_id;
}

void from_json(const nlohmann::json& j, QueryStopDownload& payload) {
  auto it = j.find("channel_id");
  // An absent key leaves channel_id unset. A present key that is not an unsigned integer throws.
  if (it != j.end()) payload.channel_id = it->get<uint64_t>();
}

// Example: "my app.exe" becomes "my_app.exe-" plus a new GUID. The characters kept are exactly
// those IsValidChannelName accepts, so the responder does not refuse the name. A multibyte
// character turns into one underscore per byte.
std::string NewAnswerChannelName() {
  std::string exe = std::filesystem::path(platform::SelfExecutablePath()).filename().string();
  for (char& c : exe) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    if (!ok) c = '_';
  }
  if (exe.size() > 80) exe.resize(80);  // room for the GUID within 128
  return fmt::format("{}-{}", exe, NewGuidString());
}

QueryReply IpcQuerier::SendQuery(ClientType to, QueryId query_id, const nlohmann::json& payload,
                                 uint64_t timeout_ms, std::optional<bool> uac) {
  IpcContext& context = IpcContext::Instance();
  nlohmann::json data = {{"query_id", static_cast<int32_t>(query_id)}, {"data", payload}};
  auto packet = std::make_shared<IpcPacket>(context.own_type(), to, kQueryMsgId, std::move(data), false);
  packet->response_channel = NewAnswerChannelName();
  // The answer channel listens in the namespace matching this process's elevation. The responder
  // sends its reply in the namespace of packet->uac, so the two ends meet.
  packet->uac = ProcessElevated();
  QueryReply result;
  if (context.stopping()) {
    result.code = QueryReply::kStopping;
    return result;
  }
  auto channel =
      platform::ipc_channel::Receiver::Listen(*packet->response_channel, *packet->uac, PacketChannelLimits());
  if (!channel || !IpcContext::Send(packet, uac)) {
    result.code = QueryReply::kNotSent;
    return result;
  }
  // The timeout starts after a successful send. It is checked only when a receive turn comes back
  // empty, so the wait can run up to one turn longer. With timeout_ms 2500, the checks happen
  // after about 1000, 2000 and 3000 ms, and kTimedOut comes at about 3000 ms.
  uint64_t start = NowMillis();
  platform::ipc_channel::Message message;
  while (true) {
    bool received = channel->Receive(kQueryReceiveTimeoutMs, &message);
    if (context.stopping()) {
      result.code = QueryReply::kStopping;
      return result;
    }
    // An empty message counts like no message at all, and the wait continues.
    if (!received || message.bytes.empty()) {
      if (start + timeout_ms < NowMillis()) {
        result.code = QueryReply::kTimedOut;
        return result;
      }
      continue;
    }
    result.code = QueryReply::kAnswered;
    // ParseWire exceptions are not caught here, so they reach the caller.
    result.reply = ParseWire(message.bytes);
    return result;
  }
}

}  // namespace ipc
