#include "ipc/ipc_receiver.h"

#include "foundation/logger.h"
#include "ipc/ipc_context.h"
#include "ipc/ipc_msg_handler.h"
#include "ipc/ipc_packet.h"
#include "ipc/ipc_quality_monitor.h"
#include "platform/thread.h"

namespace ipc {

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
  channel_ = platform::ipc_channel::Receiver::Listen(name, global);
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

void IpcReceiver::Run() {
  IpcContext& context = IpcContext::Instance();
  platform::ipc_channel::Message message;
  while (true) {
    bool received = channel_->Receive(kReceiveTimeoutMs, &message);
    if (context.stopping()) return;
    if (!received || message.bytes.empty()) continue;
    auto packet = std::make_shared<IpcPacket>();
    try {
      *packet = ParseWire(message.bytes).get<IpcPacket>();
    } catch (const nlohmann::json::exception&) {
      continue;
    }
    message.bytes.clear();
    // The kernel knows who connected; a packet that claims another sender
    // process is not trusted.
    if (packet->from_process_id && *packet->from_process_id != static_cast<uint64_t>(message.peer_pid)) {
      LOG("Drop packet {} claiming pid {} from pid {}", packet->msg_id, *packet->from_process_id, message.peer_pid);
      continue;
    }
    int64_t cost = 0;
    if (packet->send_time_us) {
      cost = static_cast<int64_t>(NowMicros() - *packet->send_time_us);
    }
    context.quality()->CountRecv(StatisticsKey{packet->from, packet->to, packet->msg_id}, cost);
    context.handler()->Dispatch(std::move(packet));
  }
}

}  // namespace ipc
