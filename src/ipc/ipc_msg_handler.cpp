/*
 * Routes received packets. Both the arrival path and Dispatch first apply the filters with the
 * context's own type and this process's pid, then send queries to the responder and other packets
 * to callbacks registered by msg_id. Dispatch picks the ordered lane or the handler pool per id
 * and logs drops through rate-limited bursts.
 */
#include "ipc/ipc_msg_handler.h"

#include "foundation/log_burst.h"
#include "foundation/logger.h"
#include "ipc/ipc_context.h"
#include "ipc/ipc_filter.h"
#include "ipc/ipc_query_responser.h"
#include "platform/ipc_channel.h"

namespace ipc {
namespace {

bool PassesFilters(const IpcPacket& packet) {
  return !Filtered::Check(packet, IpcContext::Instance().own_type(), platform::ipc_channel::CurrentProcessId());
}

}  // namespace

bool IsQuery(const IpcPacket& packet) { return packet.response_channel && !packet.response_channel->empty(); }

bool IpcMsgHandler::RegisterOrdered(std::pair<int32_t, MsgCallback> entry) {
  const int32_t id = entry.first;
  // The id joins the ordered set only when Register stored a new callback. A second registration
  // of an id therefore neither replaces the first callback nor moves it to another lane.
  if (!Register(std::move(entry))) return false;
  std::lock_guard<std::mutex> lock(ordered_mutex_);
  ordered_.insert(id);
  return true;
}

bool IpcMsgHandler::RegisterOnArrival(std::pair<int32_t, ArrivalCallback> entry) {
  return arrival_.Register(std::move(entry));
}

bool IpcMsgHandler::Ordered(int32_t id) const {
  std::lock_guard<std::mutex> lock(ordered_mutex_);
  return ordered_.count(id) != 0;
}

bool IpcMsgHandler::TakeOnArrival(const IpcPacket& packet) {
  if (!PassesFilters(packet)) return false;
  if (IsQuery(packet)) {
    IpcContext::Instance().responser()->OnArrival(packet);
    return false;
  }
  std::optional<ArrivalCallback> callback = arrival_.Find(packet.msg_id);
  return callback && (*callback)(packet);
}

void IpcMsgHandler::Dispatch(IpcPacketPtr packet) {
  IpcContext& context = IpcContext::Instance();
  if (!PassesFilters(*packet)) return;
  if (IsQuery(*packet)) {
    context.responser()->Respond(packet);
    return;
  }
  std::optional<MsgCallback> callback = Find(packet->msg_id);
  if (!callback) {
    static base::LogBurst unhandled("Drop message: no handler");
    LOG_BURST(unhandled, "Drop message {} from {} (pid {}): no handler", packet->msg_id, packet->from,
              packet->peer_pid.value_or(0));
    return;
  }
  WorkerPool& pool = Ordered(packet->msg_id) ? context.ordered_lane() : context.handler_pool();
  // The task holds its own copy of the callback and a share of the packet, so it stays valid after
  // the registry changes or the caller drops its pointer.
  if (!pool.Push([callback = std::move(*callback), packet] { (void)callback(packet); })) {
    static base::LogBurst burst("Drop message: handlers busy");
    LOG_BURST(burst, "Drop message {} from {} (pid {}): handlers busy", packet->msg_id, packet->from,
              packet->peer_pid.value_or(0));
  }
}

}  // namespace ipc
