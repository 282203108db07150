// When the store client's environment check last said it is alive.
#pragma once

#include <atomic>
#include <cstdint>

// Steady-clock time in nanoseconds of the last heartbeat (IPC message 50005,
// result 1); 0 until the first one. The installer's IPC handler sets it,
// the environment-check watchdog reads it.
extern std::atomic<int64_t> LastEnvCheckHeartbeat;
