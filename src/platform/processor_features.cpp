/*
 * Answers processor-feature queries and processor counts from the host: second-level address
 * translation from the cpuinfo flags, firmware virtualization from FirmwareVirtualizationEnabled,
 * and both counts from sysconf.
 */
#include "platform/processor_features.h"

#include <unistd.h>

#include <string>

#include "platform/system_facts.h"

namespace platform {

bool SecondLevelAddressTranslation(const std::filesystem::path& cpuinfo) {
  return CpuinfoHasAnyFlag(cpuinfo, {"ept", "npt"});
}

bool IsProcessorFeaturePresent(uint32_t feature) {
  switch (feature) {
    case PF_SECOND_LEVEL_ADDRESS_TRANSLATION:
      return SecondLevelAddressTranslation();
    case PF_VIRT_FIRMWARE_ENABLED:
      return FirmwareVirtualizationEnabled();
    default:
      return false;
  }
}

uint32_t OnlineProcessorCount() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 when the count cannot be had; that and 0 both come back as 0.
  return n > 0 ? static_cast<uint32_t>(n) : 0;
}

uint32_t ConfiguredProcessorCount() {
  long n = sysconf(_SC_NPROCESSORS_CONF);
  return n > 0 ? static_cast<uint32_t>(n) : 0;
}

}  // namespace platform
