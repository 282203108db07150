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
// Looks at a packet on the receiving thread the moment it arrives, before
// it waits behind anything or counts against any budget; must return at
// once. True when it has taken the packet: nothing else then sees it.
using ArrivalCallback = std::function<bool(const IpcPacket&)>;

class IpcMsgHandler : public CallbackRegistry<MsgCallback> {
 public:
  // Like Register, and the id's packets run on the context's ordered lane:
  // one at a time, in the order the receiver took them.
  bool RegisterOrdered(std::pair<int32_t, MsgCallback> entry);
  // The id's arrival callback (the first registration of an id wins).
  bool RegisterOnArrival(std::pair<int32_t, ArrivalCallback> entry);

  // For a packet that passes the filters of the receiving process: a query
  // goes to the responder's arrival callbacks (and is answered later as
  // usual), any other packet to its id's arrival callback. True when that
  // took the packet.
  bool TakeOnArrival(const IpcPacket& packet);

  // Runs the filters of the receiving process on `packet`; hands a query
  // (non-empty response_channel) to the context's responder, and any other
  // packet to the callback of its msg_id on the context's handler threads
  // (the ordered lane for an id registered so). Drops the packet when a
  // filter fails, and with a log line naming its sender when no callback is
  // registered or the handlers are busy.
  void Dispatch(IpcPacketPtr packet);

 private:
  bool Ordered(int32_t id) const;

  mutable std::mutex ordered_mutex_;
  std::set<int32_t> ordered_;
  CallbackRegistry<ArrivalCallback> arrival_;
};

// Whether `packet` is a query (it names a channel for the answer).
bool IsQuery(const IpcPacket& packet);

}  // namespace ipc
