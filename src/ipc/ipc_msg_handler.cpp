#include "ipc/ipc_msg_handler.h"

#include "foundation/log_burst.h"
#include "foundation/logger.h"
#include "ipc/ipc_context.h"
#include "ipc/ipc_filter.h"
#include "ipc/ipc_query_responser.h"
#include "platform/ipc_channel.h"

namespace ipc {

void IpcMsgHandler::Dispatch(IpcPacketPtr packet) {
  IpcContext& context = IpcContext::Instance();
  if (Filtered::Check(*packet, context.own_type(), platform::ipc_channel::CurrentProcessId())) return;
  if (packet->response_channel && !packet->response_channel->empty()) {
    context.responser()->Respond(packet);
    return;
  }
  std::optional<MsgCallback> callback = Find(packet->msg_id);
  if (!callback) return;
  if (!context.handler_pool().Push([callback = std::move(*callback), packet] { (void)callback(packet); })) {
    static base::LogBurst burst("Drop message: handlers busy");
    LOG_BURST(burst, "Drop message {} from {}: handlers busy", packet->msg_id, packet->from);
  }
}

}  // namespace ipc
