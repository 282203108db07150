/*
 * Repairs a product that is installed but not fully, without downloading anything. Main reports
 * the start states, builds the normal-mode options from the GConfig install configuration and runs
 * SwitchToNormalMode. That function restores the store UI library first and only then registers
 * the links, the ".apk" association, the context-menu handlers and the uninstall entry, asks the
 * store to show itself and waits on the listener query. A failed restore is the only failure path:
 * it records FileNotLanded unless an error code is already set, and the run ends through BadExit.
 */
#include "impl/reinstall.h"

#include "foundation/logger.h"
#include "global_config/g_config.h"
#include "impl/reinstall_context_menu.h"
#include "impl/reinstall_store_ui.h"
#include "ipc/client_type.h"
#include "ipc/ipc_context.h"
#include "ipc/ipc_packet.h"
#include "ipc/ipc_querier.h"
#include "tool/shell_integration.h"
#include "tool/uninstall_entry.h"

namespace {

// Upper bound of the wait handed to the listener query in QueryNormalModeListener.
constexpr uint64_t kNormalModeQueryTimeoutMs = 2000;

}  // namespace

NormalModeOptions MakeNormalModeOptions(const InstallConfig& config) {
  NormalModeOptions options;
  options.create_desktop_link = config.create_desktop_link.value() == 1;
  options.create_start_menu_link = config.create_start_menu_link.value() == 1;
  // Worked values: pullup_type 1 gives main window and tray, 2 gives tray only, and 3 gives
  // neither.
  const int32_t pullup_type = config.pullup_type.value();
  options.show_main_window = pullup_type == 1;
  options.show_tray = pullup_type != 3;
  return options;
}

void to_json(nlohmann::json& j, const ShowClientMessage& message) {
  // Starting from an empty object makes a message with neither flag set serialise as {} rather
  // than null.
  j = nlohmann::json::object();
  if (message.show_tray) j["show_tray"] = *message.show_tray;
  if (message.show_main_window) j["show_main_window"] = *message.show_main_window;
}

bool SendShowClient(const NormalModeOptions& options) {
  const nlohmann::json message = ShowClientMessage{options.show_tray, options.show_main_window};
  auto packet = std::make_shared<ipc::IpcPacket>(ipc::ClientType::ZwyzAppstore, kMsgShowClient, message, true);
  return ipc::IpcContext::Send(packet, true);
}

std::future<std::optional<nlohmann::json>> QueryNormalModeListener() {
  return ipc::IpcQuerier::Query(static_cast<ipc::ClientType>(kClientTypeNormalModeListener),
                                static_cast<ipc::QueryId>(kQueryNormalMode), nullptr, kNormalModeQueryTimeoutMs);
}

bool SwitchToNormalMode(const std::string& engine_main_version, const NormalModeOptions& options) {
  // The restore comes first so that nothing is registered for a product whose UI library is still
  // missing.
  if (!store_ui::support::RestoreStoreUiDll()) return false;
  if (options.create_desktop_link) CreateDesktopLinkOnce();
  if (options.create_start_menu_link) MakeLauncherLink(CreateStartMenuLink, kStartMenuLinkKind);
  RegisterApkAssociation();
  RegisterContextMenuHandlers();
  RegisterUninstallEntry(engine_main_version, false);
  if (!SendShowClient(options)) LOG("send show client failed");
  // The wait blocks until the future is ready, and the answer is discarded; it never changes the
  // result.
  QueryNormalModeListener().wait();
  return true;
}

Reinstall::Reinstall(std::weak_ptr<IInstallNotify> notify) : InstallImpl(std::move(notify)) {}

int32_t Reinstall::Main() {
  NotifyStart();
  NotifyInstallStart();
  GConfig& config = GConfig::Instance();
  const NormalModeOptions options = MakeNormalModeOptions(config.install_config);
  // value() throws std::bad_optional_access when velmars_main_version is unset, as does
  // MakeNormalModeOptions for its three keys.
  if (!SwitchToNormalMode(config.install_config.velmars_main_version.value(), options)) {
    // Only the library's restore can fail: it did not land, and the run
    // must not end as a success.
    if (config.error_code == 0) config.error_code = static_cast<int32_t>(InstErrorCode::FileNotLanded);
    return BadExit("switch to normal mode fail");
  }
  NotifyInstallEnd();
  NotifyComplete();
  return 0;
}
