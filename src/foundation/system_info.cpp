/*
 * Answers questions about the machine by delegating to platform queries and decoding CPUID leaves.
 * The CPUID logic sits in the *Of functions over any CpuidSource, and the Get* wrappers apply them
 * to the current processor. The virtualization and hypervisor results are cached in function
 * statics computed once. The hardware summary and the base-board vendor are function-local statics
 * that BuildHardwareSummary and QueryBaseBoardVendor overwrite without taking a lock.
 */
#include "foundation/system_info.h"

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "foundation/logger.h"
#include "foundation/product_env.h"
#include "foundation/registry.h"
#include "foundation/strings.h"
#include "platform/command_runner.h"
#include "platform/drives.h"
#include "platform/facts.h"
#include "platform/system_facts.h"

namespace {

// True when the three registers, in this order, hold the 12 characters.
bool Spells(uint32_t first, uint32_t second, uint32_t third, const char* text) {
  // Each register is copied as its in-memory bytes, in the order given. Callers pass EBX, EDX, ECX
  // for leaf 0 and EBX, ECX, EDX for the hypervisor leaf.
  char buf[12];
  std::memcpy(buf, &first, 4);
  std::memcpy(buf + 4, &second, 4);
  std::memcpy(buf + 8, &third, 4);
  return std::memcmp(buf, text, 12) == 0;
}

}  // namespace

const char* CpuVendorName(CpuVendor vendor) {
  static constexpr const char* kNames[] = {"Unknown", "Intel", "AMD", "Other", "Qualcomm"};
  if (vendor < 0 || vendor > 4) return kNames[0];
  return kNames[vendor];
}

HardwareSummary& HardwareSummaryRecord() {
  static HardwareSummary record;
  return record;
}

std::string& BaseBoardVendor() {
  static std::string vendor;
  return vendor;
}

std::string RunCommandCaptureOutput(std::string_view command_line) {
  return platform::RunCapture(command_line).value_or("");
}

bool IsUsbDrive(char letter) { return platform::DriveVolumeBusType(letter) == 7; }

bool CanWriteToDrive(char letter) {
  if (!platform::FindDrive(letter) || platform::DriveReadOnly(letter)) return false;
  // 56 UTF-16 characters and their terminating NUL: 114 bytes.
  static constexpr char16_t kProbeText[] = u"Velmars write probe; this file is removed right away....";
  static_assert(sizeof(kProbeText) == 114);
  std::string bytes;
  // The range loop also visits the terminating NUL, and each UTF-16 unit is written low byte
  // first.
  for (char16_t c : kProbeText) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return platform::ProbeDriveWrite(letter, "velmars_temp", bytes);
}

CpuVendor CpuVendorOf(const platform::CpuidSource& cpuid) {
  platform::CpuidRegisters r = cpuid.Query(0);
  // Leaf 0 EAX is the highest standard leaf; zero or a negative reading means no usable vendor.
  // Every vendor other than Intel and AMD gives Other, so Qualcomm never comes from here.
  if (static_cast<int32_t>(r.eax) <= 0) return kCpuVendorUnknown;
  if (Spells(r.ebx, r.edx, r.ecx, "GenuineIntel")) return kCpuVendorIntel;
  if (Spells(r.ebx, r.edx, r.ecx, "AuthenticAMD")) return kCpuVendorAmd;
  return kCpuVendorOther;
}

std::string CpuBrandOf(const platform::CpuidSource& cpuid) {
  // 48 bytes of brand text plus a final zero that is never overwritten, so the string stops at the
  // first NUL even when all 48 bytes are used.
  char text[49] = {};
  for (uint32_t i = 0; i < 3; ++i) {
    platform::CpuidRegisters r = cpuid.Query(0x80000002u + i);
    uint32_t regs[4] = {r.eax, r.ebx, r.ecx, r.edx};
    std::memcpy(text + i * 16, regs, 16);
  }
  return std::string(text);
}

int32_t VirtualizationSupportOf(const platform::CpuidSource& cpuid) {
  switch (CpuVendorOf(cpuid)) {
    case kCpuVendorIntel:
      // Intel reports VMX in leaf 1 ECX bit 5, and AMD reports SVM in leaf 0x80000001 ECX bit 2.
      return (cpuid.Query(1).ecx >> 5) & 1;
    case kCpuVendorAmd:
      return (cpuid.Query(0x80000001u).ecx >> 2) & 1;
    default:
      return -1;
  }
}

int32_t HyperVPresentOf(const platform::CpuidSource& cpuid) {
  // Leaf 1 ECX bit 31 is the hypervisor-present bit. Each later check must pass, in order, before
  // the privilege bit is read.
  if (((cpuid.Query(1).ecx >> 31) & 1) == 0) return 0;
  platform::CpuidRegisters r = cpuid.Query(0x40000000u);
  if (static_cast<int32_t>(r.eax) <= 0x40000004) return 0;
  if (!Spells(r.ebx, r.ecx, r.edx, "Microsoft Hv")) return 0;
  if (cpuid.Query(0x40000001u).eax != 0x31237648u) return 0;
  return (cpuid.Query(0x40000003u).ebx & 0x800) ? 1 : 0;
}

