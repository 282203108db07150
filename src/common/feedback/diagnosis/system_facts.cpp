/*
 * Builds the diagnosis report's labelled facts from several readers: the Windows version and
 * registry strings, the CPU brand, the DMI board name, the memory counters, the PCI graphics list,
 * a graphics-facts source the caller installs, the product's version and folder, and the user's
 * performance-mode value. The text builders OsNameTextOf and MemoryTextOf take plain values, so
 * the formatting can be checked apart from the machine. The graphics source sits in a
 * function-local static that SetGraphicsFactsSource overwrites and CollectSystemInfo reads by
 * reference.
 */
#include "common/feedback/diagnosis/system_facts.h"

#include <fmt/format.h>

#include "common/feedback/diagnosis/gpu_devices.h"
#include "foundation/product_env.h"
#include "foundation/registry.h"
#include "platform/machine_sources.h"
#include "platform/registry.h"
#include "platform/system_facts.h"

namespace feedback {
namespace {

constexpr char kCurrentVersionKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr char kCommonSettingsKey[] = "SOFTWARE\\Corvane\\PlayHarbor\\Settings\\Common";
constexpr uint16_t kArchitectureX86 = 0;
constexpr uint16_t kArchitectureAmd64 = 9;
constexpr uint64_t kGiB = 1ull << 30;

// Strips spaces, tabs, CR and LF at both ends; an empty or all-blank text gives "".
std::string Trimmed(std::string text) {
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

GraphicsFactsSource& GraphicsSource() {
  static GraphicsFactsSource source;
  return source;
}

}  // namespace

uint64_t GetProcessPrivateMemoryKb(const platform::proc::Process& process) {
  // An unreadable value counts as 0; integer division rounds down, so 1536000 bytes gives 1500.
  return platform::proc::ReadPrivateMemoryBytes(process.pid()).value_or(0) / 1024;
}

std::string OsNameTextOf(const platform::WindowsVersion& version, uint16_t native_architecture,
                         std::string_view display_version, std::string_view release_id) {
  std::string edition;
  if (version.major == 10) {
    // Example: build 19045 gives "10", build 22631 gives "11".
    edition = version.build < 22000 ? "10" : "11";
  } else if (version.major == 6) {
    if (version.minor == 1) edition = "7";
    if (version.minor == 2) edition = "8";
    if (version.minor == 3) edition = "8.1";
  }
  std::string text = "Microsoft Windows " + edition;
  if (native_architecture == kArchitectureAmd64) text += " 64位";
  if (native_architecture == kArchitectureX86) text += " 32位";
  text += " ";
  // Example: display version "23H2" with release id "2009" appends "23H2"; an empty display
  // version appends "2009".
  text += display_version.empty() ? release_id : display_version;
  return text;
}

std::string GetOsNameText() {
  platform::WindowsVersion version = platform::GetWindowsVersion();
  // Only the low 16 bits of the build take part in the 22000 comparison.
  version.build &= 0xFFFF;
  return OsNameTextOf(version, platform::ProcessorArchitectureCode(true),
                      ReadRegistryString(HKEY_LOCAL_MACHINE, kCurrentVersionKey, "DisplayVersion", ""),
                      ReadRegistryString(HKEY_LOCAL_MACHINE, kCurrentVersionKey, "ReleaseId", ""));
}

std::string ProcessorNameText() { return Trimmed(platform::machine::CpuBrand()); }

std::string BaseBoardProductText() { return Trimmed(platform::BoardVendorText("/sys/class/dmi/id/board_name")); }

std::string MemoryTextOf(uint64_t available_bytes, uint64_t total_bytes) {
  if (total_bytes == 0) return "";
  // Example: 3.5 GiB available and 15.9 GiB total print 3 and 16, since the total is rounded up by
  // adding kGiB - 1 before dividing.
  return fmt::format("{}GB（可用）/ {}GB（总内存）", available_bytes / kGiB, (total_bytes + kGiB - 1) / kGiB);
}

std::string MemoryText() {
  return MemoryTextOf(platform::AvailableMemoryBytes().value_or(0), platform::TotalMemoryBytes().value_or(0));
}

std::string GetPerformanceModeText() {
  // The guard lives until the function returns, so the HKCU query below runs while it is held.
  const ImpersonationGuard guard = ImpersonateForRegistry(HKEY_CURRENT_USER);
  uint32_t type = 0;
  std::string data;
  if (platform::reg::QueryValue(HKEY_CURRENT_USER, kCommonSettingsKey, "PerformanceMode", &type, &data) !=
      platform::reg::kSuccess) {
    return "";
  }
  // Only a REG_QWORD of exactly 8 bytes counts; a REG_DWORD or any other type or length gives "".
  if (type != platform::reg::kRegQword || data.size() != 8) return "";
  uint32_t low = 0;
  // Assembles bytes 0 to 3 as a little-endian number and ignores the high four, so a QWORD of
  // 0x0000000100000002 reads as 2.
  for (int i = 0; i < 4; ++i) low |= static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << (8 * i);
  switch (low) {
    case 0: return "高";
    case 1: return "中";
    case 2: return "低";
    case 3: return "自定义";
    default: return "";
  }
}

// Replaces both functions at once; the reference GetGraphicsFactsSource returned now shows the new
// ones.
void SetGraphicsFactsSource(GraphicsFactsSource source) { GraphicsSource() = std::move(source); }

const GraphicsFactsSource& GetGraphicsFactsSource() { return GraphicsSource(); }

SystemInfoList CollectSystemInfo() {
  const GraphicsFactsSource& graphics = GetGraphicsFactsSource();
  ProductEnv& env = ProductEnv::Instance();
  // The labels keep the report's fixed order; only opengl_version of the graphics source is
  // consulted here, and it gives "" when no function is set.
  return {
      {"操作系统", GetOsNameText()},
      {"CPU型号", ProcessorNameText()},
      {"主板", BaseBoardProductText()},
      {"内存", MemoryText()},
      {"显卡型号", GetGpuListText()},
      {"OpenGL版本", graphics.opengl_version ? graphics.opengl_version() : ""},
      {"科文掌玩云舟版本", env.GetMainVersion()},
      {"科文掌玩云舟路径", env.GetComponentVersionDirectory(ComponentType::PlayHarborEmulator, true)},
      {"性能配置", GetPerformanceModeText()},
  };
}

}  // namespace feedback
