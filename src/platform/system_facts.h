// Host facts behind the system information: memory from /proc/meminfo and
// sysfs, the firmware virtualization state from /proc/cpuinfo and /dev/kvm,
// the base-board vendor from DMI, the processor architecture from the
// machine facts. The paths are seams for tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// MemTotal of /proc/meminfo in bytes: the memory the OS can use.
// nullopt when the file or the line is missing.
std::optional<uint64_t> TotalMemoryBytes(const std::filesystem::path& meminfo = "/proc/meminfo");
// MemAvailable of /proc/meminfo in bytes: what new work can use without
// swapping. nullopt when the file or the line is missing.
std::optional<uint64_t> AvailableMemoryBytes(const std::filesystem::path& meminfo = "/proc/meminfo");

// The memory installed in the machine in KiB: the memory blocks of
// /sys/devices/system/memory (block_size_bytes times the memoryN folders),
// which count what the kernel keeps for itself too. 0 when sysfs does not
// tell.
uint64_t InstalledMemoryKiB(const std::filesystem::path& memory_dir = "/sys/devices/system/memory");

// Whether the "flags" line of /proc/cpuinfo names any of `wanted`.
bool CpuinfoHasAnyFlag(const std::filesystem::path& cpuinfo, std::initializer_list<std::string_view> wanted);

// Whether virtualization is usable as the firmware left it: the "vmx" or
// "svm" flag of /proc/cpuinfo (Linux drops it when the firmware disabled
// the feature), or /dev/kvm present.
bool FirmwareVirtualizationEnabled(const std::filesystem::path& cpuinfo = "/proc/cpuinfo",
                                   const std::filesystem::path& kvm = "/dev/kvm");

// The first line of /sys/class/dmi/id/board_vendor, "" when absent.
std::string BoardVendorText(const std::filesystem::path& file = "/sys/class/dmi/id/board_vendor");

// Windows processor-architecture code (0 x86, 5 ARM, 6 IA64, 9 x64,
// 12 ARM64, 0xFFFF unknown) of the machine facts' "architecture" (what this
// process sees) or, with `native_machine`, "native_architecture" (the
// machine itself; default the same as "architecture").
uint16_t ProcessorArchitectureCode(bool native_machine);

}  // namespace platform
