/*
 * Copies the power supply facts read from the sysfs folder at `root` into the report's PowerStatus
 * record.
 */
#include "common/hardware/power_status.h"

#include "platform/power_supply.h"

void ReadPowerStatus(PowerStatus& status, const std::filesystem::path& root) {
  platform::PowerSupplyFacts facts = platform::ReadPowerSupply(root);
  status.ac_line_status = facts.ac_line_status;
  status.battery_present = facts.battery_present;
}
