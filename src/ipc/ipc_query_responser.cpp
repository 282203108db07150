#include "ipc/ipc_query_responser.h"

#include "foundation/log_burst.h"
#include "foundation/logger.h"
#include "ipc/ipc_context.h"
#include "platform/ipc_channel.h"

namespace ipc {

bool IsValidChannelName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void IpcQueryResponser::Respond(IpcPacketPtr packet) {
  int32_t query_id = 0;
  nlohmann::json query;
  try {
    const nlohmann::json& data = packet->data;
    const nlohmann::json& id = data.at("query_id");
    if (!id.is_number_integer()) return;
    query_id = id.get<int32_t>();
    query = data.at("data");
  } catch (const nlohmann::json::exception&) {
    return;
  }
  const std::string& channel = packet->response_channel.value();
  if (!IsValidChannelName(channel)) {
    static base::LogBurst burst("Refuse answer channel");
    LOG_BURST(burst, "Refuse answer channel of query {} from {}", query_id, packet->from);
    return;
  }
  std::optional<QueryCallback> callback = Find(query_id);
  if (!callback) return;
  bool global = packet->uac.value_or(true);
  auto answer = [callback = std::move(*callback), channel, global, query = std::move(query)] {
    if (IpcContext::Instance().stopping()) return;
    nlohmann::json reply = callback(query);
    platform::ipc_channel::Send(channel, global, ToWire(reply), 0);
  };
  if (!IpcContext::Instance().handler_pool().Push(std::move(answer))) {
    static base::LogBurst burst("Drop query: handlers busy");
    LOG_BURST(burst, "Drop query {} from {}: handlers busy", query_id, packet->from);
  }
}

}  // namespace ipc
