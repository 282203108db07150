/*
 * Reads the graphics facts that the platform cached in the registry and classifies the card's
 * vendor. CacheKey builds the key of one recording program, ReadText and ReadNumber read one value
 * with the HKCU-then-HKLM fallback, LoadGraphicInfo assembles a GraphicInfo from the two programs'
 * keys, and GetInstance keeps one detector that is built on first use.
 */
#include "common/hardware/graphic_info_detector.h"

#include "foundation/product_env.h"
#include "foundation/registry.h"

namespace {

// The OpenGL facts come from this program's key; the driver and second-card facts come from the
// other program's key.
constexpr std::string_view kOpenglProgram = "PlayHarborant.exe";
constexpr std::string_view kAdapterProgram = "dxdiag.exe";

std::string CacheKey(std::string_view program) {
  return ProductEnv::Instance().GetEnvRegistryKey() + "\\GraphicInfo\\" + std::string(program);
}

// HKCU, replaced by HKLM when empty.
std::string ReadText(std::string_view program, std::string_view name) {
  std::string key = CacheKey(program);
  std::string value = ReadRegistryString(HKEY_CURRENT_USER, key, name, "");
  // An HKCU value that is missing or stored empty falls back to HKLM; when both are missing the
  // result is "".
  if (value.empty()) value = ReadRegistryString(HKEY_LOCAL_MACHINE, key, name, "");
  return value;
}

// HKCU, replaced by HKLM when 0; REG_QWORD only.
int32_t ReadNumber(std::string_view program, std::string_view name) {
  std::string key = CacheKey(program);
  uint64_t value = ReadRegistryQword(HKEY_CURRENT_USER, key, name, 0);
  if (value == 0) value = ReadRegistryQword(HKEY_LOCAL_MACHINE, key, name, 0);
  // Only the low 32 bits of the stored QWORD are kept.
  return static_cast<int32_t>(value);
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only ASCII letters are lowered, so the bytes of multibyte UTF-8 characters pass unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string GraphicVendorClass(std::string_view vendor, std::string_view renderer) {
  std::string text = std::string(vendor) + " " + std::string(renderer);
  // The search runs over the joined text, so a word matches in either string.
  auto has = [&](std::string_view word) { return text.find(word) != std::string::npos; };
  if (has("NVIDIA")) return "NVIDIA";
  if (has("AMD") || has("ATI") || has("Radeon")) return "AMD";
  if (has("Intel")) return "Intel";
  if (has("Qualcomm")) return "Qualcomm";
  // Only this last test ignores case: vendor "MICROSOFT" with renderer "Basic Render Driver"
  // matches none of the tests above, its lowered text contains "microsoft", and the result is
  // "Microsoft".
  if ((LowerAscii(vendor) + " " + LowerAscii(renderer)).find("microsoft") != std::string::npos) return "Microsoft";
  return "UNKNOWN";
}

GraphicInfo LoadGraphicInfo() {
  GraphicInfo g;
  g.opengl_vendor = ReadText(kOpenglProgram, "OpenglVendor");
  g.opengl_renderer = ReadText(kOpenglProgram, "OpenglRenderer");
  g.opengl_version = ReadText(kOpenglProgram, "OpenglVersion");
  g.opengl_major_version = ReadNumber(kOpenglProgram, "OpenglMajorVersion");
  g.opengl_minor_version = ReadNumber(kOpenglProgram, "OpenglMinorVersion");
  // Only the OpenGL strings are classified; the second card's vendor is not.
  g.vendor_class = GraphicVendorClass(g.opengl_vendor, g.opengl_renderer);
  g.driver_version = ReadText(kAdapterProgram, "OpenglDriverVersion");
  g.driver_publish_date = ReadText(kAdapterProgram, "OpenglDriverPublishDate");
  g.second_vendor = ReadText(kAdapterProgram, "SecondGCVendor");
  g.second_renderer = ReadText(kAdapterProgram, "SecondGCRenderer");
  g.second_driver_version = ReadText(kAdapterProgram, "SecondGCDriverVersion");
  g.second_driver_publish_date = ReadText(kAdapterProgram, "SecondGCDriverPublishDate");
  g.card_count = ReadNumber(kAdapterProgram, "GraphicCardCount");
  // A missing or zero count is reported as one card.
  if (g.card_count == 0) g.card_count = 1;
  return g;
}

GraphicInfoDetector::GraphicInfoDetector() {
  std::lock_guard<std::mutex> lock(mutex_);
  info_ = LoadGraphicInfo();
}

GraphicInfoDetector& GraphicInfoDetector::GetInstance() {
  // The detector is allocated once and never freed, so no static destructor runs on it.
  static auto* detector = new GraphicInfoDetector();  // the delayed hardware detection may run at exit
  return *detector;
}
