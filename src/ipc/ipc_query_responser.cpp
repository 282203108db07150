/*
 * Answers queries: Respond checks the packet's query fields and its answer channel, looks up the
 * id's callback and queues a task on the context's handler pool. That task runs the callback and
 * sends the reply to the channel. OnArrival reads the same fields with ReadQuery and runs the id's
 * arrival callback at once on the calling thread.
 */
#include "ipc/ipc_query_responser.h"

#include "foundation/log_burst.h"
#include "foundation/logger.h"
#include "ipc/ipc_context.h"
#include "platform/ipc_channel.h"

namespace ipc {

namespace {

// The query's id and payload; false when the packet's data lacks them.
bool ReadQuery(const IpcPacket& packet, int32_t* query_id, nlohmann::json* query) {
  try {
    // at() throws when data is not an object or lacks the key, and the catch below turns that into
    // false.
    const nlohmann::json& id = packet.data.at("query_id");
    if (!id.is_number_integer()) return false;
    *query_id = id.get<int32_t>();
    *query = packet.data.at("data");
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

// Accepts the same character set that NewAnswerChannelName produces. An empty name or one longer
// than 128 characters is refused.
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
  if (!ReadQuery(*packet, &query_id, &query)) return;
  const std::string& channel = packet->response_channel.value();
  // The channel name is checked before the handler lookup, so a bad name is refused even for
  // unknown ids.
  if (!IsValidChannelName(channel)) {
    static base::LogBurst burst("Refuse answer channel");
    LOG_BURST(burst, "Refuse answer channel of query {} from {} (pid {})", query_id, packet->from,
              packet->peer_pid.value_or(0));
    return;
  }
  std::optional<QueryCallback> callback = Find(query_id);
  if (!callback) {
    static base::LogBurst unknown("Drop query: no handler");
    LOG_BURST(unknown, "Drop query {} from {} (pid {}): no handler", query_id, packet->from,
              packet->peer_pid.value_or(0));
    return;
  }
  // A packet without uac is answered in the global namespace.
  bool global = packet->uac.value_or(true);
  // The task captures the callback, channel, namespace and payload but not the packet.
  auto answer = [callback = std::move(*callback), channel, global, query = std::move(query)] {
    // Checked again when the task runs, because it may start only after stopping began.
    if (IpcContext::Instance().stopping()) return;
    nlohmann::json reply = callback(query);
    platform::ipc_channel::Send(channel, global, ToWire(reply), 0);
  };
  // A false Push drops the query with no answer, and the asker then times out.
  if (!IpcContext::Instance().handler_pool().Push(std::move(answer))) {
    static base::LogBurst burst("Drop query: handlers busy");
    LOG_BURST(burst, "Drop query {} from {} (pid {}): handlers busy", query_id, packet->from,
              packet->peer_pid.value_or(0));
  }
}

void IpcQueryResponser::OnArrival(const IpcPacket& packet) {
  int32_t query_id = 0;
  nlohmann::json query;
  if (!ReadQuery(packet, &query_id, &query)) return;
  if (std::optional<QueryArrivalCallback> callback = arrival_.Find(query_id)) (*callback)(query, packet.peer_pid);
}

}  // namespace ipc
