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

#include "foundation/log_rate_limit.h"
#include "ipc/client_type.h"
#include "platform/ipc_channel.h"

namespace ipc {

// The receive task's thread, as /proc shows it.
inline constexpr char kReceiverThreadName[] = "ipc-receiver";
// Receive wait of one turn of the loop.
inline constexpr int kReceiveTimeoutMs = 2000;
// Packets handed to the dispatch and not yet done with: at most this many,
// of this many message bytes in all; further packets are dropped unparsed.
inline constexpr size_t kMaxWaitingPackets = 512;
inline constexpr size_t kMaxWaitingBytes = 8u * 1024 * 1024;
// Drops are logged at most once per this interval, each line with the
// number of drops it stands for; the rest of a burst is summed up once the
// channel is quiet.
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
  // Packets alive between the receiver and the handlers; shared with the
  // packets, which may outlive the receiver.
  struct Waiting {
    std::atomic<size_t> packets{0};
    std::atomic<size_t> bytes{0};
  };

  void Run();
  // Counts a drop; logs it when a line is due.
  void Dropped(const std::string& what);
  // Logs the count of drops not logged yet, once a line is due.
  void LogPendingDrops();

  std::mutex after_mutex_;
  std::vector<std::function<void()>> after_waiting_;
  size_t after_deferred_ = 0;  // the task's own
  std::unique_ptr<platform::ipc_channel::Receiver> channel_;
  std::future<void> task_;
  std::shared_ptr<Waiting> waiting_ = std::make_shared<Waiting>();
  base::LogRateLimit drop_log_{kDropLogInterval};
  uint64_t refused_seen_ = 0;
  uint64_t idle_closed_seen_ = 0;
  uint64_t accept_failures_seen_ = 0;
  size_t received_since_trim_ = 0;
};

}  // namespace ipc
