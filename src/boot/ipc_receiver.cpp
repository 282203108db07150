/*
 * Starts and stops the process-wide IPC context, each at most once per process even under
 * concurrent callers.
 */
#include "boot/ipc_receiver.h"

#include <atomic>

#include "ipc/ipc_context.h"

void StartIpcReceiver(int32_t client_type) {
  static std::atomic<bool> started{false};
  // The atomic exchange lets only the first caller through.
  if (started.exchange(true)) return;
  ipc::IpcContext::Instance().Init(static_cast<ipc::ClientType>(client_type));
}

void StopIpcReceiver() {
  static std::atomic<bool> stopped{false};
  if (stopped.exchange(true)) return;
  ipc::IpcContext::Instance().Uninit(/*save_statistics=*/true);
}
