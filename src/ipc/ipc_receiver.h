// The receive task: listens on the channel of the own client type, reads
// each message as a packet, counts it and hands it to the dispatch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/client_type.h"
#include "ipc/waiting_budget.h"
#include "platform/ipc_channel.h"

namespace ipc {

// The receive task's thread, as /proc shows it.
inline constexpr char kReceiverThreadName[] = "ipc-receiver";
// Receive wait of one turn of the loop.
inline constexpr int kReceiveTimeoutMs = 2000;
// Packets handed to the dispatch and not yet done with are bounded by a
// WaitingBudget (ipc/waiting_budget.h); a packet past it is dropped. Arrival
// callbacks see every packet before that.
// Drops are logged at most once per this interval (a LOG_BURST of this
// window), each line naming the sender and carrying the number of drops
// left out before it.
inline constexpr std::chrono::milliseconds kDropLogInterval{5000};
// After this many message bytes, the memory they took is handed back to the
// system once the channel has been quiet for kTrimQuietMs and no packet is
// left with the handlers.
inline constexpr size_t kTrimAfterBytes = 16u * 1024 * 1024;
inline constexpr int kTrimQuietMs = 500;
// AfterWaiting tasks run at the latest after this many further messages:
// more than the channel's queues can hold at once.
inline constexpr size_t kMaxAfterWaitingDeferrals = 8192;

// The bounds of the layer's channels: a message no longer than a packet
// (and its closing NUL), a few read ahead.
platform::ipc_channel::ReceiverLimits PacketChannelLimits();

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

  // Hands `task` to the context's ordered lane once the task has taken
  // every message that was waiting when this was called (so after anything
  // a process that has ended had sent). Dropped when the receiver stops
  // first.
  void AfterWaiting(std::function<void()> task);

 private:
  void Run();
  // Logs what the channel itself dropped since the last look.
  void NoteChannelDrops();

  std::mutex after_mutex_;
  std::vector<std::function<void()>> after_waiting_;
  size_t after_deferred_ = 0;  // the task's own
  std::unique_ptr<platform::ipc_channel::Receiver> channel_;
  std::future<void> task_;
  // Shared with the packets, which may outlive the receiver.
  std::shared_ptr<WaitingBudget> waiting_ = std::make_shared<WaitingBudget>();
  uint64_t refused_seen_ = 0;
  uint64_t idle_closed_seen_ = 0;
  uint64_t accept_failures_seen_ = 0;
  size_t received_since_trim_ = 0;
};

}  // namespace ipc
