/*
 * Builds presence-mutex names and checks whether such a mutex exists, but only for a fixed set of
 * client types. Any other type is reported as running.
 */
#include "ipc/presence.h"

#include <fmt/format.h>

#include "platform/named_mutex.h"

namespace ipc {

std::string InitedMutexName(ClientType type, bool global) {
  return fmt::format("{}velmars_ipc_inited_{}", global ? "Global\\" : "", ClientTypeName(type));
}

bool IsClientRunning(ClientType type, bool global) {
  switch (static_cast<int32_t>(type)) {
    case 10001:
    case 10002:
    case 10003:
    case 10006:
    case 10015:
    case 10018:
      return platform::NamedMutex::Exists(InitedMutexName(type, global));
    default:
      return true;
  }
}

}  // namespace ipc
