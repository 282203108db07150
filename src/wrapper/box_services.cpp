/*
 * Default BoxServices: card exposure and click events become telemetry reports carrying page, card
 * and element keys plus the common event parameters, while the feedback actions only log. A mutex
 * guards the process-wide shared_ptr. GetBoxServices creates the default on first use.
 * SetBoxServices replaces the pointer; after a null replacement, the next Get builds a fresh
 * default.
 */
#include "wrapper/box_services.h"

#include <mutex>

#include "foundation/logger.h"
#include "global_config/g_config.h"
#include "platform/settings.h"
#include "telemetry/installer_events.h"
#include "tool/installer_state.h"

namespace {

std::mutex g_mutex;
std::shared_ptr<BoxServices> g_services;

// install_ui 1 gives "popup_sdk_install"; every other value gives "popup_install".
std::string PageId() { return GConfig::Instance().install_ui == 1 ? "popup_sdk_install" : "popup_install"; }

// Runs after the caller has filled its own keys, so these three overwrite any page_id, card_id or
// element_id passed in.
void AddCardKeys(velmars_report::ParamMap& params, const std::string& card_id, const std::string& element_id) {
  params["page_id"] = PageId();
  params["card_id"] = card_id;
  params["element_id"] = element_id;
}

}  // namespace

FeedbackGroup BuiltInFeedbackGroup() {
  platform::Settings settings = platform::GetSettings();
  return {settings.feedback_group_number, settings.feedback_group_link};
}

// One report per element: three for the feedback card, five for any other card. `shown` picks the
// event name.
void BoxServices::ReportTipCardExposure(bool shown, const std::string& card_id, const std::string& source_card_id) {
  static const char* const kFeedbackBoxElements[] = {"close_btn", "joinchirp_btn", "forum_btn"};
  static const char* const kMessageBoxElements[] = {"close_btn", "confirm_btn", "cancel_btn", "feedback_label",
                                                    "feedback_icon"};
  bool feedback_box = card_id == "install_feedback_tip_card";
  const char* const* begin = feedback_box ? std::begin(kFeedbackBoxElements) : std::begin(kMessageBoxElements);
  const char* const* end = feedback_box ? std::end(kFeedbackBoxElements) : std::end(kMessageBoxElements);
  for (auto it = begin; it != end; ++it) {
    velmars_report::ParamMap params;
    params["source_card_id"] = source_card_id;
    params["error_code"] = std::to_string(GConfig::Instance().error_code);
    AddCardKeys(params, card_id, *it);
    FillCommonEventParams(params);
    velmars_report::Reporter::GetInstance().Report(shown ? "tl_imp" : "tl_imp_end", params);
  }
}

// `params` arrives by value with the caller's extra keys, such as "setup"; keys written here
// replace any of the same name.
void BoxServices::ReportTipCardClick(const std::string& card_id, const std::string& source_card_id,
                                     const std::string& element_id, velmars_report::ParamMap params) {
  params["source_card_id"] = source_card_id;
  params["error_code"] = std::to_string(GConfig::Instance().error_code);
  if (card_id == "quit_install_card" && element_id == "confirm_btn") {
    // For example, an install_duration of 35000000 is reported as "3500".
    params["duration_time"] = std::to_string(GConfig::Instance().install_duration / 10000);
  }
  AddCardKeys(params, card_id, element_id);
  FillCommonEventParams(params);
  velmars_report::Reporter::GetInstance().Report("tl_clck", params);
}

// Only logs; neither the link nor the flag is acted on here.
void BoxServices::OpenFeedbackLink(const std::string& link, bool with_diagnosis) {
  LOG("[feedback] open link {} diagnosis {}", link, with_diagnosis);
}

void BoxServices::OpenFeedbackPage(bool with_diagnosis) { LOG("[feedback] open page diagnosis {}", with_diagnosis); }

void BoxServices::SendCancelInstallState() {
  SendInstallerState("cancel_install", GConfig::Instance().sdk_product);
}

std::shared_ptr<BoxServices> GetBoxServices() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Created under the lock, so concurrent first calls share one instance.
  if (!g_services) g_services = std::make_shared<BoxServices>();
  return g_services;
}

void SetBoxServices(std::shared_ptr<BoxServices> services) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_services = std::move(services);
}

std::string BoxCaption() {
  const auto& name = GConfig::Instance().install_config.display_name;
  // display_name is used only when it is present and not empty.
  return name && !name->empty() ? *name : "科文掌玩云舟";
}
