#include "wrapper/window_events.h"

#include <vector>

#include "global_config/g_config.h"
#include "telemetry/installer_events.h"

namespace window_events {
namespace {

std::string PageId() { return GConfig::Instance().install_ui == 1 ? "popup_sdk_install" : "popup_install"; }

std::string Flag(bool b) { return b ? "enable" : "disable"; }

void Exposure(bool shown, const std::string& card_id, const std::string& element_id, int legacy,
              velmars_report::ParamMap params = {}) {
  params["page_id"] = PageId();
  params["card_id"] = card_id;
  params["element_id"] = element_id;
  if (legacy >= 0) params["legacy"] = legacy ? "1" : "0";
  if (!shown && card_id == "installing_card") {
    params["error_code"] = std::to_string(GConfig::Instance().error_code);
    params["duration_time"] = std::to_string(GConfig::Instance().install_duration / 10000);
  }
  FillCommonEventParams(params);
  velmars_report::Reporter::GetInstance().Report(shown ? "tl_imp" : "tl_imp_end", params);
}

void WindowButtons(bool shown, const std::string& card_id, int legacy) {
  Exposure(shown, card_id, "close_btn", legacy);
  Exposure(shown, card_id, "mini_btn", legacy);
}

}  // namespace

void Click(const std::string& card_id, const std::string& element_id, velmars_report::ParamMap params, int legacy) {
  params["page_id"] = PageId();
  params["card_id"] = card_id;
  params["element_id"] = element_id;
  if (legacy >= 0) params["legacy"] = legacy ? "1" : "0";
  FillCommonEventParams(params);
  velmars_report::Reporter::GetInstance().Report("tl_clck", params);
}

void CardExposure(bool shown, const std::string& card_id, bool legacy) {
  const GConfig& config = GConfig::Instance();
  const InstallConfig& c = config.install_config;
  const int l = legacy ? 1 : 0;
  if (card_id == "install_start_card") {
    WindowButtons(shown, card_id, l);
    Exposure(shown, card_id, "install_btn", l);
    Exposure(shown, card_id, "authorize_option", l, {{"setup", Flag(config.authorize_checked)}});
    Exposure(shown, card_id, "terms_label", l);
    Exposure(shown, card_id, "expand_btn", l);
  } else if (card_id == "custom_install_card") {
    if (!shown && config.install_ui == 1) return;
    Exposure(shown, card_id, "browse_btn", -1);
    Exposure(shown, card_id, "start_menu_option", -1, {{"setup", Flag(c.create_start_menu_link.value_or(1) != 0)}});
    Exposure(shown, card_id, "desktop_link_option", -1, {{"setup", Flag(c.create_desktop_link.value_or(1) != 0)}});
    Exposure(shown, card_id, "auto_start_option", -1, {{"setup", Flag(c.auto_start_market.value_or(1) != 0)}});
  } else if (card_id == "installing_card") {
    WindowButtons(shown, card_id, 0);
    Exposure(shown, card_id, "feedback_icon", -1);
    Exposure(shown, card_id, "feedback_label", -1);
  } else if (card_id == "install_complete_card") {
    WindowButtons(shown, card_id, l);
    Exposure(shown, card_id, "complete_btn", l);
  }
}

void InstallToDisk(const std::string& drive_letter, bool is_ssd, bool space_sufficient, bool recommended,
                   const std::string& package_name, uint64_t drive_storage) {
  velmars_report::ParamMap params;
  params["drive_letter"] = drive_letter;
  params["is_ssd"] = is_ssd ? "1" : "0";
  params["is_current_disk_content_sufficient"] = space_sufficient ? "1" : "0";
  params["is_recommended_drive_letter"] = recommended ? "1" : "0";
  params["pkgname"] = package_name;
  params["drive_current_storage"] = std::to_string(drive_storage);
  FillCommonEventParams(params);
  velmars_report::Reporter::GetInstance().Report("install_to_disk_event", params);
}

}  // namespace window_events
