// The installer's analytics events, sent through velmars_report::Reporter.
// The error record they carry comes from the installer's configuration
// through a provider it registers at start-up (telemetry sits below it).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "telemetry/reporter.h"

// What the events read of the installer's run state.
struct InstallerReportState {
  int32_t error_code = 0;
  int32_t detail_code_0 = 0, detail_code_1 = 0, detail_code_2 = 0, detail_code_3 = 0;
  std::string error_message, error_message_1, error_message_2;
  std::string current_component;
  int64_t install_duration = 0;  // 100-ns ticks
  int32_t install_ui = 0;
  velmars_report::ParamMap common;  // the common parameters of installer events
};

// Registers the source of the run state; without one the events carry the
// defaults above.
void SetInstallerReportStateProvider(std::function<InstallerReportState()> provider);

// The installer's analytics app key.
inline constexpr const char* kInstallerAnalyticsAppKey = "7QAZ51RTK2MX8PDC";

namespace param {
// Sets app_key, debug (HKLM product key "DEV_enable_tally_debug" == 1) and
// db_path (the user data "db" folder); the caller sets the other fields.
void InitTallyConfig(TallyConfig& config);
}  // namespace param

// Sets up reporting once per process: the analytics SDK's configuration,
// then velmars_report::Reporter::Init.
void InitReport();

// Adds the common parameters of installer events.
void FillCommonEventParams(velmars_report::ParamMap& params);

// "installer_stage": state, begin (1/0), type, duration, error_code.
void ReportInstallerStage(int stage, bool begin, int type, int64_t duration_ms);
// "tl_error" with the page and card ids, the error record, `extra` and the
// common parameters.
void ReportInstallError(const std::map<std::string, std::string>& extra);
void ReportDownloadComplete(int64_t duration_ms);
void ReportInstallComplete(int64_t duration_ms);
void ReportStageFailed(int install_state);
void ReportStageCanceled(int install_state);
void ReportEngineInstallFailed(const std::string& message);
void ReportLaunchStore(bool result, const std::string& url);

// "env_status" with `source` (the machine-state keys are added by the
// hardware detection).
void ReportEnvironmentStatus(const std::string& source);
