#include "boot/initialize.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>

#include "boot/front_end.h"
#include "boot/ipc_receiver.h"
#include "boot/product_services.h"
#include "foundation/logger.h"
#include "foundation/process.h"
#include "foundation/registry.h"
#include "global_config/g_config.h"
#include "impl/install_interface.h"
#include "platform/settings.h"
#include "platform/winpath.h"
#include "platform/x11_window_activation.h"
#include "telemetry/installer_events.h"
#include "tool/firewall_rule.h"

namespace {

std::atomic<int64_t> g_run_start_stamp{0};

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Rule name -> program path; the installer keeps one rule for itself.
std::map<std::string, std::string> FirewallRuleTable() {
  return {{kInstallerFirewallRuleName, product::ExePath()}};
}

InstallerReportState ReportStateOfConfig() {
  const GConfig& c = GConfig::Instance();
  InstallerReportState s;
  s.error_code = c.error_code;
  s.detail_code_0 = c.detail_code_0;
  s.detail_code_1 = c.detail_code_1;
  s.detail_code_2 = c.detail_code_2;
  s.detail_code_3 = c.detail_code_3;
  s.error_message = c.error_message;
  s.error_message_1 = c.error_message_1;
  s.error_message_2 = c.error_message_2;
  s.current_component = c.current_component;
  s.install_duration = c.install_duration;
  s.install_ui = c.install_ui;
  return s;
}

}  // namespace

std::string InstallerInstanceMutexName(uint64_t channel_id, int32_t install_action) {
  if (install_action == 1) return fmt::format("{}-{}", "PlayHarborInstaller.exe", channel_id);
  return "PlayHarborInstaller.exe";
}

bool InstallerInstanceMutexGlobal(int32_t install_action, bool elevated) {
  return install_action == 1 ? elevated : true;
}

bool InstallerInstanceMutex(uint64_t channel_id, int32_t install_action, bool elevated) {
  return CreateNamedMutex(InstallerInstanceMutexName(channel_id, install_action),
                          InstallerInstanceMutexGlobal(install_action, elevated));
}

bool ReleaseInstallerInstanceMutex(uint64_t channel_id, int32_t install_action, bool elevated) {
  return ReleaseNamedMutex(InstallerInstanceMutexName(channel_id, install_action),
                           InstallerInstanceMutexGlobal(install_action, elevated));
}

std::string IsInstallingMutexName() { return fmt::format("{}_{}", "VelmarsInstaller.exe", "is_installing"); }

void SaveSvid(const std::string& id) {
  const std::string key = product::EnvRegistryKey();
  WriteRegistryString(HKEY_LOCAL_MACHINE, key, "svid", id);
  WriteRegistryString(HKEY_CURRENT_USER, key, "svid", id);
}

void RemoveInstallResources() {
  std::error_code ec;
  std::filesystem::remove_all(platform::winpath::ToHostOrInvalid(product::InstallResourcesDirectory()), ec);
}

bool Initialize(const std::string& command_line) {
  base::Logger::Instance().Start("velmars_install", std::ios_base::app);
  LOG("[cmd]: {}", command_line);
  LOG("[Architecture]: {}", product::ArchitectureName());
  product::InitEnvironment();
  GConfig& config = GConfig::Instance();
  config.Init();

  for (const auto& [name, path] : FirewallRuleTable()) AddFirewallRule(name, path);

  SetInstallerReportStateProvider(ReportStateOfConfig);
  InitReport();
  g_run_start_stamp = SteadyNowNs();
  ReportInstallerStage(0, true, 0, 0);

  StartIpcReceiver(config.install_action == 1 ? kClientTypeInstallerDownloader : kClientTypeInstaller);

  if (!GConfig::IsProductInstalled()) {
    uint64_t channel_id = config.install_config.channel_id.value_or(0);
    if (InstallerInstanceMutex(channel_id, config.install_action, product::IsElevated())) {
      config.error_code = static_cast<int32_t>(InstErrorCode::InitFailed);
      bool silent = config.install_config.install_mode.value_or(0) == 2;
      if (!silent) {
        platform::Settings settings = platform::GetSettings();
        TinyMessageBoxParams box;
        if (config.sdk_product == "Toolbay") {
          box.title = "提示";
          box.content = "检测到百川仓引擎已在运行中，请稍候";
        } else {
          box.title = "下载提示";
          box.content = "检测到有另一安装进程运行中。";
        }
        box.confirm_text = "确认";
        box.card_id = "existing_install_card";
        box.source_card_id = "none_card";
        box.feedback_number = settings.feedback_group_number;
        box.feedback_link = settings.feedback_group_link;
        ShowTinyMessageBox(box);
        platform::x11::BringWindowToFront(config.sdk_product == "Toolbay" ? "velmars_install_sdk" : "velmars_install");
      }
      ReportInstallError({});
      return false;
    }
  }
  RemoveInstallResources();
  return true;
}

void Uninitialize() {
  static std::once_flag once;
  std::call_once(once, [] {
    int64_t start = g_run_start_stamp.load();
    int64_t duration_ms = start ? (SteadyNowNs() - start) / 1000000 : 0;
    ReportInstallerStage(0, false, 0, duration_ms);
    StopIpcReceiver();
    for (const auto& [name, path] : FirewallRuleTable()) RemoveFirewallRule(name);
    velmars_report::Reporter::GetInstance().Stop();
    base::Logger::Instance().Stop();
  });
}
