#include "wrapper/box_installer_state.h"

#include <nlohmann/json.hpp>

#include "global_config/g_config.h"
#include "ipc/ipc_context.h"
#include "ipc/ipc_packet.h"

namespace {
constexpr int32_t kInstallerStateMsgId = 80005;
}

void SendBoxCancelInstallState() {
  nlohmann::json state = {{"state", "cancel_install"}, {"product_id", GConfig::Instance().sdk_product}};
  std::string text = ipc::DumpCompact(state);
  for (bool uac : {true, false}) {
    auto packet = std::make_shared<ipc::IpcPacket>(ipc::ZwyzPcbccSdk, kInstallerStateMsgId, nlohmann::json(text), true);
    ipc::IpcContext::Send(packet, uac);
  }
}
