// Handlers of received packets, one per message id.
#pragma once

#include <functional>

#include "ipc/callback_registry.h"
#include "ipc/ipc_packet.h"

namespace ipc {

// Takes the received packet; the result is not used.
using MsgCallback = std::function<bool(IpcPacketPtr)>;

class IpcMsgHandler : public CallbackRegistry<MsgCallback> {
 public:
  // Runs the filters of the receiving process on `packet`; hands a query
  // (non-empty response_channel) to the context's responder, and any other
  // packet to the callback of its msg_id on the context's handler threads.
  // Drops the packet when a filter fails or no callback is registered.
  void Dispatch(IpcPacketPtr packet);
};

}  // namespace ipc
