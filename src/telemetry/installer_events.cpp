#include "telemetry/installer_events.h"

#include <mutex>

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

// The event's own keys, then the common parameters over them.
void SendWithCommon(const std::string& name, ParamMap params, const InstallerReportState& state) {
  FillCommonEventParams(params, state);
  Send(name, params);
}

const char* Flag(bool on) { return on ? "1" : "0"; }
const char* Setup(bool enabled) { return enabled ? "enable" : "disable"; }

void ReportStageResult(int install_state, int result) {
  InstallerReportState state = CurrentState();
  ParamMap params;
  params["error_code"] = std::to_string(state.error_code);
  params["result"] = std::to_string(result);
  bool download = install_state == 2 || install_state == 3 || install_state == 4;
  SendWithCommon(download ? "installer_download_complete" : "installer_install_complete", params, state);
}

void ReportCompleted(const char* name, int64_t duration_ms) {
  InstallerReportState state = CurrentState();
  ParamMap params;
  params["error_code"] = std::to_string(state.error_code);
  params["result"] = "0";
  params["duration"] = std::to_string(duration_ms);
  SendWithCommon(name, params, state);
}

// One exposure per element, each with a fresh map; `legacy` null: no key.
void ExposeElements(bool shown, std::string_view card, std::initializer_list<std::string_view> elements,
                    const bool* legacy) {
  for (std::string_view element : elements) {
    ParamMap params;
    if (legacy) {
      ReportExposureWithLegacy(shown, card, element, *legacy, params);
    } else {
      ReportExposure(shown, card, element, params);
    }
  }
}

void ExposeWithSetup(bool shown, std::string_view card, std::string_view element, bool enabled, const bool* legacy) {
  ParamMap params;
  params["setup"] = Setup(enabled);
  if (legacy) {
    ReportExposureWithLegacy(shown, card, element, *legacy, params);
  } else {
    ReportExposure(shown, card, element, params);
  }
}

}  // namespace

void SetInstallerReportStateProvider(std::function<InstallerReportState()> provider) {
  std::lock_guard<std::mutex> lock(ProviderMutex());
  Provider() = std::move(provider);
}

std::string PageId(const InstallerReportState& state) {
  return state.install_ui == 1 ? "popup_sdk_install" : "popup_install";
}

int64_t DurationTimeMs(const InstallerReportState& state) { return state.install_duration / 10000; }

void FillCommonEventParams(ParamMap& params, const InstallerReportState& s) {
  params["appid"] = s.app_id;
  params["apptype"] = std::to_string(s.app_type);
  params["channel_id"] = std::to_string(s.channel_id);
  params["build_id"] = std::to_string(s.build_id);
  params["installer_version"] = s.installer_version;
  params["from_source"] = s.from_source;
  params["new_install"] = Flag(!s.product_installed);
  params["exp_id"] = s.exp_id;
  params["sdk_product"] = s.sdk_product;
  params["engine_type"] = std::to_string(s.engine_type);
  params["brand_code"] = "0";
  params["disk_strategy"] = std::to_string(s.disk_strategy);
  params["is_relate_engine"] = Flag(s.ctrl_flags & 2);
  params["is_request_envtest"] = Flag(s.ctrl_flags & 1);
  params["is_show_progress"] = Flag(s.ctrl_flags & 4);
  params["from"] = std::to_string(s.from);
  params["is_update"] = Flag(s.use_outer_resource);
}

void FillCommonEventParams(ParamMap& params) { FillCommonEventParams(params, CurrentState()); }

void ReportExposure(bool shown, std::string_view card_id, std::string_view element_id, ParamMap& params) {
  InstallerReportState state = CurrentState();
  params["page_id"] = PageId(state);
  params["card_id"] = std::string(card_id);
  params["element_id"] = std::string(element_id);
  if (!shown && card_id == "installing_card") {
    params["error_code"] = std::to_string(state.error_code);
    params["duration_time"] = std::to_string(DurationTimeMs(state));
  }
  FillCommonEventParams(params, state);
  Send(shown ? "tl_imp" : "tl_imp_end", params);
}

void ReportExposureWithLegacy(bool shown, std::string_view card_id, std::string_view element_id, bool legacy,
                              ParamMap& params) {
  params["legacy"] = Flag(legacy);
  ReportExposure(shown, card_id, element_id, params);
}

void ReportClick(std::string_view card_id, std::string_view element_id, ParamMap& params) {
  InstallerReportState state = CurrentState();
  params["page_id"] = PageId(state);
  params["card_id"] = std::string(card_id);
  params["element_id"] = std::string(element_id);
  FillCommonEventParams(params, state);
  Send("tl_clck", params);
}

void ReportClickWithLegacy(std::string_view card_id, std::string_view element_id, bool legacy, ParamMap& params) {
  params["legacy"] = Flag(legacy);
  ReportClick(card_id, element_id, params);
}

void ReportWindowButtonsExposure(bool shown, std::string_view card_id, bool legacy) {
  ExposeElements(shown, card_id, {"close_btn", "mini_btn"}, &legacy);
}

void ReportInstallStartCardExposure(bool shown, bool legacy) {
  constexpr std::string_view card = "install_start_card";
  ReportWindowButtonsExposure(shown, card, legacy);
  ExposeElements(shown, card, {"install_btn"}, &legacy);
  ExposeWithSetup(shown, card, "authorize_option", CurrentState().authorize_checked, &legacy);
  ExposeElements(shown, card, {"terms_label", "expand_btn"}, &legacy);
}

