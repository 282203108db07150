/*
 * Turns the display adapters that the platform's PCI reader lists into GpuDeviceInfo records. The
 * vendor comes from a table of "VEN_" codes searched in the hardware id, the vendor and device ids
 * come from regex captures of that id, and the description and driver version are copied as they
 * are. The records feed the newline-joined report text and the sorted name list without
 * duplicates. The no-argument forms read the default sysfs folders again on each call.
 */
#include "common/feedback/diagnosis/gpu_devices.h"

#include <algorithm>
#include <regex>

#include "platform/pci_display.h"

namespace feedback {
namespace {

// A pattern that fails to compile and a text with no match both give ""; m[1] is the first group,
// so each expression passed here needs exactly one capture group.
std::string FirstCapture(std::string_view text, const char* expression) {
  try {
    std::regex re(expression);
    std::match_results<std::string_view::const_iterator> m;
    if (std::regex_search(text.begin(), text.end(), m, re)) return m[1].str();
  } catch (const std::regex_error&) {
  }
  return "";
}

}  // namespace

GpuVendor GpuVendorFromHardwareId(std::string_view hardware_id) {
  // Below 8 characters no table entry, each 8 long, can fit.
  if (hardware_id.size() < 8) return GpuVendor::Other;
  static const std::pair<const char*, GpuVendor> kVendors[] = {
      {"VEN_10DE", GpuVendor::Nvidia}, {"VEN_1002", GpuVendor::Amd},      {"VEN_8086", GpuVendor::Intel},
      {"VEN_5143", GpuVendor::Qualcomm}, {"VEN_QCOM", GpuVendor::Qualcomm},
  };
  // The table's order decides, not the position in the text: an id holding both "VEN_8086" and
  // "VEN_10DE" gives Nvidia.
  for (const auto& [needle, vendor] : kVendors) {
    if (hardware_id.find(needle) != std::string_view::npos) return vendor;
  }
  return GpuVendor::Other;
}

std::string ExtractVendorId(std::string_view hardware_id) {
  // Example: "PCI\VEN_10DE&DEV_1F82" gives "10DE"; lower-case hex digits are kept as written.
  return FirstCapture(hardware_id, "VEN_([0-9A-Fa-f]{4})");
}

std::string ExtractDeviceId(std::string_view hardware_id) {
  return FirstCapture(hardware_id, "DEV_([0-9A-Fa-f]{4})");
}

std::vector<GpuDeviceInfo> EnumGpuDevices(const std::filesystem::path& devices, const std::filesystem::path& modules) {
  std::vector<GpuDeviceInfo> list;
  for (const auto& adapter : platform::ListDisplayAdapters(devices, modules)) {
    GpuDeviceInfo info;
    info.description = adapter.description;
    info.vendor = GpuVendorFromHardwareId(adapter.hardware_id);
    // driver_date is never set here, so it stays "" and each FormatGpuEntry ends in "()".
    info.device_id = ExtractDeviceId(adapter.hardware_id);
    info.vendor_id = ExtractVendorId(adapter.hardware_id);
    info.driver_version = adapter.driver_version;
    list.push_back(std::move(info));
  }
  return list;
}

std::string FormatGpuEntry(const GpuDeviceInfo& device) {
  // Example: description "Adapter A" with an empty date gives "Adapter A()".
  return device.description + "(" + device.driver_date + ")";
}

std::string GetGpuListText(const std::vector<GpuDeviceInfo>& devices) {
  std::string text;
  for (size_t i = 0; i < devices.size(); ++i) {
    if (i) text += '\n';
    text += FormatGpuEntry(devices[i]);
  }
  return text;
}

std::string GetGpuListText() { return GetGpuListText(EnumGpuDevices()); }

std::vector<std::string> DisplayAdapterNames(const std::vector<GpuDeviceInfo>& devices) {
  std::vector<std::string> names;
  for (const auto& d : devices) names.push_back(d.description);
  // Sorting first is required, because std::unique only drops adjacent duplicates.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<std::string> DisplayAdapterNames() { return DisplayAdapterNames(EnumGpuDevices()); }

}  // namespace feedback
