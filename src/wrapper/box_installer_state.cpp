/*
 * Builds the installer-state JSON, dumps it to compact text and sends that text, wrapped as a JSON
 * string value, in a new packet for each send: once with uac true and once with uac false.
 */
#include "wrapper/box_installer_state.h"

#include <nlohmann/json.hpp>

#include "global_config/g_config.h"
#include "ipc/ipc_context.h"
#include "ipc/ipc_packet.h"

namespace {
constexpr int32_t kInstallerStateMsgId = 80005;
}

void SendInstallerState(const std::string& state, const std::string& product_id, std::optional<int32_t> hwnd) {
  nlohmann::json message = {{"state", state}, {"product_id", product_id}};
  // The hwnd key appears only when a value is given.
  if (hwnd) message["hwnd"] = *hwnd;
  std::string text = ipc::DumpCompact(message);
  for (bool uac : {true, false}) {
    auto packet = std::make_shared<ipc::IpcPacket>(ipc::ZwyzPcbccSdk, kInstallerStateMsgId, nlohmann::json(text), true);
    ipc::IpcContext::Send(packet, uac);
  }
}

void SendBoxCancelInstallState() { SendInstallerState("cancel_install", GConfig::Instance().sdk_product); }
