/*
 * Serializes the installer state to JSON and sends it to the store SDK over IPC twice, once on the
 * elevated channel and once on the other.
 */
#include "tool/installer_state.h"

#include <memory>

#include "foundation/logger.h"
#include "ipc/client_type.h"
#include "ipc/ipc_context.h"
#include "ipc/ipc_packet.h"

void to_json(nlohmann::json& j, const InstallerStateMessage& message) {
  j = {{"state", message.state}, {"product_id", message.product_id}};
  // The hwnd key is left out entirely when there is no handle; it is not sent as null.
  if (message.hwnd) j["hwnd"] = *message.hwnd;
}

void SendInstallerState(const std::string& state, const std::string& product_id, std::optional<int32_t> hwnd) {
  LOG("send state:{}", state);
  const nlohmann::json message = InstallerStateMessage{state, product_id, hwnd};
  auto packet = std::make_shared<ipc::IpcPacket>(ipc::ClientType::ZwyzPcbccSdk, kMsgInstallerState,
                                                 ipc::DumpCompact(message), true);
  // A failure on the first channel is only logged and does not stop the second send.
  if (!ipc::IpcContext::Send(packet, true)) LOG("send ipc to pcbccsdk failed. is uac mode:true");
  // Each send gets its own copy of the packet.
  if (!ipc::IpcContext::Send(std::make_shared<ipc::IpcPacket>(*packet), false)) {
    LOG("send ipc to pcbccsdk uac failed.is uac mode:false");
  }
}
