// The machine's fixed drives as DiskInfo records, the drive order from
// which the default install directory is taken, and per-path questions
// (SSD, USB, system drive) for a directory the user picks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One fixed drive.
struct DiskInfo {
  std::string root;    // "D:/"
  uint64_t total = 0;  // bytes of the volume
  uint64_t free = 0;   // bytes available to the caller
  bool system = false; // holds the Windows directory
  bool ssd = false;
  bool usb = false;
  bool enough = false; // free >= the required size
};

// The fixed drive with the most free space; 0 and 'C' when none qualifies.
struct DriveFreeSpace {
  uint64_t free = 0;
  char letter = 'C';
};

// Fixed NTFS/ReFS drives A: to Z: whose free space can be read, in letter
// order, with `enough` judged against `required_bytes`. Runs no write test.
std::vector<DiskInfo> ListFixedDisks(uint64_t required_bytes);

// Stable sort: enough first, then SSD, then not USB, then more free space.
void SortDiskInfos(std::vector<DiskInfo>& disks);

// Among C: to Z: the fixed, NTFS/ReFS, non-USB, writable drive (the write
// test creates and removes a probe file) with the most free space; a later
// letter wins a tie.
DriveFreeSpace FindLargestFreeDrive();

// Storage bus type (STORAGE_BUS_TYPE, 7 USB) of the disk under the
// engine's image folder, as the last DetectVdiDiskBusType left it; 0 before
// and after a failed detection.
int32_t VdiDiskBusType();
// Sets VdiDiskBusType. Opening the volume needs administrator rights: a
// non-elevated process gets 0.
void DetectVdiDiskBusType();

// "\\.\PhysicalDrive<n>" of the disk under the drive that `path` starts
// with; "" for an empty path, an unknown drive or a volume without one
// physical disk.
std::string GetPhysicalDrivePath(std::string_view path);

// Whether the disk under `path`'s drive is a solid-state disk. Opening the
// disk for reading and writing needs administrator rights: false when not
// elevated.
bool IsSsd(std::string_view path);

// Whether the disk under `path`'s drive sits on USB.
bool IsUsbDisk(std::string_view path);

// Whether `path` starts with the letter of the Windows directory (either
// case). False for an empty path.
bool IsOnSystemDrive(std::string_view path);
