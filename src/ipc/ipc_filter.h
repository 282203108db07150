// The checks a received packet must pass before it is dispatched, in order;
// the first failing check names the reason and ends the checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ipc/ipc_packet.h"

namespace ipc {

class Filtered {
 public:
  // nullopt when the packet is for this process:
  // "Target client not matched." when `to` is not `own_type`;
  // "Target pid not matched." when to_process_id is absent or names another
  //   process (0 means any);
  // "Skip self ipc message." when this process sent it, unless
  //   handle_self_ipc is true.
  static std::optional<std::string> Check(const IpcPacket& packet, int32_t own_type, uint64_t own_pid);
};

}  // namespace ipc