void ReportCustomInstallCardExposure(bool shown) {
  constexpr std::string_view card = "custom_install_card";
  InstallerReportState state = CurrentState();
  ExposeElements(shown, card, {"browse_btn"}, nullptr);
  ExposeWithSetup(shown, card, "start_menu_option", state.create_start_menu_link != 0, nullptr);
  ExposeWithSetup(shown, card, "desktop_link_option", state.create_desktop_link != 0, nullptr);
  ExposeWithSetup(shown, card, "auto_start_option", state.auto_start_market != 0, nullptr);
}

void ReportInstallingCardExposure(bool shown) {
  constexpr std::string_view card = "installing_card";
  ReportWindowButtonsExposure(shown, card, false);
  ExposeElements(shown, card, {"feedback_icon", "feedback_label"}, nullptr);
}

void ReportInstallCompleteCardExposure(bool shown, bool legacy) {
  constexpr std::string_view card = "install_complete_card";
  ReportWindowButtonsExposure(shown, card, legacy);
  ExposeElements(shown, card, {"complete_btn"}, &legacy);
}

void ReportSdkInstallStartCardExposureEnd(bool legacy) {
  constexpr std::string_view card = "install_start_card";
  ExposeElements(false, card, {"install_btn", "cancel_btn"}, &legacy);
  ExposeWithSetup(false, card, "authorize_option", CurrentState().authorize_checked, &legacy);
  ExposeElements(false, card, {"terms_label", "close_btn"}, &legacy);
}

void ReportSdkInstallingCardExposureEnd() {
  ExposeElements(false, "installing_card", {"none_element", "close_btn"}, nullptr);
}

void ReportCardExposureEnd(std::string_view card_id, bool legacy) {
  if (PageId(CurrentState()) == "popup_install") {
    if (card_id == "install_start_card") {
      ReportInstallStartCardExposure(false, legacy);
    } else if (card_id == "custom_install_card") {
      ReportCustomInstallCardExposure(false);
    } else if (card_id == "installing_card") {
      ReportInstallingCardExposure(false);
    } else if (card_id == "install_complete_card") {
      ReportInstallCompleteCardExposure(false, legacy);
    }
    return;
  }
  if (card_id == "install_start_card") {
    ReportSdkInstallStartCardExposureEnd(legacy);
  } else if (card_id == "installing_card") {
    ReportSdkInstallingCardExposureEnd();
  }
}

void ReportTipCardExposure(bool shown, std::string_view card_id, std::string_view source_card_id) {
  static constexpr std::string_view kFeedbackTip[] = {"close_btn", "joinchirp_btn", "forum_btn"};
  static constexpr std::string_view kOther[] = {"close_btn", "confirm_btn", "cancel_btn", "feedback_label",
                                                "feedback_icon"};
  auto report = [&](std::string_view element) {
    ParamMap params;
    params["source_card_id"] = std::string(source_card_id);
    params["error_code"] = std::to_string(CurrentState().error_code);
    ReportExposure(shown, card_id, element, params);
  };
  if (card_id == "install_feedback_tip_card") {
    for (std::string_view e : kFeedbackTip) report(e);
  } else {
    for (std::string_view e : kOther) report(e);
  }
}

void ReportTipCardClick(std::string_view card_id, std::string_view source_card_id, std::string_view element_id,
                        ParamMap& params) {
  InstallerReportState state = CurrentState();
  params["source_card_id"] = std::string(source_card_id);
  params["error_code"] = std::to_string(state.error_code);
  if (card_id == "quit_install_card" && element_id == "confirm_btn") {
    params["duration_time"] = std::to_string(DurationTimeMs(state));
  }
  ReportClick(card_id, element_id, params);
}

void ReportInstallerStage(int stage, bool begin, int type, int64_t duration_ms) {
  ParamMap params;
  params["state"] = std::to_string(stage);
  params["begin"] = Flag(begin);
  params["type"] = std::to_string(type);
  params["duration"] = std::to_string(duration_ms);
  InstallerReportState state = CurrentState();
  params["error_code"] = std::to_string(state.error_code);
  SendWithCommon("installer_stage", params, state);
}

void ReportInstallError(ParamMap& params) {
  InstallerReportState state = CurrentState();
  params["page_id"] = PageId(state);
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
  params["duration_time"] = std::to_string(DurationTimeMs(state));
  FillCommonEventParams(params, state);
  Send("tl_error", params);
}

void ReportInstallError(const ParamMap& extra) {
  ParamMap params = extra;
  ReportInstallError(params);
}

void ReportDownloadComplete(int64_t duration_ms) { ReportCompleted("installer_download_complete", duration_ms); }
void ReportInstallComplete(int64_t duration_ms) { ReportCompleted("installer_install_complete", duration_ms); }
void ReportStageFailed(int install_state) { ReportStageResult(install_state, -1); }
void ReportStageCanceled(int install_state) { ReportStageResult(install_state, -2); }

void ReportEngineInstallFailed(const std::string& message) {
  SendWithCommon("engine_install_failed", {{"msg", message}}, CurrentState());
}

void ReportLaunchStore(bool success, const std::string& protocol) {
  SendWithCommon("installer_launch_store", {{"result", Flag(success)}, {"protocol", protocol}}, CurrentState());
}

void ReportInstallToDisk(const std::string& drive_letter, bool is_ssd, bool space_sufficient, bool recommended,
                         const std::string& package_name, const std::string& drive_storage) {
  ParamMap params;
  params["drive_letter"] = drive_letter;
  params["is_ssd"] = Flag(is_ssd);
  params["is_current_disk_content_sufficient"] = Flag(space_sufficient);
  params["is_recommended_drive_letter"] = Flag(recommended);
  params["pkgname"] = package_name;
  params["drive_current_storage"] = drive_storage;
  SendWithCommon("install_to_disk_event", params, CurrentState());
}
