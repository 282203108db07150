/*
 * Derives the AC line status and battery presence from power-supply folders. A Mains or USB-type
 * supply decides the status by its online flag. Without one, the status of the first system
 * battery found decides it. With neither, the line is reported as on.
 */
#include "platform/power_supply.h"

#include <fstream>
#include <string>
#include <system_error>

namespace platform {
namespace fs = std::filesystem;

namespace {

std::string FirstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (in) std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

}  // namespace

PowerSupplyFacts ReadPowerSupply(const fs::path& root) {
  bool has_line = false, line_online = false;
  std::string battery_status;
  PowerSupplyFacts facts;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    const fs::path dir = entry.path();
    std::string type = FirstLine(dir / "type");
    if (type == "Mains" || type.rfind("USB", 0) == 0) {
      has_line = true;
      line_online = line_online || FirstLine(dir / "online") == "1";
    } else if (type == "Battery") {
      // Device-scope batteries (those of peripherals) and batteries reported absent do not count.
      if (FirstLine(dir / "scope") == "Device" || FirstLine(dir / "present") == "0") continue;
      facts.battery_present = true;
      // Only the first counted battery's status is kept, in directory iteration order.
      if (battery_status.empty()) battery_status = FirstLine(dir / "status");
    }
  }
  if (has_line) {
    facts.ac_line_status = line_online ? 1 : 0;
  } else if (facts.battery_present) {
    if (battery_status == "Discharging") {
      facts.ac_line_status = 0;
    } else if (battery_status == "Charging" || battery_status == "Full" || battery_status == "Not charging") {
      facts.ac_line_status = 1;
    } else {
      // 255 for any other battery status, such as "Unknown" or an unreadable file.
      facts.ac_line_status = 255;
    }
  } else {
    // No line supply and no battery also reads as on line.
    facts.ac_line_status = 1;
  }
  return facts;
}

}  // namespace platform
