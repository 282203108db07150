// The install window's analytics card events over the installer's events
// (telemetry/installer_events.h): clicks ("tl_clck"), the exposure of a
// card and its end ("tl_imp" / "tl_imp_end", one event per element of the
// card), the chosen disk ("install_to_disk_event").
#pragma once

#include <cstdint>
#include <string>

#include "telemetry/reporter.h"

namespace window_events {

// page_id, card_id, element_id (and legacy when `legacy` is 0 or 1), the
// caller's keys and the common parameters; event "tl_clck".
void Click(const std::string& card_id, const std::string& element_id, velmars_report::ParamMap params = {},
           int legacy = -1);

// The elements of "install_start_card", "custom_install_card",
// "installing_card" or "install_complete_card" shown; the end of a card's
// exposure as ReportCardExposureEnd sends it (by page). Any other card
// sends nothing.
void CardExposure(bool shown, const std::string& card_id, bool legacy);

// The drive of the folder the install starts in.
void InstallToDisk(const std::string& drive_letter, bool is_ssd, bool space_sufficient, bool recommended,
                   const std::string& package_name, uint64_t drive_storage);

}  // namespace window_events
