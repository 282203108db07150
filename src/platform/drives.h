// The machine's drive letters: C: always, more from <sysroot>/drives.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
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
std::vector<DriveConfig> ConfiguredDrives();

// The drive of `letter` (either case), if the machine has it.
std::optional<DriveConfig> FindDrive(char letter);

}  // namespace platform
