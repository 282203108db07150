// Handlers of received packets, one per message id.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <utility>

#include "ipc/callback_registry.h"
#include "ipc/ipc_packet.h"

namespace ipc {

// Takes the received packet; the result is not used.
using MsgCallback = std::function<bool(IpcPacketPtr)>;

class IpcMsgHandler : public CallbackRegistry<MsgCallback> {
 public:
  // Like Register, and the id's packets run on the context's ordered lane:
  // one at a time, in the order the receiver took them.
  bool RegisterOrdered(std::pair<int32_t, MsgCallback> entry);

  // Runs the filters of the receiving process on `packet`; hands a query
  // (non-empty response_channel) to the context's responder, and any other
  // packet to the callback of its msg_id on the context's handler threads
  // (the ordered lane for an id registered so). Drops the packet when a
  // filter fails or no callback is registered.
  void Dispatch(IpcPacketPtr packet);

 private:
  bool Ordered(int32_t id) const;

  mutable std::mutex ordered_mutex_;
  std::set<int32_t> ordered_;
};

}  // namespace ipc
