/*
 * Maps drive letters to host folders and answers drive queries about them. Load reads the letter
 * list from the sysroot's drives.json, and the list is kept in a SysrootCached. Each query finds
 * its letter through FindDrive, uses the values the file sets first, and falls back to the mount
 * and block disk under the drive's host folder. A letter that is not configured gets the query's
 * absent answer: no root dir, nullopt, read-only or false.
 */
#include "platform/drives.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <map>
#include <random>

#include "platform/machine_file.h"
#include "platform/sysroot.h"
#include "platform/sysroot_cache.h"
#include "platform/volume_info.h"

namespace platform {
namespace {

// C is present even when the file is empty or names no drives. The std::map keeps one entry per
// upper-cased letter, so "c" and "C" land on the same slot, the later one wins, and the result
// comes out sorted from A to Z.
std::vector<DriveConfig> Load(const std::filesystem::path& root) {
  std::map<char, DriveConfig> drives;
  DriveConfig c;
  c.letter = 'C';
  drives['C'] = c;

  internal::MachineFile file(root, "drives.json");
  for (auto& [key, value] : file.doc().items()) {
    // Keys longer than one character, non-letters and null values are skipped without complaint.
    if (key.size() != 1 || !std::isalpha(static_cast<unsigned char>(key[0])) || value.is_null()) continue;
    if (!value.is_object()) file.RefuseValue(key, "an object", value);
    const std::string prefix = key + ".";
    DriveConfig d;
    d.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])));
    // Optional fields left absent stay nullopt, so each query can tell "not configured" apart from
    // a configured false or zero.
    if (auto p = file.String(value, "path", prefix)) d.host_path = *p;
    d.type = file.String(value, "type", prefix);
    d.fs = file.String(value, "fs", prefix);
    d.total = file.Unsigned(value, "total", prefix);
    d.free = file.Unsigned(value, "free", prefix);
    d.ssd = file.Bool(value, "ssd", prefix);
    d.usb = file.Bool(value, "usb", prefix);
    d.system = file.Bool(value, "system", prefix);
    drives[d.letter] = d;
  }
  std::vector<DriveConfig> out;
  for (auto& [letter, d] : drives) {
    // A drive with no "path", such as D, gets root/drives/d, and that folder is created here.
    if (d.host_path.empty()) {
      d.host_path = root / "drives" / std::string(1, static_cast<char>(std::tolower(letter)));
      MakeDirs(d.host_path);
    }
    out.push_back(d);
  }
  return out;
}

internal::SysrootCached<std::vector<DriveConfig>>& Cache() {
  static auto* cache = new internal::SysrootCached<std::vector<DriveConfig>>;  // outlives exit: see SysrootCached
  return *cache;
}

}  // namespace

std::vector<DriveConfig> ConfiguredDrives() { return Cache().Get(Load); }

// The lookup ignores case, so 'd' finds D; each call copies the cached list.
std::optional<DriveConfig> FindDrive(char letter) {
  char up = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  for (const auto& d : ConfiguredDrives()) {
    if (d.letter == up) return d;
  }
  return std::nullopt;
}


// Bit 0 is A. With C and E configured, the mask is 4 | 16 = 0x14.
uint32_t LogicalDriveMask() {
  uint32_t mask = 0;
  for (const auto& d : ConfiguredDrives()) {
    if (d.letter >= 'A' && d.letter <= 'Z') mask |= 1u << (d.letter - 'A');
  }
  return mask;
}

namespace {

bool IsCdFileSystem(std::string_view t) { return t == "iso9660" || t == "udf"; }

std::optional<BlockDisk> HostDisk(const DriveConfig& d) {
  auto mount = FindMount(d.host_path);
  if (!mount) return std::nullopt;
  return PhysicalDiskOf(mount->major, mount->minor);
}

}  // namespace

