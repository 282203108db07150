/*
 * Walks drive letters from the platform's logical-drive bitmask and gathers each drive's facts
 * through the platform drive queries. ListFixedDisks collects the records that SortDiskInfos
 * orders, FindLargestFreeDrive picks a single letter, and the path helpers look up the physical
 * disk under a path's first character. The VDI bus type lives in one process-wide atomic that
 * DetectVdiDiskBusType writes and VdiDiskBusType reads, so readers see 0 until a detection has
 * run.
 */
#include "foundation/disk_info.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include "foundation/product_env.h"
#include "foundation/system_info.h"
#include "platform/drives.h"
#include "platform/facts.h"

namespace {

// The cast through unsigned char keeps toupper defined for bytes above 127.
char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// First character of the Windows directory, upper-cased.
char WindowsDirectoryLetter() { return Upper(platform::SystemDriveLetter()); }

std::atomic<int32_t>& VdiBusType() {
  static std::atomic<int32_t> value{0};
  return value;
}

}  // namespace

std::vector<DiskInfo> ListFixedDisks(uint64_t required_bytes) {
  std::vector<DiskInfo> disks;
  uint32_t mask = platform::LogicalDriveMask();
  // Bit 0 is A:, so a mask of 0b1100 yields C: and D:.
  for (int bit = 0; bit < 26; ++bit) {
    if ((mask & (1u << bit)) == 0) continue;
    char letter = static_cast<char>('A' + bit);
    std::string root = fmt::format("{}:/", letter);
    if (platform::DriveTypeOf(letter) != platform::kDriveFixed || !IsNtfsOrRefsDrive(letter)) continue;
    auto space = platform::DriveSpaceOf(letter);
    if (!space) continue;
    DiskInfo info;
    info.root = root;
    info.total = space->total;
    info.free = space->available;
    info.system = WindowsDirectoryLetter() == letter;
    info.ssd = IsSsd(root);
    info.usb = IsUsbDisk(root);
    // With required_bytes 0 every listed drive counts as enough.
    info.enough = info.free >= required_bytes;
    disks.push_back(info);
  }
  return disks;
}

void SortDiskInfos(std::vector<DiskInfo>& disks) {
  std::stable_sort(disks.begin(), disks.end(), [](const DiskInfo& a, const DiskInfo& b) {
    // Each key decides only when the two drives differ, so a USB drive with enough space still
    // sorts before a drive without enough; stable_sort keeps letter order for full ties.
    if (a.enough != b.enough) return a.enough;
    if (a.ssd != b.ssd) return a.ssd;
    if (a.usb != b.usb) return !a.usb;
    return a.free > b.free;
  });
}

DriveFreeSpace FindLargestFreeDrive() {
  DriveFreeSpace best;  // 0 and 'C' until a drive qualifies
  uint32_t mask = platform::LogicalDriveMask();
  // Starting at bit 2 skips A: and B:.
  for (int bit = 2; bit < 26; ++bit) {
    if ((mask & (1u << bit)) == 0) continue;
    char letter = static_cast<char>('A' + bit);
    if (platform::DriveTypeOf(letter) != platform::kDriveFixed) continue;
    if (!IsNtfsOrRefsDrive(letter) || IsUsbDrive(letter) || !CanWriteToDrive(letter)) continue;
    auto space = platform::DriveSpaceOf(letter);
    if (!space) continue;
    // ">=": a later letter wins a tie, and a full drive still counts.
    if (space->available >= best.free) {
      best.free = space->available;
      best.letter = letter;
    }
  }
  return best;
}

int32_t VdiDiskBusType() { return VdiBusType().load(); }

void DetectVdiDiskBusType() {
  std::string folder = MultiInst::Instance().GetComponentDirectory(ComponentType::Image, false);
  int32_t bus = 0;
  // The volume is opened for reading and writing, which needs administrator
  // rights.
  if (folder.size() >= 2 && folder[1] == ':' && platform::FindDrive(folder[0]) && platform::GetFacts().elevated) {
    bus = platform::DriveVolumeBusType(folder[0]);
  }
  // The store runs on every call, so a failed detection resets an earlier value to 0.
  VdiBusType().store(bus);
}

std::string GetPhysicalDrivePath(std::string_view path) {
  if (path.empty()) return "";
  auto disk = platform::DrivePhysicalDisk(Upper(path.front()));
  if (!disk) return "";
  // Disk number 2 gives \\.\PhysicalDrive2.
  return fmt::format("\\\\.\\PhysicalDrive{}", disk->number);
}

bool IsSsd(std::string_view path) {
  // The physical-drive check rejects an empty path before path.front() is read below.
  if (GetPhysicalDrivePath(path).empty()) return false;
  if (!platform::GetFacts().elevated) return false;
  auto disk = platform::DrivePhysicalDisk(Upper(path.front()));
  return disk && disk->ssd;
}

bool IsUsbDisk(std::string_view path) {
  if (GetPhysicalDrivePath(path).empty()) return false;
  auto disk = platform::DrivePhysicalDisk(Upper(path.front()));
  return disk && disk->usb;
}

bool IsOnSystemDrive(std::string_view path) {
  if (path.empty()) return false;
  // Only the first character is compared, so "d:/x" and "D:" both match a D: system drive.
  return WindowsDirectoryLetter() == Upper(path.front());
}
