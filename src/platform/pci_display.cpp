/*
 * Lists display adapters from PCI device folders taken in sorted name order. Devices whose class
 * starts with 0x03 are kept. Their hex ids, normalized by HexId, build a Windows-style hardware id
 * and a description. The bound driver's name comes from the driver link and its version from the
 * module folder.
 */
#include "platform/pci_display.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>

namespace platform {
namespace {

std::string FirstLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return "";
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

// "0x10de" -> "10DE"; "" when the text is not a 16-bit hex id.
std::string HexId(std::string text) {
  if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) text.erase(0, 2);
  if (text.empty() || text.size() > 4) return "";
  for (char& c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // Pads on the left to four digits, e.g. "0x3" gives "0003"; "0x12345" and "0xg1" give "" above.
  return std::string(4 - text.size(), '0') + text;
}

}  // namespace

std::string PciVendorName(const std::string& vendor_id) {
  static const std::map<std::string, std::string> kNames = {
      {"10DE", "NVIDIA Corporation"},
      {"1002", "Advanced Micro Devices, Inc. [AMD/ATI]"},
      {"8086", "Intel Corporation"},
      {"5143", "Qualcomm Technologies, Inc"},
      {"1AF4", "Red Hat, Inc."},
      {"15AD", "VMware"},
      {"1234", "QEMU"},
      {"80EE", "InnoTek Systemberatung GmbH"},
      {"1414", "Microsoft Corporation"},
      {"102B", "Matrox Electronics Systems Ltd."},
      {"1A03", "ASPEED Technology, Inc."},
  };
  std::string id = HexId(vendor_id);
  auto it = kNames.find(id);
  if (it != kNames.end()) return it->second;
  // An unknown id such as "abcd" gives "Vendor ABCD"; text that is not a hex id is shown as given.
  return "Vendor " + (id.empty() ? vendor_id : id);
}

std::vector<DisplayAdapter> ListDisplayAdapters(const std::filesystem::path& devices,
                                                const std::filesystem::path& modules) {
  std::vector<std::filesystem::path> folders;
  std::error_code ec;
  // The error_code form yields no entries when `devices` cannot be read, so the result is then
  // empty.
  for (const auto& entry : std::filesystem::directory_iterator(devices, ec)) folders.push_back(entry.path());
  std::sort(folders.begin(), folders.end());

  std::vector<DisplayAdapter> adapters;
  for (const auto& dir : folders) {
    std::string cls = FirstLine(dir / "class");
    // Class values look like "0x030000"; the 0x03 prefix is the display-controller class.
    if (cls.rfind("0x03", 0) != 0) continue;
    std::string vendor = HexId(FirstLine(dir / "vendor"));
    std::string device = HexId(FirstLine(dir / "device"));
    if (vendor.empty() || device.empty()) continue;
    std::string sub_vendor = HexId(FirstLine(dir / "subsystem_vendor"));
    std::string sub_device = HexId(FirstLine(dir / "subsystem_device"));
    if (sub_vendor.empty()) sub_vendor = "0000";
    if (sub_device.empty()) sub_device = "0000";

    DisplayAdapter adapter;
    // The subsystem device comes before the subsystem vendor, e.g. vendor 1458 and device 3FFF
    // give "SUBSYS_3FFF1458".
    adapter.hardware_id = "PCI\\VEN_" + vendor + "&DEV_" + device + "&SUBSYS_" + sub_device + sub_vendor;
    adapter.description = PciVendorName(vendor) + " Device " + device;
    std::filesystem::path driver_link = std::filesystem::read_symlink(dir / "driver", ec);
    // With no driver link, driver and driver_version stay "".
    if (!ec) {
      adapter.driver = driver_link.filename().string();
      adapter.driver_version = FirstLine(modules / adapter.driver / "version");
    }
    ec.clear();
    adapters.push_back(std::move(adapter));
  }
  return adapters;
}

}  // namespace platform
