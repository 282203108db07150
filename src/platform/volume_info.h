// What the host file system says about the volume and the disk under a
// folder: statvfs for sizes, /proc/self/mountinfo for the file-system type,
// sysfs for the physical disk (rotational, USB, transport).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// One line of mountinfo.
struct MountEntry {
  unsigned major = 0;
  unsigned minor = 0;
  std::string mount_point;  // octal escapes (\040) decoded
  std::string fs_type;      // "ext4", "vfat", "fuse.sshfs", ...
  std::string source;       // "/dev/vda", "tmpfs", ...
  bool read_only = false;   // per-mount or super-block "ro"
};

// The mount that holds `host_path`: the entry whose device is the path's
// st_dev, the longest mount point that prefixes the resolved path among
// several. nullopt when the path does not exist or the table has no match.
// `mountinfo` is a seam for tests.
std::optional<MountEntry> FindMount(const std::filesystem::path& host_path,
                                    const std::filesystem::path& mountinfo = "/proc/self/mountinfo");

// Sizes of the file system under `host_path` (statvfs), in bytes.
struct SpaceInfo {
  uint64_t total = 0;
  uint64_t available = 0;   // to an unprivileged caller (f_bavail)
  uint64_t total_free = 0;  // including the reserved blocks (f_bfree)
};
std::optional<SpaceInfo> QuerySpace(const std::filesystem::path& host_path);
// The same for the file system of an open file or folder (O_PATH is enough).
std::optional<SpaceInfo> QuerySpaceAt(int fd);

// The whole disk under a block device, as sysfs describes it.
struct BlockDisk {
  std::string name;          // "sda", "nvme0n1", "vda"
  unsigned number = 0;       // index of `name` among /sys/block, sorted
  bool rotational = true;    // queue/rotational
  bool removable = false;    // removable
  bool usb = false;          // a "usb" segment in the device path
  std::string transport;     // "usb", "sata", "ata", "nvme", "sas", "scsi", "virtio", ...
};

// The physical disk that holds block device major:minor: a partition leads
// to its disk, a mapper or RAID device with one slave to that slave's disk.
// nullopt for a device that is not in sysfs (overlay, tmpfs: major 0) or
// that spans several slave devices. `sys_root` is a seam for tests.
std::optional<BlockDisk> PhysicalDiskOf(unsigned major, unsigned minor,
                                        const std::filesystem::path& sys_root = "/sys");

// Windows STORAGE_BUS_TYPE of a transport name: usb 7, sata 11, ata 3,
// nvme 17, sas 10, scsi 1, fc 6, iscsi 9, mmc 13, virtio 14 (a paravirtual
// disk: BusTypeVirtual), loop 15 (a file-backed disk); anything else 0.
int BusTypeOfTransport(std::string_view transport);

// The name Windows would report for a Linux file-system type: the native
// ones (ext2/3/4, xfs, btrfs, f2fs, zfs, ntfs, ntfs3, overlay, tmpfs)
// "NTFS", vfat "FAT32", exfat "exFAT"; any other upper-cased.
std::string WindowsFileSystemName(std::string_view linux_fs_type);

// True for file systems reached over the network (nfs, cifs, sshfs, ...).
bool IsNetworkFileSystem(std::string_view linux_fs_type);

}  // namespace platform
