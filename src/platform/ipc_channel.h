// Message channels between processes of the machine, in place of the
// shared-memory channels of Windows: a channel is a folder under
// <sysroot>/objects/ipc/{global,local}/<md5 hex of the channel name>/ and
// every receiver of it listens on a sequenced-packet Unix socket named
// <pid>-<n> in that folder. A send connects to every receiver and hands each
// one the whole message; it fails when nobody listens. Sockets left behind
// by a dead receiver are removed by the next sender that meets them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ipc_channel {

// Host folder of a channel (not created).
std::filesystem::path ChannelFolder(std::string_view name, bool global);

// One message as it arrived, with the identity of the process that sent it
// (from the kernel, not from the message).
struct Message {
  std::string bytes;
  pid_t peer_pid = 0;
  uid_t peer_uid = 0;
};

// What a receiver holds of its peers' messages. A message longer than
// max_message_bytes is discarded unread. Messages read but not yet taken by
// Receive are at most max_waiting, and no more are read once they reach
// max_waiting_bytes: further senders wait in the kernel's queue of
// connections (a sender that cannot wait fails), so no flood of senders
// grows the receiver. A connection whose message has not come within
// idle_timeout_ms is closed.
struct ReceiverLimits {
  size_t max_message_bytes = 16u * 1024 * 1024;
  size_t max_waiting = 256;
  size_t max_waiting_bytes = 16u * 1024 * 1024;
  int idle_timeout_ms = 5000;
};

// Accepted connections whose message has not come yet that all receivers of
// the process hold together: an eighth of the soft limit of open files, at
// least 4 and at most 256, so that peers never take the descriptors the
// rest of the process needs. Past it a receiver closes its oldest one.
size_t HeldConnectionBudget();
// Connections held now by all receivers of the process.
size_t HeldConnections();

// The receiving end of a channel. Accepts only peers that run as the same
// user as this process or as root; others are disconnected unread.
class Receiver {
 public:
  // Starts listening on channel `name`. nullptr when the socket cannot be
  // made (the folder is not writable, ...).
  static std::unique_ptr<Receiver> Listen(std::string_view name, bool global, const ReceiverLimits& limits = {});

  // Waits up to `timeout_ms` (0: only what is already there) for one
  // message. True with *message filled, false when none arrived in time.
  bool Receive(int timeout_ms, Message* message);

  // Makes a Receive that waits now, or the next one, return false at once.
  // Safe from any thread.
  void Interrupt();

  // Messages discarded for their length since the receiver started, and
  // the length and sender of the last one.
  uint64_t refused() const { return refused_; }
  size_t last_refused_bytes() const { return last_refused_bytes_; }
  pid_t last_refused_pid() const { return last_refused_pid_; }
  // Connections closed because their message did not come in time or the
  // budget was full.
  uint64_t idle_closed() const { return idle_closed_; }
  // Times the process had no descriptor left to accept a connection; the
  // receiver then leaves the queue of connections alone for a while
  // (doubling from 20 ms up to 1 s) instead of trying at once again.
  uint64_t accept_failures() const { return accept_failures_; }

  // Stops listening and removes the socket (and the channel's folder when
  // it was the last receiver).
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  const std::string& name() const { return name_; }
  bool global() const { return global_; }

 private:
  Receiver() = default;
  // Makes the channel folder and a listening socket in it.
  bool BindInFolder();
  void AcceptPending();

  std::string name_;
  bool global_ = false;
  std::filesystem::path folder_;
  int dir_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd of Interrupt
  std::string socket_name_;
  struct Connection {
    int fd;
    pid_t pid;
    uid_t uid;
    std::chrono::steady_clock::time_point since;
  };
  // Takes the one message of an accepted connection; false while it has
  // not arrived yet (the connection is then kept).
  bool TakeMessage(const Connection& connection);
  // Takes the messages that arrived on the latest connections of `pid`
  // still waiting for theirs, oldest first.
  void TakeEarlierOfPeer(pid_t pid);
  // Whether another message may be read now.
  bool RoomForMore() const;
  // Keeps a connection whose message has not come, within the budget.
  void Hold(const Connection& connection);
  // Closes the oldest held connection; false when none is held.
  bool DropOldest();
  // Closes the connections whose message is overdue; the time of the next
  // one that falls due (max() when none is held).
  std::chrono::steady_clock::time_point CloseIdle();
  // An accept found no descriptor: waits before the next.
  void PauseAccepting();

  ReceiverLimits limits_;
  std::vector<Connection> connections_;  // accepted, message not read yet
  std::deque<Message> ready_;
  size_t ready_bytes_ = 0;
  uint64_t refused_ = 0;
  size_t last_refused_bytes_ = 0;
  pid_t last_refused_pid_ = 0;
  uint64_t idle_closed_ = 0;
  uint64_t accept_failures_ = 0;
  std::chrono::milliseconds accept_backoff_{0};
  std::chrono::steady_clock::time_point accept_paused_until_{};
};

// Sends `bytes` as one message to every receiver of channel `name` that
// runs as root, as this process's user or, when this process is root under
// sudo, as SUDO_UID; receivers of other users are skipped unsent.
// `timeout_ms` bounds the wait for room in a receiver's queue (0: never
// wait). True when at least one receiver took the message; false when the
// channel has no live receiver or none could take it in time.
bool Send(std::string_view name, bool global, std::string_view bytes, int timeout_ms);

// Process id of this process.
uint64_t CurrentProcessId();

}  // namespace platform::ipc_channel
