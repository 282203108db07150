// Free functions that describe the machine: a console command's output, the
// processor (vendor, brand, virtualization, hypervisor), the VT state, the
// OS version, the architecture, the base-board vendor, drive probes, the
// engine image disc type and a hardware summary. Failures give neutral
// results ("" , false, 0 or -1); nothing throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cpuid_source.h"

// Processor vendor code; indexes kCpuVendorNames.
using CpuVendor = int32_t;
inline constexpr CpuVendor kCpuVendorUnknown = 0;
inline constexpr CpuVendor kCpuVendorIntel = 1;
inline constexpr CpuVendor kCpuVendorAmd = 2;
inline constexpr CpuVendor kCpuVendorOther = 3;
inline constexpr CpuVendor kCpuVendorQualcomm = 4;  // set by the report code only

// "Unknown", "Intel", "AMD", "Other", "Qualcomm"; "Unknown" out of range.
const char* CpuVendorName(CpuVendor vendor);

struct HardwareSummary {
  int32_t logical_processors = 0;
  int32_t memory_gib = 0;
  std::string architecture;          // GetArchitectureName(false)
  std::string architecture_machine;  // GetArchitectureName(true)
  std::string cpu_vendor;            // CpuVendorName
  std::string cpu_model;             // brand string
  std::string system_version;        // GetOsVersionText
};

// The process-wide summary record that BuildHardwareSummary fills. Callers
// fill it under their own one-time initialisation.
HardwareSummary& HardwareSummaryRecord();

// The process-wide base-board vendor; empty until QueryBaseBoardVendor.
std::string& BaseBoardVendor();

// Runs the command line (program and arguments split by the Windows rules,
// no shell) and returns its standard output and standard error as one
// text; "" when the pipe or the process cannot be created. A command that
// runs longer than the platform's time limit is killed.
std::string RunCommandCaptureOutput(std::string_view command_line);

// True when the volume of drive `letter` sits on the USB bus (bus type 7).
bool IsUsbDrive(char letter);

// True when the drive's root exists, has no read-only attribute, and a
// probe file of 114 bytes can be created and written in it. The probe gets
// a new unique name and is removed in every case; no existing file is
// opened.
bool CanWriteToDrive(char letter);

// CPUID leaves 0x80000002..4 as text up to the first NUL, blanks kept.
std::string GetCpuBrandString();
// Brand into `brand`, then the vendor code of CPUID leaf 0 into `vendor`.
void GetCpuVendorAndBrand(CpuVendor& vendor, std::string& brand);

// The machine's Windows version "major.minor.build" (build masked to 16
// bits) from the machine facts; "" when the facts hold no such version.
std::string GetOsVersionText();

// REG_QWORD VDIImageDiscType under the product base key in HKLM, low 32
// bits, cached once found; 0 without caching when the value is missing.
int32_t GetVdiImageDiscType();

// Windows processor-architecture code: 12 with `native_machine` on an ARM64
// machine, else the architecture this process sees.
uint16_t GetNativeProcessorArchitecture(bool native_machine);
// "x86", "ARM", "IA64", "x64", "ARM64" or "Unknown".
std::string GetArchitectureName(bool native_machine);

// 1 supported, 0 not, -1 for a vendor neither Intel nor AMD. Computed once.
int32_t GetCpuVirtualizationSupport();
// 1 when Microsoft's hypervisor is present and grants the partition
// privilege bit 11 of leaf 0x40000003 EBX, else 0. Computed once.
int32_t IsHyperVPresent();
// 1, 0 or -1 (see VtStateOf).
int32_t GetVtState();

// Refreshes BaseBoardVendor() from the DMI board vendor with every "\r",
// "\n", " " and "Manufacturer" removed.
void QueryBaseBoardVendor();

// File-system name of the drive's volume ("NTFS", "FAT32", ...); nullopt
// when it cannot be read.
std::optional<std::string> GetVolumeFileSystemName(char letter);
// True for an upper-case letter whose volume is NTFS or ReFS (any case).
bool IsNtfsOrRefsDrive(char letter);

// Refills HardwareSummaryRecord() and returns it.
HardwareSummary BuildHardwareSummary();

// The computations behind the cached values, over any CPUID source.
CpuVendor CpuVendorOf(const platform::CpuidSource& cpuid);
std::string CpuBrandOf(const platform::CpuidSource& cpuid);
int32_t VirtualizationSupportOf(const platform::CpuidSource& cpuid);
int32_t HyperVPresentOf(const platform::CpuidSource& cpuid);
// 1 when Hyper-V is present; else -1 when the support is -1; else 1 when
// supported and enabled by the firmware; else 0.
int32_t VtStateOf(int32_t hyperv_present, int32_t virtualization_support, bool firmware_enabled);
// Installed memory (KiB >> 20) when known and not 0, else total bytes
// rounded up to whole GiB.
int32_t MemoryGibOf(uint64_t installed_kib, uint64_t total_bytes);
// The vendor text without "\r", "\n", " " and "Manufacturer", in that order.
std::string CleanBaseBoardVendor(std::string_view text);
