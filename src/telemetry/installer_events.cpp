/*
 * Builds the installer's analytics events and passes each one to Reporter::Report through Send.
 * The events read the run state through CurrentState, which calls the provider that
 * SetInstallerReportStateProvider last registered, or gives a default InstallerReportState when
 * none is registered. InitReport configures the reporter once per process. Each event function
 * builds a ParamMap from its arguments and that state, and some of them merge in the state's
 * common parameters.
 */
#include "telemetry/installer_events.h"

#include <mutex>

#include "foundation/product_env.h"
#include "foundation/registry.h"

namespace {

using velmars_report::ParamMap;

std::mutex& ProviderMutex() {
  static std::mutex m;
  return m;
}
std::function<InstallerReportState()>& Provider() {
  static std::function<InstallerReportState()> p;
  return p;
}

InstallerReportState CurrentState() {
  // The provider is copied under the lock and called after the lock is released, so a slow
  // provider doesn't hold ProviderMutex and a provider that registers another one doesn't
  // deadlock.
  std::function<InstallerReportState()> provider;
  {
    std::lock_guard<std::mutex> lock(ProviderMutex());
    provider = Provider();
  }
  return provider ? provider() : InstallerReportState{};
}

void Send(const std::string& name, const ParamMap& params) {
  velmars_report::Reporter::GetInstance().Report(name, params);
}

void ReportStageResult(int install_state, int result) {
  ParamMap params;
  params["error_code"] = std::to_string(CurrentState().error_code);
  params["result"] = std::to_string(result);
  // States 2, 3 and 4 count as the download stage: ReportStageFailed(3) sends
  // installer_download_complete with result -1, and ReportStageCanceled(5) sends
  // installer_install_complete with result -2.
  bool download = install_state == 2 || install_state == 3 || install_state == 4;
  Send(download ? "installer_download_complete" : "installer_install_complete", params);
}

void ReportCompleted(const char* name, int64_t duration_ms) {
  ParamMap params;
  params["error_code"] = std::to_string(CurrentState().error_code);
  // Success uses the same event names as ReportStageResult, told apart by result 0 and the added
  // duration.
  params["result"] = "0";
  params["duration"] = std::to_string(duration_ms);
  Send(name, params);
}

}  // namespace

void SetInstallerReportStateProvider(std::function<InstallerReportState()> provider) {
  std::lock_guard<std::mutex> lock(ProviderMutex());
  Provider() = std::move(provider);
}

namespace param {

void InitTallyConfig(TallyConfig& config) {
  const MultiInst& env = MultiInst::Instance();
  config.app_key = kInstallerAnalyticsAppKey;
  // Only a stored 1 turns debugging on; an absent value reads as 0.
  config.debug = ReadRegistryQword(HKEY_LOCAL_MACHINE, env.registry_key(), "DEV_enable_tally_debug", 0) == 1;
  config.db_path = env.GetUserDataDirectory(UserDataDirectory::Db, true);
}

}  // namespace param

void InitReport() {
  static std::once_flag once;
  std::call_once(once, [] {
    TallyConfig config;
    config.transport_type = 1;
    config.use_storage = true;
    config.uninit_wait_ms = 1000;
    config.debug = false;
    // This runs after the defaults, so its registry-based debug setting replaces the false set
    // just above.
    param::InitTallyConfig(config);
    velmars_report::Reporter::GetInstance().Init(config, {}, {});
  });
}

void FillCommonEventParams(ParamMap& params) {
  // emplace keeps any key the caller has already set.
  for (const auto& [key, value] : CurrentState().common) params.emplace(key, value);
}

void ReportInstallerStage(int stage, bool begin, int type, int64_t duration_ms) {
  ParamMap params;
  params["state"] = std::to_string(stage);
  params["begin"] = begin ? "1" : "0";
  params["type"] = std::to_string(type);
  params["duration"] = std::to_string(duration_ms);
  params["error_code"] = std::to_string(CurrentState().error_code);
  Send("installer_stage", params);
}

void ReportInstallError(const std::map<std::string, std::string>& extra) {
  InstallerReportState state = CurrentState();
  ParamMap params;
  // An install_ui of 1 selects the SDK install page; any other value selects the plain install
  // page.
  params["page_id"] = state.install_ui == 1 ? "popup_sdk_install" : "popup_install";
  params["card_id"] = "installing_card";
  params["current_component"] = state.current_component;
  params["error_code"] = std::to_string(state.error_code);
  params["detail_code_0"] = std::to_string(state.detail_code_0);
  params["detail_code_1"] = std::to_string(state.detail_code_1);
  params["detail_code_2"] = std::to_string(state.detail_code_2);
  params["detail_code_3"] = std::to_string(state.detail_code_3);
  params["error_message"] = state.error_message;
  params["error_message_1"] = state.error_message_1;
  params["error_message_2"] = state.error_message_2;
  params["duration_time"] = std::to_string(state.install_duration);
  // The order sets precedence: `extra` overwrites record keys of the same name, while the common
  // parameters, added by emplace, only fill keys that are still missing.
  for (const auto& [key, value] : extra) params[key] = value;
  for (const auto& [key, value] : state.common) params.emplace(key, value);
  Send("tl_error", params);
}

void ReportDownloadComplete(int64_t duration_ms) { ReportCompleted("installer_download_complete", duration_ms); }
void ReportInstallComplete(int64_t duration_ms) { ReportCompleted("installer_install_complete", duration_ms); }
void ReportStageFailed(int install_state) { ReportStageResult(install_state, -1); }
void ReportStageCanceled(int install_state) { ReportStageResult(install_state, -2); }

void ReportEngineInstallFailed(const std::string& message) { Send("engine_install_failed", {{"msg", message}}); }

void ReportLaunchStore(bool result, const std::string& url) {
  Send("installer_launch_store", {{"result", result ? "1" : "0"}, {"protocol", url}});
}

void ReportEnvironmentStatus(const std::string& source) {
  ParamMap params;
  params["source"] = source;
  // Only source is sent here, whereas ReportEnvStatus in env_status.cpp sends all seven keys under
  // the same event name.
  Send("env_status", params);  // the machine-state keys come with hardware detection
}
