// The machine's graphics facts, read once from the registry cache that the
// installed platform records under <Env key>\GraphicInfo\<program>, in
// HKCU first, then HKLM. The installer does not probe the hardware itself.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

struct GraphicInfo {
  int32_t opengl_major_version = 0;
  int32_t opengl_minor_version = 0;
  std::string opengl_vendor;
  std::string opengl_renderer;
  std::string opengl_version;
  std::string vendor_class;  // "NVIDIA", "AMD", "Intel", "Qualcomm", "Microsoft", "UNKNOWN"
  std::string driver_version;
  std::string driver_publish_date;
  std::string second_vendor;
  std::string second_renderer;
  std::string second_driver_version;
  std::string second_driver_publish_date;
  int32_t card_count = 0;  // 1 when the cache holds none
};

// The class of vendor + " " + renderer, tested in order (case-sensitive):
// "NVIDIA"; "AMD", "ATI" or "Radeon"; "Intel"; "Qualcomm"; then "microsoft"
// in any case; else "UNKNOWN".
std::string GraphicVendorClass(std::string_view vendor, std::string_view renderer);

// Reads the cache of the product environment's Env key.
GraphicInfo LoadGraphicInfo();

class GraphicInfoDetector {
 public:
  // Created, and the cache read, on the first call.
  static GraphicInfoDetector& GetInstance();

  // The facts are final once the detector exists: both return at once.
  void FetchOpenglInfo() {}
  void WaitOpenglInfo() {}

  // Written only during construction; read without a lock.
  const GraphicInfo& info() const { return info_; }

 private:
  GraphicInfoDetector();
  std::mutex mutex_;
  GraphicInfo info_;
};
