// Answers queries: the callback registered for a query id gets the query's
// payload, and its JSON result goes back on the asker's answer channel.
#pragma once

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ipc/callback_registry.h"
#include "ipc/ipc_packet.h"

namespace ipc {

// Takes the query's "data" and returns the answer.
using QueryCallback = std::function<nlohmann::json(const nlohmann::json&)>;

class IpcQueryResponser : public CallbackRegistry<QueryCallback> {
 public:
  // For a packet with a response channel whose data is {"query_id", "data"}:
  // runs the query id's callback on the context's handler threads and sends
  // its compact JSON (and a NUL) to the response channel, in the namespace
  // of the packet's uac (global when absent). Drops the packet when the data
  // lacks those keys, no callback is registered or the channel name is not
  // acceptable. Nothing is answered once the layer is stopping.
  void Respond(IpcPacketPtr packet);
};

// Whether a peer's answer-channel name may be used: 1 to 128 letters,
// digits, ".", "_" or "-".
bool IsValidChannelName(std::string_view name);

}  // namespace ipc
