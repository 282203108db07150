/*
 * Reports install status to the store. SyncStoreTaskStateFromConfig fills in the run's identity
 * from GConfig, and SyncStoreTaskState builds a StoreTaskRecord. SaveAndSendStoreTask stores the
 * folded form from ToPersistedStoreTask in install_states.db when there is one, then sends the
 * unfolded record to the store SDK over both channels.
 */
#include "impl/store_status.h"

#include <array>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "global_config/g_config.h"
#include "ipc/client_type.h"
#include "ipc/ipc_context.h"
#include "ipc/ipc_packet.h"
#include "tool/local_tables.h"

namespace {

// Statuses under which the product counts as installed and usable.
constexpr std::array<std::string_view, 4> kFoldToInstalled = {"NeedUpdate", "BeginLaunch", "CompleteLaunch",
                                                              "LaunchError"};
// The install and uninstall statuses, plus the lower-case download states, which all persist as
// "paused".
constexpr std::array<std::string_view, 9> kFoldToPaused = {"BeginInstall", "InstallError", "Installing",
                                                           "BeginUninstall", "UnInstalling", "UnInstallError",
                                                           "active",       "error",        "complete"};

// Linear scan with exact, case-sensitive matching. Example: "installed" in lower case is in
// neither list, so ToPersistedStoreTask returns nullopt for it.
template <size_t N>
bool OneOf(const std::array<std::string_view, N>& names, const std::string& status) {
  for (std::string_view name : names) {
    if (name == status) return true;
  }
  return false;
}

}  // namespace

std::string FormatStorePercent(float percent) {
  // Both 0.0f and -0.0f compare equal here and give empty text; 42.5f gives "42.500000".
  if (percent == 0.0f) return std::string();
  return fmt::format("{:f}", static_cast<double>(percent));
}

std::optional<StoreTaskRecord> ToPersistedStoreTask(const StoreTaskRecord& record) {
  StoreTaskRecord stored = record;
  // The two stored forms pass through unchanged.
  if (record.status == "Installed" || record.status == "paused") return stored;
  if (OneOf(kFoldToInstalled, record.status)) {
    stored.status = "Installed";
    return stored;
  }
  if (OneOf(kFoldToPaused, record.status)) {
    stored.status = "paused";
    return stored;
  }
  return std::nullopt;
}

void SaveAndSendStoreTask(const StoreTaskRecord& record) {
  // Only the saving depends on folding; the record is sent for every status.
  if (std::optional<StoreTaskRecord> stored = ToPersistedStoreTask(record)) {
    InstallStateTable table;
    table.Save(*stored);
  }
  // The unfolded record is sent. Example: "Installing" is stored as "paused" but sent as
  // "Installing".
  nlohmann::json data = record;
  auto packet = std::make_shared<ipc::IpcPacket>(ipc::ClientType::ZwyzPcbccSdk, kMsgStoreTaskState, data, false);
  // true selects the elevated channel.
  ipc::IpcContext::Send(packet, true);
  // A packet is sent as a whole; the second send gets its own copy so the
  // first one's routing fields cannot leak into it.
  ipc::IpcContext::Send(std::make_shared<ipc::IpcPacket>(*packet), false);
}

void SyncStoreTaskState(const std::string& status, bool download_only, const std::string& sdk_product,
                        const std::string& app_id, const std::string& rid, float percent, const std::string& completed,
                        const std::string& total) {
  StoreTaskRecord record;
  // Example: with download_only and sdk_product "x", the pkgname is "com.pcbccsdk.install.x".
  record.pkgname = download_only ? kDownloadOnlyPkgnamePrefix + sdk_product : app_id;
  record.source = sdk_product;
  record.status = status;
  record.completedLength = completed;
  record.totalLength = total;
  record.percent = FormatStorePercent(percent);
  record.installing_market = true;
  record.notify_source = 2;
  record.recommend_id = rid;
  SaveAndSendStoreTask(record);
}

void SyncStoreTaskStateFromConfig(const std::string& status, float percent, const std::string& completed,
                                  const std::string& total) {
  GConfig& config = GConfig::Instance();
  // install_action 1 is the download-only run, and an unset app_id is sent as empty text.
  SyncStoreTaskState(status, config.install_action == 1, config.sdk_product,
                     config.install_config.app_id.value_or(""), config.rid, percent, completed, total);
}
