// The installer's analytics events, sent through velmars_report::Reporter.
// The run state they carry comes from the installer's configuration through
// a provider it registers at start-up (telemetry sits below it). Every
// function that takes a ParamMap& adds its keys to the caller's map
// (replacing keys of the same name) and sends that map.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "telemetry/reporter.h"

// What the events read of the installer's run state, copied at each event.
struct InstallerReportState {
  int32_t error_code = 0;
  int32_t detail_code_0 = 0, detail_code_1 = 0, detail_code_2 = 0, detail_code_3 = 0;
  std::string error_message, error_message_1, error_message_2;
  std::string current_component;
  int64_t install_duration = 0;  // 100-ns units
  int32_t install_ui = 0;

  // Sources of the common parameters.
  std::string app_id;
  uint32_t app_type = 0;
  uint64_t channel_id = 0;
  uint64_t build_id = 0;
  std::string installer_version;
  std::string from_source;
  bool product_installed = false;
  std::string exp_id;
  std::string sdk_product;
  uint32_t engine_type = 0;
  int32_t disk_strategy = -1;
  int32_t ctrl_flags = 0;
  int32_t from = 0;
  bool use_outer_resource = false;

  // The options the start and custom cards describe.
  bool authorize_checked = false;
  uint32_t create_start_menu_link = 0;
  uint32_t create_desktop_link = 0;
  uint32_t auto_start_market = 0;
};

// Registers the source of the run state; without one the events carry the
// defaults above.
void SetInstallerReportStateProvider(std::function<InstallerReportState()> provider);

// The common parameters of installer events, in their order: appid,
// apptype, channel_id, build_id, installer_version, from_source,
// new_install, exp_id, sdk_product, engine_type, brand_code ("0"),
// disk_strategy, is_relate_engine (flag 2), is_request_envtest (flag 1),
// is_show_progress (flag 4), from, is_update.
void FillCommonEventParams(velmars_report::ParamMap& params);
// The same from a given state (the start-up fills them from its own).
void FillCommonEventParams(velmars_report::ParamMap& params, const InstallerReportState& state);

// "popup_sdk_install" when install_ui is 1, else "popup_install".
std::string PageId(const InstallerReportState& state);
// install_duration in milliseconds (100-ns units / 10,000).
int64_t DurationTimeMs(const InstallerReportState& state);

// Building blocks. "tl_imp" when shown, "tl_imp_end" when not; leaving
// "installing_card" adds error_code and duration_time.
void ReportExposure(bool shown, std::string_view card_id, std::string_view element_id, velmars_report::ParamMap& params);
// Sets legacy ("1"/"0"), then ReportExposure.
void ReportExposureWithLegacy(bool shown, std::string_view card_id, std::string_view element_id, bool legacy,
                              velmars_report::ParamMap& params);
// "tl_clck" with page_id, card_id, element_id and the common parameters.
void ReportClick(std::string_view card_id, std::string_view element_id, velmars_report::ParamMap& params);
void ReportClickWithLegacy(std::string_view card_id, std::string_view element_id, bool legacy,
                           velmars_report::ParamMap& params);

// Card exposures: one event per element, each with a fresh map.
void ReportWindowButtonsExposure(bool shown, std::string_view card_id, bool legacy);
void ReportInstallStartCardExposure(bool shown, bool legacy);
void ReportCustomInstallCardExposure(bool shown);
void ReportInstallingCardExposure(bool shown);
void ReportInstallCompleteCardExposure(bool shown, bool legacy);
void ReportSdkInstallStartCardExposureEnd(bool legacy);
void ReportSdkInstallingCardExposureEnd();
// Ends the exposure of the card being left, by page; other cards send
// nothing.
void ReportCardExposureEnd(std::string_view card_id, bool legacy);
// Exposure of a tip or message box with source_card_id and error_code.
void ReportTipCardExposure(bool shown, std::string_view card_id, std::string_view source_card_id);
// Click in a tip or message box; the quit confirmation adds duration_time.
void ReportTipCardClick(std::string_view card_id, std::string_view source_card_id, std::string_view element_id,
                        velmars_report::ParamMap& params);

// "installer_stage": state, begin (1/0), type, duration, error_code.
void ReportInstallerStage(int stage, bool begin, int type, int64_t duration_ms);
// "tl_error": the caller's keys, then page_id, card_id "installing_card"
// and the error record over them, then the common parameters.
void ReportInstallError(velmars_report::ParamMap& params);
void ReportInstallError(const velmars_report::ParamMap& extra = {});
void ReportDownloadComplete(int64_t duration_ms);
void ReportInstallComplete(int64_t duration_ms);
// Result -1 (failed) or -2 (canceled); the download event for the install
// states 2, 3 and 4, the install event otherwise.
void ReportStageFailed(int install_state);
void ReportStageCanceled(int install_state);
void ReportEngineInstallFailed(const std::string& message);
void ReportLaunchStore(bool success, const std::string& protocol);
// "install_to_disk_event"; the flags as "1"/"0".
void ReportInstallToDisk(const std::string& drive_letter, bool is_ssd, bool space_sufficient, bool recommended,
                         const std::string& package_name, const std::string& drive_storage);
