// The process's IPC state: its own client type, the stop flag, its presence
// mutex, the handlers of messages and queries, the receiver and the
// statistics. Started once at start-up and stopped once at exit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "foundation/worker_pool.h"
#include "ipc/client_type.h"
#include "ipc/ipc_packet.h"

namespace platform {
class NamedMutex;
}

namespace ipc {

class IpcMsgHandler;
class IpcQueryResponser;
class IpcQualityMonitor;
class IpcReceiver;

// Handler threads and the queue in front of them: a flood of packets
// queues (up to a limit) instead of starting a thread each. A handler
// thread idle this long ends.
inline constexpr size_t kHandlerThreads = 8;
inline constexpr size_t kHandlerQueue = 4096;
inline constexpr std::chrono::milliseconds kHandlerIdleExit{5000};
// The ordered lane: one thread, so that commands whose order matters run
// in the order they arrived.
inline constexpr size_t kOrderedQueue = 4096;
// How long Uninit waits for the receive task, and then for handlers.
inline constexpr std::chrono::milliseconds kReceiverStopLimit{4000};
inline constexpr std::chrono::milliseconds kHandlerStopLimit{2000};

class IpcContext {
 public:
  // The process-wide context, built on first use with an empty handler,
  // responder and quality monitor.
  static IpcContext& Instance();

  // At most once per process (later calls do nothing): records the own
  // type, starts the receiver of its channel (none for a type named
  // "UNKNOWN") in the namespace of this process's elevation, and creates
  // the presence mutex. Failures are not reported.
  void Init(ClientType own_type);

  // At most once per process: sets the stopping flag, waits up to 4 s for
  // the receive task (a process of type 10006 ends itself when it does not
  // stop), closes the channel, releases the presence mutex, waits up to 2 s
  // for handlers still running (the ordered lane's too) and, with `save_statistics`, saves the send
  // and then the receive statistics.
  void Uninit(bool save_statistics);

  // Sends `packet` to the channel of its addressee. False when the
  // addressee's type has no name, the layer is stopping, a looked-up
  // addressee is absent in the chosen namespace, or no receiver took the
  // message. `uac`: true the elevated (global) channel, false the other,
  // unset the global one when the addressee's global presence mutex exists.
  static bool Send(IpcPacketPtr packet, std::optional<bool> uac = std::nullopt);

  ClientType own_type() const { return own_type_.load(); }
  bool stopping() const { return stopping_.load(); }
  const std::shared_ptr<IpcMsgHandler>& handler() const { return handler_; }
  const std::shared_ptr<IpcQueryResponser>& responser() const { return responser_; }
  const std::shared_ptr<IpcQualityMonitor>& quality() const { return quality_; }
  // Runs packet handlers and query answers; an exception leaving one is
  // caught and logged.
  WorkerPool& handler_pool() { return pool_; }
  // Runs the packets of ids registered as ordered, and what PostInOrder
  // hands it, one at a time in the order they came.
  WorkerPool& ordered_lane() { return ordered_lane_; }
  // Runs `task` on the ordered lane after every packet already handed to
  // it. False when the lane refused it (full or stopped).
  bool PostInOrder(std::function<void()> task) { return ordered_lane_.Push(std::move(task)); }
  // Runs `task` on the ordered lane behind every message that is waiting
  // for the receiver now (at once behind the lane's queue when no receiver
  // runs). For an event that must come after whatever a process that has
  // ended had sent.
  void PostAfterWaiting(std::function<void()> task);

  IpcContext(const IpcContext&) = delete;
  IpcContext& operator=(const IpcContext&) = delete;

 private:
  IpcContext();
  ~IpcContext();

  std::atomic<ClientType> own_type_{ClientType::Unknown};
  std::atomic<bool> stopping_{false};
  std::unique_ptr<platform::NamedMutex> presence_;
  std::shared_ptr<IpcMsgHandler> handler_;
  std::shared_ptr<IpcQueryResponser> responser_;
  std::mutex receiver_mutex_;  // receiver_ is reset by Uninit
  std::unique_ptr<IpcReceiver> receiver_;
  std::shared_ptr<IpcQualityMonitor> quality_;
  WorkerPool pool_;
  WorkerPool ordered_lane_;
  std::once_flag init_once_;
  std::once_flag uninit_once_;
};

}  // namespace ipc
