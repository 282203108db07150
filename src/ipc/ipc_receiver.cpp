#include "ipc/ipc_receiver.h"

#include "foundation/log_burst.h"
#include "foundation/logger.h"
#include "ipc/ipc_context.h"
#include "ipc/ipc_msg_handler.h"
#include "ipc/ipc_packet.h"
#include "ipc/ipc_quality_monitor.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace ipc {
namespace {

// Every drop of the process's receivers: a line a window, naming the sender.
base::LogBurst g_drops("IPC messages dropped", kDropLogInterval);

template <typename... Args>
void Dropped(fmt::format_string<Args...> format, Args&&... args) {
  LOG_BURST(g_drops, "IPC messages dropped: {}", fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace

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

void IpcReceiver::NoteChannelDrops() {
  if (channel_->refused() != refused_seen_) {
    refused_seen_ = channel_->refused();
    Dropped("a message of {} bytes from pid {}, longer than {}, refused unread", channel_->last_refused_bytes(),
            channel_->last_refused_pid(), kMaxPacketBytes);
  }
  if (channel_->idle_closed() != idle_closed_seen_) {
    Dropped("{} connections closed without a message (silent past {} ms, or over the {} held)",
            channel_->idle_closed() - idle_closed_seen_, PacketChannelLimits().idle_timeout_ms,
            platform::ipc_channel::HeldConnectionBudget());
    idle_closed_seen_ = channel_->idle_closed();
  }
  if (channel_->accept_failures() != accept_failures_seen_) {
    accept_failures_seen_ = channel_->accept_failures();
    Dropped("{}", "no descriptor left to take a connection; the connections wait");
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
    NoteChannelDrops();
    if (!received) {
      // A flood has ended: its freed messages go back to the system.
      if (trim_due && waiting_->total().packets == 0) {
        platform::proc::ReleaseFreeMemory();
        received_since_trim_ = 0;
      }
      continue;
    }
    if (message.bytes.empty()) continue;
    const size_t size = message.bytes.size();
    const pid_t sender = message.peer_pid;
    received_since_trim_ += size;
    // Read whole before any budget, so that what the packet says (a stop)
    // is seen however full the budget is; a message is at most a packet long.
    IpcPacket parsed;
    try {
      parsed = ParseWire(message.bytes).get<IpcPacket>();
    } catch (const nlohmann::json::exception&) {
      Dropped("a message of {} bytes from pid {} that is no packet", size, sender);
      continue;
    }
    message.bytes.clear();
    // The kernel knows who connected; a packet that claims another sender
    // process is not trusted.
    if (parsed.from_process_id && *parsed.from_process_id != static_cast<uint64_t>(sender)) {
      Dropped("packet {} claiming pid {} from pid {}", parsed.msg_id, *parsed.from_process_id, sender);
      continue;
    }
    parsed.peer_pid = static_cast<uint64_t>(sender);
    int64_t cost = 0;
    if (parsed.send_time_us) {
      cost = static_cast<int64_t>(NowMicros() - *parsed.send_time_us);
    }
    context.quality()->CountRecv(StatisticsKey{parsed.from, parsed.to, parsed.msg_id}, cost);
    if (context.handler()->TakeOnArrival(parsed)) continue;
    if (!waiting_->Take(sender, size)) {
      const WaitingBudget::Count all = waiting_->total();
      const WaitingBudget::Count own = waiting_->of(sender);
      Dropped("packet {} of {} bytes from pid {}: {} packets of {} bytes wait for handlers, {} of {} bytes from it",
              parsed.msg_id, size, sender, all.packets, all.bytes, own.packets, own.bytes);
      continue;
    }
    std::shared_ptr<IpcPacket> packet(new IpcPacket(std::move(parsed)), [waiting = waiting_, sender, size](IpcPacket* p) {
      delete p;
      waiting->Give(sender, size);
    });
    context.handler()->Dispatch(std::move(packet));
  }
}

}  // namespace ipc
