// The machine's power facts for the report parameters laptop and ac_status.
#pragma once

#include <cstdint>
#include <filesystem>

struct PowerStatus {
  int32_t ac_line_status = 255;  // 0 offline, 1 online, 255 unknown
  bool battery_present = false;
};

// Fills the record from the host's power supplies (`root`: the sysfs
// folder; tests pass their own).
void ReadPowerStatus(PowerStatus& status, const std::filesystem::path& root = "/sys/class/power_supply");