int32_t VtStateOf(int32_t hyperv_present, int32_t virtualization_support, bool firmware_enabled) {
  if (hyperv_present == 1) return 1;
  if (virtualization_support == -1) return -1;
  return (virtualization_support == 1 && firmware_enabled) ? 1 : 0;
}

int32_t MemoryGibOf(uint64_t installed_kib, uint64_t total_bytes) {
  // Example: 16777216 KiB >> 20 gives 16. With that unknown, 8589934593 total bytes round up to 9.
  if (installed_kib != 0) return static_cast<int32_t>(installed_kib >> 20);
  constexpr uint64_t kGib = uint64_t{1} << 30;
  return static_cast<int32_t>((total_bytes + kGib - 1) / kGib);
}

std::string CleanBaseBoardVendor(std::string_view text) {
  std::string out = ReplaceAll(text, "\r", "");
  out = ReplaceAll(out, "\n", "");
  out = ReplaceAll(out, " ", "");
  return ReplaceAll(out, "Manufacturer", "");
}

std::string GetCpuBrandString() { return CpuBrandOf(platform::CurrentCpuid()); }

void GetCpuVendorAndBrand(CpuVendor& vendor, std::string& brand) {
  brand = GetCpuBrandString();
  vendor = CpuVendorOf(platform::CurrentCpuid());
}

std::string GetOsVersionText() {
  unsigned major = 0, minor = 0, build = 0;
  std::string text = platform::GetFacts().windows_version;
  if (std::sscanf(text.c_str(), "%u.%u.%u", &major, &minor, &build) != 3) return "";
  // Example: "10.0.19045" stays as it is, while a build of 65537 would print as 1.
  return fmt::format("{}.{}.{}", major, minor, build & 0xFFFFu);
}

int32_t GetVdiImageDiscType() {
  static std::atomic<int32_t> cached{-1};
  // -1 marks "not yet found". A stored value whose low half reads as -1 is therefore looked up
  // again on every call. Two threads may both read the registry and store the same value.
  int32_t value = cached.load();
  if (value != -1) return value;
  std::string key = MultiInst::Instance().GetRegistryKey(ComponentType::Other);
  // Written by other programs of the platform; look again next time.
  if (!HasRegistryQword(HKEY_LOCAL_MACHINE, key, "VDIImageDiscType")) return 0;
  value = static_cast<int32_t>(ReadRegistryQword(HKEY_LOCAL_MACHINE, key, "VDIImageDiscType", 0) & 0xFFFFFFFFu);
  cached.store(value);
  return value;
}

uint16_t GetNativeProcessorArchitecture(bool native_machine) {
  constexpr uint16_t kArm64 = 12;
  // Returns 12 only when the native query says ARM64; any other native code falls back to this
  // process's view.
  if (native_machine && platform::ProcessorArchitectureCode(true) == kArm64) return kArm64;
  return platform::ProcessorArchitectureCode(false);
}

std::string GetArchitectureName(bool native_machine) {
  switch (GetNativeProcessorArchitecture(native_machine)) {
    case 0: return "x86";
    case 5: return "ARM";
    case 6: return "IA64";
    case 9: return "x64";
    case 12: return "ARM64";
    default: return "Unknown";
  }
}

int32_t GetCpuVirtualizationSupport() {
  static const int32_t support = VirtualizationSupportOf(platform::CurrentCpuid());
  return support;
}

int32_t IsHyperVPresent() {
  static const int32_t present = HyperVPresentOf(platform::CurrentCpuid());
  return present;
}

int32_t GetVtState() {
  int32_t hyperv = IsHyperVPresent();
  if (hyperv == 1) return 1;
  int32_t support = GetCpuVirtualizationSupport();
  // The firmware is queried only when the processor supports virtualization, the only case in
  // which VtStateOf uses it.
  return VtStateOf(hyperv, support, support == 1 && platform::FirmwareVirtualizationEnabled());
}

void QueryBaseBoardVendor() { BaseBoardVendor() = CleanBaseBoardVendor(platform::BoardVendorText()); }

std::optional<std::string> GetVolumeFileSystemName(char letter) { return platform::DriveFileSystemName(letter); }

bool IsNtfsOrRefsDrive(char letter) {
  if (letter < 'A' || letter > 'Z') return false;
  auto name = GetVolumeFileSystemName(letter);
  if (!name || name->empty()) return false;
  auto equals = [](const std::string& a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
  };
  return equals(*name, "NTFS") || equals(*name, "ReFS");
}

HardwareSummary BuildHardwareSummary() {
  HardwareSummary& s = HardwareSummaryRecord();
  // The record is reset first, so no field from an earlier fill survives, and the caller gets a
  // copy. hardware_concurrency may report 0.
  s = HardwareSummary{};
  s.logical_processors = static_cast<int32_t>(std::thread::hardware_concurrency());
  s.memory_gib = MemoryGibOf(platform::InstalledMemoryKiB(), platform::TotalMemoryBytes().value_or(0));
  s.architecture = GetArchitectureName(false);
  s.architecture_machine = GetArchitectureName(true);
  CpuVendor vendor = kCpuVendorUnknown;
  GetCpuVendorAndBrand(vendor, s.cpu_model);
  s.cpu_vendor = CpuVendorName(vendor);
  s.system_version = GetOsVersionText();
  return s;
}
