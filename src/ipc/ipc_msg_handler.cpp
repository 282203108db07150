#include "ipc/ipc_msg_handler.h"

#include "foundation/log_burst.h"
#include "foundation/logger.h"
#include "ipc/ipc_context.h"
#include "ipc/ipc_filter.h"
#include "ipc/ipc_query_responser.h"
#include "platform/ipc_channel.h"

namespace ipc {

bool IpcMsgHandler::RegisterOrdered(std::pair<int32_t, MsgCallback> entry) {
  const int32_t id = entry.first;
  if (!Register(std::move(entry))) return false;
  std::lock_guard<std::mutex> lock(ordered_mutex_);
  ordered_.insert(id);
  return true;
}

bool IpcMsgHandler::Ordered(int32_t id) const {
  std::lock_guard<std::mutex> lock(ordered_mutex_);
  return ordered_.count(id) != 0;
}

void IpcMsgHandler::Dispatch(IpcPacketPtr packet) {
  IpcContext& context = IpcContext::Instance();
  if (Filtered::Check(*packet, context.own_type(), platform::ipc_channel::CurrentProcessId())) return;
  if (packet->response_channel && !packet->response_channel->empty()) {
    context.responser()->Respond(packet);
    return;
  }
  std::optional<MsgCallback> callback = Find(packet->msg_id);
  if (!callback) return;
  WorkerPool& pool = Ordered(packet->msg_id) ? context.ordered_lane() : context.handler_pool();
  if (!pool.Push([callback = std::move(*callback), packet] { (void)callback(packet); })) {
    static base::LogBurst burst("Drop message: handlers busy");
    LOG_BURST(burst, "Drop message {} from {}: handlers busy", packet->msg_id, packet->from);
  }
}

}  // namespace ipc
