#include "ipc/ipc_receiver.h"

#include "foundation/logger.h"
#include "ipc/ipc_context.h"
#include "ipc/ipc_msg_handler.h"
#include "ipc/ipc_packet.h"
#include "ipc/ipc_quality_monitor.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace ipc {

platform::ipc_channel::ReceiverLimits PacketChannelLimits() {
  platform::ipc_channel::ReceiverLimits limits;
  limits.max_message_bytes = kMaxPacketBytes + 1;
  limits.max_waiting = 64;
  limits.max_waiting_bytes = 1024 * 1024;
  return limits;
}

IpcReceiver::~IpcReceiver() {
  if (task_.valid()) {
    if (channel_) channel_->Interrupt();
    task_.wait();
  }
  channel_.reset();
}

bool IpcReceiver::Start(ClientType own_type, bool global) {
  std::string name = ClientTypeName(own_type);
  if (name == "UNKNOWN") return true;
  channel_ = platform::ipc_channel::Receiver::Listen(name, global, PacketChannelLimits());
  if (!channel_) {
    LOG("IPC channel {} could not be opened", name);
    return false;
  }
  task_ = platform::Async([this] { Run(); });
  return true;
}

bool IpcReceiver::WaitFor(std::chrono::milliseconds limit) {
  if (!task_.valid()) return true;
  if (channel_) channel_->Interrupt();
  return task_.wait_for(limit) == std::future_status::ready;
}

void IpcReceiver::AfterWaiting(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(after_mutex_);
    after_waiting_.push_back(std::move(task));
  }
  if (channel_) channel_->Interrupt();
}

void IpcReceiver::Dropped(const std::string& what) {
  if (const uint64_t drops = drop_log_.Note()) {
    LOG("IPC messages dropped: {} ({} since the last such line; at most one line every {} ms)", what, drops,
        kDropLogInterval.count());
  }
}

void IpcReceiver::LogPendingDrops() {
  if (const uint64_t drops = drop_log_.TakeDue()) {
    LOG("IPC messages dropped: {} more since the last such line", drops);
  }
}

void IpcReceiver::Run() {
  platform::NameThisThread(kReceiverThreadName);
  IpcContext& context = IpcContext::Instance();
  platform::ipc_channel::Message message;
  while (true) {
    const bool trim_due = received_since_trim_ >= kTrimAfterBytes;
    // Asked for before this receive began: due once a receive comes back
    // with nothing, as everything waiting has then been taken.
    std::vector<std::function<void()>> due;
    {
      std::lock_guard<std::mutex> lock(after_mutex_);
      due.swap(after_waiting_);
    }
    bool received = channel_->Receive(!due.empty() ? 0 : trim_due ? kTrimQuietMs : kReceiveTimeoutMs, &message);
    if (context.stopping()) return;
    if (!due.empty()) {
      // Under a steady flood nothing ever comes back empty: past as many
      // messages as can wait in all, the tasks are due anyway.
      if (received && ++after_deferred_ < kMaxAfterWaitingDeferrals) {
        std::lock_guard<std::mutex> lock(after_mutex_);
        after_waiting_.insert(after_waiting_.begin(), std::make_move_iterator(due.begin()),
                              std::make_move_iterator(due.end()));
      } else {
        after_deferred_ = 0;
        for (auto& task : due) {
          if (!context.PostInOrder(task)) task();
        }
      }
    }
    if (channel_->refused() != refused_seen_) {
      refused_seen_ = channel_->refused();
      Dropped(fmt::format("a message of {} bytes, longer than {}, refused unread", channel_->last_refused_bytes(),
                          kMaxPacketBytes));
    }
    if (channel_->idle_closed() != idle_closed_seen_) {
      Dropped(fmt::format("{} connections closed without a message (silent past {} ms, or over the {} held)",
                          channel_->idle_closed() - idle_closed_seen_, PacketChannelLimits().idle_timeout_ms,
                          platform::ipc_channel::HeldConnectionBudget()));
      idle_closed_seen_ = channel_->idle_closed();
    }
    if (channel_->accept_failures() != accept_failures_seen_) {
      accept_failures_seen_ = channel_->accept_failures();
      Dropped("no descriptor left to take a connection; the connections wait");
    }
    if (!received) {
      LogPendingDrops();
      // A flood has ended: its freed messages go back to the system.
      if (trim_due && waiting_->packets.load() == 0) {
        platform::proc::ReleaseFreeMemory();
        received_since_trim_ = 0;
      }
      continue;
    }
    if (message.bytes.empty()) continue;
    const size_t size = message.bytes.size();
    received_since_trim_ += size;
    if (waiting_->packets.load() >= kMaxWaitingPackets || waiting_->bytes.load() + size > kMaxWaitingBytes) {
      Dropped(fmt::format("{} packets of {} bytes wait for handlers (message {} bytes from pid {})",
                          waiting_->packets.load(), waiting_->bytes.load(), size, message.peer_pid));
      message.bytes.clear();
      continue;
    }
    waiting_->packets.fetch_add(1);
    waiting_->bytes.fetch_add(size);
    std::shared_ptr<IpcPacket> packet(new IpcPacket(), [waiting = waiting_, size](IpcPacket* p) {
      delete p;
      waiting->bytes.fetch_sub(size);
      waiting->packets.fetch_sub(1);
    });
    try {
      *packet = ParseWire(message.bytes).get<IpcPacket>();
    } catch (const nlohmann::json::exception&) {
      continue;
    }
    message.bytes.clear();
    // The kernel knows who connected; a packet that claims another sender
    // process is not trusted.
    if (packet->from_process_id && *packet->from_process_id != static_cast<uint64_t>(message.peer_pid)) {
      Dropped(fmt::format("packet {} claiming pid {} from pid {}", packet->msg_id, *packet->from_process_id,
                          message.peer_pid));
      continue;
    }
    packet->peer_pid = static_cast<uint64_t>(message.peer_pid);
    int64_t cost = 0;
    if (packet->send_time_us) {
      cost = static_cast<int64_t>(NowMicros() - *packet->send_time_us);
    }
    context.quality()->CountRecv(StatisticsKey{packet->from, packet->to, packet->msg_id}, cost);
    context.handler()->Dispatch(std::move(packet));
  }
}

}  // namespace ipc
