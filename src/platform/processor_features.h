// IsProcessorFeaturePresent for the two features the installer asks about,
// answered from the host: the firmware virtualization state (see
// FirmwareVirtualizationEnabled) and second-level address translation (the
// "ept" or "npt" flag of /proc/cpuinfo); and the processor counts.
#pragma once

#include <cstdint>
#include <filesystem>

namespace platform {

inline constexpr uint32_t PF_SECOND_LEVEL_ADDRESS_TRANSLATION = 20;
inline constexpr uint32_t PF_VIRT_FIRMWARE_ENABLED = 21;

// True when the first "flags" line of the cpuinfo file lists "ept" or "npt".
bool SecondLevelAddressTranslation(const std::filesystem::path& cpuinfo = "/proc/cpuinfo");

// 20 and 21 as above; any other feature: false.
bool IsProcessorFeaturePresent(uint32_t feature);

// Processors online now (GetActiveProcessorCount); 0 when unknown.
uint32_t OnlineProcessorCount();
// Processors the system has (GetSystemInfo's count); 0 when unknown.
uint32_t ConfiguredProcessorCount();

}  // namespace platform
