// The receive task: listens on the channel of the own client type, reads
// each message as a packet, counts it and hands it to the dispatch.
#pragma once

#include <chrono>
#include <future>
#include <memory>

#include "ipc/client_type.h"
#include "platform/ipc_channel.h"

namespace ipc {

// Receive wait of one turn of the loop.
inline constexpr int kReceiveTimeoutMs = 2000;

class IpcReceiver {
 public:
  IpcReceiver() = default;
  // Waits for the task (it ends within one receive wait once the context is
  // stopping), then closes the channel.
  ~IpcReceiver();
  IpcReceiver(const IpcReceiver&) = delete;
  IpcReceiver& operator=(const IpcReceiver&) = delete;

  // For a named type: listens on its channel (global namespace when
  // `global`) and starts the task. A type named "UNKNOWN" stays idle.
  // False when the channel could not be opened.
  bool Start(ClientType own_type, bool global);

  // Whether a task was started.
  bool running() const { return task_.valid(); }

  // Waits up to `limit` for the task to end; true when it has ended (or
  // never ran). Wakes a receive wait in progress.
  bool WaitFor(std::chrono::milliseconds limit);

 private:
  void Run();

  std::unique_ptr<platform::ipc_channel::Receiver> channel_;
  std::future<void> task_;
};

}  // namespace ipc
