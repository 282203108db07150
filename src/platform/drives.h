// The machine's drive letters: C: always, more from <sysroot>/drives.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One drive letter as drives.json describes it. Unset optionals mean
// "ask the host file system that holds `host_path`".
struct DriveConfig {
  char letter = 'C';                 // upper case
  std::filesystem::path host_path;   // folder that stands for the drive root
  std::optional<std::string> type;   // "fixed", "removable", "network"
  std::optional<std::string> fs;     // "NTFS", "FAT32", ...
  std::optional<uint64_t> total;
  std::optional<uint64_t> free;
  std::optional<bool> ssd;
  std::optional<bool> usb;
  std::optional<bool> system;
};

// Every drive, ordered by letter. C: is always present. The host folders
// of drives without a "path" are created under <sysroot>/drives/<letter>.
// A drives.json that is not JSON, or a value of the wrong type, refuses the
// machine (see RefuseMachine).
std::vector<DriveConfig> ConfiguredDrives();

// The drive of `letter` (either case), if the machine has it.
std::optional<DriveConfig> FindDrive(char letter);


// Windows drive types (GetDriveType numbering).
enum DriveKind : unsigned {
  kDriveUnknown = 0,
  kDriveNoRootDir = 1,  // no such drive
  kDriveRemovable = 2,
  kDriveFixed = 3,
  kDriveRemote = 4,
  kDriveCdrom = 5,
  kDriveRamdisk = 6,
};

// Bit n set for each drive letter 'A' + n that the machine has.
uint32_t LogicalDriveMask();

// The drive's type: drives.json "type" ("fixed", "removable", "network"),
// else from the host: a network file system is remote, a CD file system
// CD-ROM, a disk that sysfs marks removable removable, everything else fixed.
// kDriveNoRootDir for a letter the machine lacks.
unsigned DriveTypeOf(char letter);

// The file-system name Windows would give (drives.json "fs", else the host
// mount's type through WindowsFileSystemName). nullopt when unreadable.
std::optional<std::string> DriveFileSystemName(char letter);

// Sizes in bytes: drives.json "total"/"free" where given, else statvfs of
// the drive's folder. nullopt when neither answers.
struct DriveSpace {
  uint64_t available = 0;   // to the caller
  uint64_t total = 0;
  uint64_t total_free = 0;
};
std::optional<DriveSpace> DriveSpaceOf(char letter);

// The physical disk under the drive. Host facts first (nullopt for a folder
// on a device with no single physical disk, e.g. overlay or a volume over
// several slaves); drives.json "ssd"/"usb" then override, and either of
// them alone makes a disk (numbered 64 + letter index) where the host has
// none. bus_type is the Windows STORAGE_BUS_TYPE (7 USB).
struct DriveDisk {
  unsigned number = 0;
  bool ssd = false;
  bool usb = false;
  int bus_type = 0;
};
std::optional<DriveDisk> DrivePhysicalDisk(char letter);

// Storage bus type of the volume itself: "usb" true gives 7, else that of
// its physical disk, else 0.
int DriveVolumeBusType(char letter);

// True when the drive's host folder sits on a read-only mount or cannot be
// written by this process.
bool DriveReadOnly(char letter);

// Letter of the drive that holds Windows: the first with "system": true in
// drives.json, else 'C'.
char SystemDriveLetter();


// Write test of the drive's root folder: creates a new file named
// "<stem>-<random>.txt" there (O_CREAT|O_EXCL|O_NOFOLLOW, so no existing
// file or link is ever opened), writes `bytes`, closes and removes it.
// True when the file was created and the whole write succeeded.
bool ProbeDriveWrite(char letter, std::string_view stem, std::string_view bytes);

}  // namespace platform
