// Presence of a participant: every process that starts its IPC holds a named
// mutex "velmars_ipc_inited_<type name>" ("Global\" first when it runs
// elevated) until it stops.
#pragma once

#include <string>

#include "ipc/client_type.h"

namespace ipc {

// "{}velmars_ipc_inited_{}" with "Global\" when `global`, and the type's name.
std::string InitedMutexName(ClientType type, bool global);

// For the types whose presence is looked up (10001, 10002, 10003, 10006,
// 10015, 10018): whether their presence mutex exists in that namespace.
// Every other type is assumed present (true).
bool IsClientRunning(ClientType type, bool global);

}  // namespace ipc
