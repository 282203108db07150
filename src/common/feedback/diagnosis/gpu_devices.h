// The machine's display adapters as the diagnosis describes them: vendor,
// description, driver date and version, device and vendor ids, read from
// the PCI bus.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace feedback {

enum class GpuVendor : int32_t { Other = 0, Intel = 1, Amd = 2, Nvidia = 3, Qualcomm = 4 };

struct GpuDeviceInfo {
  GpuVendor vendor = GpuVendor::Other;
  std::string description;
  std::string driver_date;     // no source on this machine: always ""
  std::string driver_version;
  std::string device_id;       // four hex digits
  std::string vendor_id;       // four hex digits
};

// The first of "VEN_10DE" Nvidia, "VEN_1002" Amd, "VEN_8086" Intel,
// "VEN_5143" and "VEN_QCOM" Qualcomm found in the text (case-sensitive);
// Other when none is, or for a text shorter than 8 characters.
GpuVendor GpuVendorFromHardwareId(std::string_view hardware_id);
// The four hex digits after the first "VEN_" / "DEV_" that has four; "".
std::string ExtractVendorId(std::string_view hardware_id);
std::string ExtractDeviceId(std::string_view hardware_id);

// Every display adapter of the PCI bus (seam: the sysfs folders), in bus
// order.
std::vector<GpuDeviceInfo> EnumGpuDevices(const std::filesystem::path& devices = "/sys/bus/pci/devices",
                                          const std::filesystem::path& modules = "/sys/module");

// description + "(" + driver date + ")".
std::string FormatGpuEntry(const GpuDeviceInfo& device);

// One FormatGpuEntry per device joined by "\n" (none after the last); ""
// without devices.
std::string GetGpuListText(const std::vector<GpuDeviceInfo>& devices);
std::string GetGpuListText();

// The adapters' descriptions with duplicates dropped, in ascending byte
// order: the "GPU:" rows of the report and the adapters of the support
// page.
std::vector<std::string> DisplayAdapterNames(const std::vector<GpuDeviceInfo>& devices);
std::vector<std::string> DisplayAdapterNames();

}  // namespace feedback