// A configured type string overrides detection, and an unrecognised string gives kDriveUnknown
// rather than falling through to the mount checks.
unsigned DriveTypeOf(char letter) {
  auto d = FindDrive(letter);
  if (!d) return kDriveNoRootDir;
  if (d->type) {
    if (*d->type == "fixed") return kDriveFixed;
    if (*d->type == "removable") return kDriveRemovable;
    if (*d->type == "network") return kDriveRemote;
    if (*d->type == "cdrom") return kDriveCdrom;
    if (*d->type == "ramdisk") return kDriveRamdisk;
    return kDriveUnknown;
  }
  auto mount = FindMount(d->host_path);
  if (!mount) return kDriveNoRootDir;
  if (IsNetworkFileSystem(mount->fs_type)) return kDriveRemote;
  if (IsCdFileSystem(mount->fs_type)) return kDriveCdrom;
  auto disk = PhysicalDiskOf(mount->major, mount->minor);
  if (disk && disk->removable) return kDriveRemovable;
  return kDriveFixed;
}

std::optional<std::string> DriveFileSystemName(char letter) {
  auto d = FindDrive(letter);
  if (!d) return std::nullopt;
  if (d->fs) return *d->fs;
  auto mount = FindMount(d->host_path);
  if (!mount) return std::nullopt;
  return WindowsFileSystemName(mount->fs_type);
}

// Host figures come first, then configured values override them. A configured free sets both
// available and total_free, so a drive whose host query fails still answers when free or total is
// set.
std::optional<DriveSpace> DriveSpaceOf(char letter) {
  auto d = FindDrive(letter);
  if (!d) return std::nullopt;
  DriveSpace out;
  if (auto host = QuerySpace(d->host_path)) {
    out.available = host->available;
    out.total = host->total;
    out.total_free = host->total_free;
  } else if (!d->free && !d->total) {
    return std::nullopt;
  }
  if (d->free) out.available = out.total_free = *d->free;
  if (d->total) out.total = *d->total;
  return out;
}

// With no host disk, a configured ssd or usb flag produces a made-up disk numbered 64 plus the
// letter index, so D gets 67. Configured usb true forces bus type 7; usb false clears a detected 7
// to 0.
std::optional<DriveDisk> DrivePhysicalDisk(char letter) {
  auto d = FindDrive(letter);
  if (!d) return std::nullopt;
  std::optional<DriveDisk> out;
  if (auto disk = HostDisk(*d)) {
    out = DriveDisk{disk->number, !disk->rotational, disk->usb, BusTypeOfTransport(disk->transport)};
  } else if (d->ssd || d->usb) {
    out = DriveDisk{64u + static_cast<unsigned>(d->letter - 'A'), false, false, 0};
  }
  if (!out) return std::nullopt;
  if (d->ssd) out->ssd = *d->ssd;
  if (d->usb) {
    out->usb = *d->usb;
    if (out->usb) out->bus_type = 7;
    else if (out->bus_type == 7) out->bus_type = 0;
  }
  return out;
}

int DriveVolumeBusType(char letter) {
  auto disk = DrivePhysicalDisk(letter);
  return disk ? disk->bus_type : 0;
}

// A drive that is missing or not a directory counts as read-only; a folder with no mount found
// counts as writable.
bool DriveReadOnly(char letter) {
  auto d = FindDrive(letter);
  if (!d) return true;
  struct stat st;
  if (::stat(d->host_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
  // No write bit at all stands for the Windows read-only attribute (root
  // would pass an access() check).
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return true;
  auto mount = FindMount(d->host_path);
  return mount && mount->read_only;
}

// The first drive in letter order with system set to true wins.
char SystemDriveLetter() {
  for (const auto& d : ConfiguredDrives()) {
    if (d.system.value_or(false)) return d.letter;
  }
  return 'C';
}


// O_EXCL keeps the probe from reusing an existing file, and a name clash retries with a new random
// number, up to 16 times. The file is unlinked whatever the outcome.
bool ProbeDriveWrite(char letter, std::string_view stem, std::string_view bytes) {
  auto d = FindDrive(letter);
  if (!d) return false;
  std::random_device rd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = std::string(stem) + "-" + std::to_string(::getpid()) + "-" + std::to_string(rd()) + ".txt";
    std::filesystem::path file = d->host_path / name;
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    size_t done = 0;
    bool ok = true;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A zero-byte write counts as failure, so the loop cannot spin forever.
      if (n <= 0) {
        ok = false;
        break;
      }
      done += static_cast<size_t>(n);
    }
    // close can still report a write that failed late.
    if (::close(fd) != 0) ok = false;
    ::unlink(file.c_str());
    return ok;
  }
  return false;
}

}  // namespace platform
