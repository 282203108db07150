/*
 * Routes the window's analytics calls to the installer's event reporters.
 */
#include "wrapper/window_events.h"

#include "telemetry/installer_events.h"

namespace window_events {

void Click(const std::string& card_id, const std::string& element_id, velmars_report::ParamMap params, int legacy) {
  // A negative legacy value (the default -1) sends the plain click; 0 or 1 goes through as a bool.
  if (legacy >= 0) ReportClickWithLegacy(card_id, element_id, legacy != 0, params);
  else ReportClick(card_id, element_id, params);
}

void CardExposure(bool shown, const std::string& card_id, bool legacy) {
  if (!shown) {
    ReportCardExposureEnd(card_id, legacy);
  } else if (card_id == "install_start_card") {
    // Only the start and complete cards pass the legacy flag on.
    ReportInstallStartCardExposure(true, legacy);
  } else if (card_id == "custom_install_card") {
    ReportCustomInstallCardExposure(true);
  } else if (card_id == "installing_card") {
    ReportInstallingCardExposure(true);
  } else if (card_id == "install_complete_card") {
    ReportInstallCompleteCardExposure(true, legacy);
  }
}

void InstallToDisk(const std::string& drive_letter, bool is_ssd, bool space_sufficient, bool recommended,
                   const std::string& package_name, uint64_t drive_storage) {
  // The storage amount is sent as decimal text, so 512 becomes "512".
  ReportInstallToDisk(drive_letter, is_ssd, space_sufficient, recommended, package_name,
                      std::to_string(drive_storage));
}

}  // namespace window_events
