// What the receiver lets wait for the handlers: packets handed on and not
// yet done with, counted in all and per sending process, so that senders
// flooding the channel cannot take the room a further sender needs.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <unordered_map>

namespace ipc {

// Senders share room for this many packets, of this many message bytes,
// first come first served...
inline constexpr size_t kMaxWaitingPackets = 512;
inline constexpr size_t kMaxWaitingBytes = 8u * 1024 * 1024;
// ...and each sender has a share of its own beyond it, which the others'
// floods cannot take...
inline constexpr size_t kSenderWaitingPackets = 64;
inline constexpr size_t kSenderWaitingBytes = 1024 * 1024;
// ...within a ceiling over all.
inline constexpr size_t kWaitingPacketsCeiling = 2 * kMaxWaitingPackets;
inline constexpr size_t kWaitingBytesCeiling = 2 * kMaxWaitingBytes;

class WaitingBudget {
 public:
  struct Count {
    size_t packets = 0;
    size_t bytes = 0;
  };

  // Counts a packet of `bytes` from `sender` when the shared room or the
  // sender's own share (within the ceiling) has room for it; false (nothing
  // counted) otherwise.
  bool Take(pid_t sender, size_t bytes);
  // Gives back what Take counted.
  void Give(pid_t sender, size_t bytes);

  Count total() const;
  Count of(pid_t sender) const;

 private:
  mutable std::mutex mutex_;
  Count total_;
  std::unordered_map<pid_t, Count> senders_;  // only senders with packets waiting
};

}  // namespace ipc
