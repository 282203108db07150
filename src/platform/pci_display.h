// Display adapters (PCI class 0x03) from sysfs, described the way the
// Windows device manager lists them: a hardware id
// "PCI\VEN_xxxx&DEV_xxxx&SUBSYS_xxxxxxxx", a description (vendor name and
// device) and the bound driver's version. The folders are seams for tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace platform {

struct DisplayAdapter {
  std::string hardware_id;     // PCI\VEN_10DE&DEV_2484&SUBSYS_<subdevice><subvendor>, upper-case hex
  std::string description;     // "NVIDIA Corporation Device 2484"
  std::string driver;          // bound driver's name, "" when none
  std::string driver_version;  // <modules>/<driver>/version, "" when absent
};

// The vendor's name for a PCI vendor id (four hex digits, any case); for an
// unknown vendor "Vendor " followed by the id in upper case.
std::string PciVendorName(const std::string& vendor_id);

// Every display-class device of `devices` (normally /sys/bus/pci/devices),
// in the folder's name order (bus address). Unreadable entries are skipped;
// no folder gives an empty list.
std::vector<DisplayAdapter> ListDisplayAdapters(const std::filesystem::path& devices = "/sys/bus/pci/devices",
                                                const std::filesystem::path& modules = "/sys/module");

}  // namespace platform
