// The machine's power facts from /sys/class/power_supply, as the Windows
// power status gives them.
#pragma once

#include <cstdint>
#include <filesystem>

namespace platform {

struct PowerSupplyFacts {
  uint8_t ac_line_status = 255;  // 0 offline, 1 online, 255 unknown
  bool battery_present = false;  // a system battery (not a device's)
};

// Mains (or USB) supplies decide the line status: 1 when one is online,
// else 0. Without them a system battery's status decides (discharging 0,
// charging, full or not charging 1, else 255). With no supply at all the
// machine is on AC without a battery. Batteries of peripherals (scope
// "Device") and absent ones do not count.
PowerSupplyFacts ReadPowerSupply(const std::filesystem::path& root = "/sys/class/power_supply");

}  // namespace platform
