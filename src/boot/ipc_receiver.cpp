#include "boot/ipc_receiver.h"

#include <atomic>

#include "foundation/logger.h"

void StartIpcReceiver(int32_t client_type) {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  LOG("ipc receiver start as {}", client_type);
}

void StopIpcReceiver() {
  static std::atomic<bool> stopped{false};
  if (stopped.exchange(true)) return;
  LOG("ipc receiver stop");
}
