/*
 * Counts the packets and bytes waiting for handlers, both in total and per sender, under one
 * mutex. Take admits a packet and Give releases it, and the two must be called with the same
 * sender and size.
 */
#include "ipc/waiting_budget.h"

namespace ipc {

bool WaitingBudget::Take(pid_t sender, size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  Count& own = senders_[sender];
  // A packet is admitted when the shared pool has room, or when the sender is within its own quota
  // and the total is below the higher ceiling. A light sender therefore still gets in after heavy
  // senders have filled the shared pool.
  const bool shared_room = total_.packets < kMaxWaitingPackets && total_.bytes + bytes <= kMaxWaitingBytes;
  const bool own_room = own.packets < kSenderWaitingPackets && own.bytes + bytes <= kSenderWaitingBytes &&
                        total_.packets < kWaitingPacketsCeiling && total_.bytes + bytes <= kWaitingBytesCeiling;
  if (!shared_room && !own_room) {
    // Removes the empty entry that operator[] just created, so refused senders leave no trace.
    if (own.packets == 0) senders_.erase(sender);
    return false;
  }
  ++own.packets;
  own.bytes += bytes;
  ++total_.packets;
  total_.bytes += bytes;
  return true;
}

void WaitingBudget::Give(pid_t sender, size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  --total_.packets;
  total_.bytes -= bytes;
  auto it = senders_.find(sender);
  // When the sender has no entry, only the totals change.
  if (it == senders_.end()) return;
  --it->second.packets;
  it->second.bytes -= bytes;
  if (it->second.packets == 0) senders_.erase(it);
}

WaitingBudget::Count WaitingBudget::total() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_;
}

WaitingBudget::Count WaitingBudget::of(pid_t sender) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = senders_.find(sender);
  return it == senders_.end() ? Count{} : it->second;
}

}  // namespace ipc
