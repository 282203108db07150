// Answers queries: the callback registered for a query id gets the query's
// payload, and its JSON result goes back on the asker's answer channel.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "ipc/callback_registry.h"
#include "ipc/ipc_packet.h"

namespace ipc {

// Takes the query's "data" and returns the answer.
using QueryCallback = std::function<nlohmann::json(const nlohmann::json&)>;
// Looks at the query's "data" (and the sending process, as the kernel named
// it) on the receiving thread as the query arrives, before it waits for a
// handler; must return at once. The query is still answered by its
// QueryCallback.
using QueryArrivalCallback = std::function<void(const nlohmann::json&, std::optional<uint64_t> sender)>;

class IpcQueryResponser : public CallbackRegistry<QueryCallback> {
 public:
  // For a packet with a response channel whose data is {"query_id", "data"}:
  // runs the query id's callback on the context's handler threads and sends
  // its compact JSON (and a NUL) to the response channel, in the namespace
  // of the packet's uac (global when absent). Drops the packet when the data
  // lacks those keys, and with a log line naming the sender when no callback
  // is registered, the handlers are busy or the channel name is not
  // acceptable. Nothing is answered once the layer is stopping.
  void Respond(IpcPacketPtr packet);

  // The query id's arrival callback (the first registration of an id wins).
  bool RegisterOnArrival(std::pair<int32_t, QueryArrivalCallback> entry) {
    return arrival_.Register(std::move(entry));
  }
  // Runs the arrival callback of the query in `packet`, when it has one.
  void OnArrival(const IpcPacket& packet);

 private:
  CallbackRegistry<QueryArrivalCallback> arrival_;
};

// Whether a peer's answer-channel name may be used: 1 to 128 letters,
// digits, ".", "_" or "-".
bool IsValidChannelName(std::string_view name);

}  // namespace ipc
