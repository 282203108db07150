/*
 * Reads mountinfo, statvfs and sysfs to describe the volume and the physical disk behind a host
 * path. FindMount keeps the mountinfo lines whose device number equals the path's st_dev and
 * prefers the longest mount point that contains the canonical path; ParseMountLine splits each
 * line around its lone "-" field. PhysicalDiskOf starts at /sys/dev/block/major:minor, and
 * DiskOfDevice climbs from a partition to its disk and follows a single-slave chain at most 8
 * levels deep before reading the disk's flags, transport and sorted index. The rest map these
 * findings to Windows-style values.
 */
#include "platform/volume_info.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace platform {
namespace fs = std::filesystem;

namespace {

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string DecodeOctal(std::string_view text) {
  auto isoct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape needs three octal digits after the backslash; a shorter or non-octal tail is
    // copied unchanged.
    if (text[i] == '\\' && i + 3 < text.size() && isoct(text[i + 1]) && isoct(text[i + 2]) && isoct(text[i + 3])) {
      // Three octal digits weigh 64, 8 and 1: "\040" gives 0*64+4*8+0 = 32, a blank, and "\134"
      // gives 64+24+4 = 92, a backslash.
      out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

bool HasOption(const std::string& options, std::string_view option) {
  std::stringstream ss(options);
  std::string item;
  while (std::getline(ss, item, ',')) {
    // Whole items only, so "ro" does not match an item such as "rootcontext=x".
    if (item == option) return true;
  }
  return false;
}

// Fields: id parent major:minor root mount_point options [optional...] - type source super_options
std::optional<MountEntry> ParseMountLine(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> fields;
  std::string f;
  while (in >> f) fields.push_back(f);
  auto dash = std::find(fields.begin(), fields.end(), "-");
  // Needs at least six fields and, after the "-", both a type and a source; the super-block
  // options after them are optional and checked separately below.
  if (fields.size() < 6 || dash == fields.end() || fields.end() - dash < 3) return std::nullopt;
  MountEntry e;
  // "8:1" gives major 8 and minor 1; anything else rejects the line.
  if (std::sscanf(fields[2].c_str(), "%u:%u", &e.major, &e.minor) != 2) return std::nullopt;
  e.mount_point = DecodeOctal(fields[4]);
  e.fs_type = *(dash + 1);
  e.source = DecodeOctal(*(dash + 2));
  // Read-only when either the per-mount options (field 5) or the super-block options hold "ro".
  e.read_only = HasOption(fields[5], "ro") || (dash + 3 != fields.end() && HasOption(*(dash + 3), "ro"));
  return e;
}

bool IsUnder(const std::string& path, const std::string& mount_point) {
  if (mount_point == "/") return true;
  if (path.compare(0, mount_point.size(), mount_point) != 0) return false;
  // The prefix must end at a segment boundary: "/mnt/data2" is not under "/mnt/data", but
  // "/mnt/data/x" is.
  return path.size() == mount_point.size() || path[mount_point.size()] == '/';
}

std::string ReadLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (in) std::getline(in, line);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

std::vector<std::string> Segments(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) out.push_back(part.string());
  return out;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Transport of a whole disk from its name and its device path below the
// sysfs root, the way lsblk names it.
std::string TransportOf(const std::string& name, const fs::path& device_path, const fs::path& sys_root) {
  // Segments relative to sys_root, e.g. "devices", "pci0000:00", ..., "usb2", ..., so the checks
  // below look at the bus path.
  std::vector<std::string> segs = Segments(device_path.lexically_relative(sys_root));
  auto any = [&](auto pred) { return std::any_of(segs.begin(), segs.end(), pred); };
  // Name prefixes win over the device path, so an nvme or mmc disk is never classed by a bus
  // segment further up.
  if (StartsWith(name, "nvme")) return "nvme";
  if (StartsWith(name, "loop")) return "loop";
  if (StartsWith(name, "mmcblk")) return "mmc";
  // "usb" must be followed by at least one digit ("usb2"); Digits rejects the empty rest, so a
  // bare "usb" segment does not count.
  if (any([](const std::string& s) { return StartsWith(s, "usb") && Digits(s.substr(3)); })) return "usb";
  if (StartsWith(name, "vd") || any([](const std::string& s) { return StartsWith(s, "virtio"); })) return "virtio";
  for (size_t i = 0; i < segs.size(); ++i) {
    if (StartsWith(segs[i], "ata") && Digits(segs[i].substr(3))) {
      // libata names a SATA link's negotiated speed; a parallel port has none.
      fs::path port = sys_root;
      // The port directory is sys_root joined with every segment up to and including the "ataN"
      // one.
      for (size_t j = 0; j <= i; ++j) port /= segs[j];
      std::error_code ec;
      // An unreadable port directory yields no entries and so "ata".
      for (const auto& entry : fs::directory_iterator(port, ec)) {
        std::string link = entry.path().filename().string();
        if (!StartsWith(link, "link")) continue;
        std::string spd = ReadLine(entry.path() / "ata_link" / link / "sata_spd");
        if (!spd.empty() && spd != "<unknown>") return "sata";
      }
      return "ata";
    }
  }
  // SAS, FC and iSCSI device paths also contain a "hostN" segment, so they must be tested before
  // the generic scsi check.
  if (any([](const std::string& s) { return StartsWith(s, "end_device-"); })) return "sas";
  if (any([](const std::string& s) { return StartsWith(s, "rport-"); })) return "fc";
  if (any([](const std::string& s) { return StartsWith(s, "session") && Digits(s.substr(7)); })) return "iscsi";
  if (any([](const std::string& s) { return StartsWith(s, "host") && Digits(s.substr(4)); })) return "scsi";
  return "";
}

unsigned DiskNumber(const std::string& name, const fs::path& sys_root) {
  std::vector<std::string> names;
  std::error_code ec;
  // On an error the list stays empty and the disk gets index 0.
  for (const auto& entry : fs::directory_iterator(sys_root / "block", ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  auto it = std::find(names.begin(), names.end(), name);
  // A name missing from /sys/block gets the list's size, e.g. 3 with three entries.
  return static_cast<unsigned>(it - names.begin());
}

std::optional<BlockDisk> DiskOfDevice(fs::path device, const fs::path& sys_root, int depth) {
  std::error_code ec;
  // Caps the slave chain at 8 levels so a deep or cyclic stack of mapper devices ends.
  if (depth > 8) return std::nullopt;
  device = fs::canonical(device, ec);
  if (ec) return std::nullopt;
  // A partition's sysfs directory holds a "partition" file and sits inside its disk's directory,
  // e.g. .../sda/sda1 leads to .../sda.
  if (fs::exists(device / "partition", ec)) device = device.parent_path();
  std::vector<fs::path> slaves;
  for (const auto& entry : fs::directory_iterator(device / "slaves", ec)) slaves.push_back(entry.path());
  // A device built on several slaves, such as a RAID over two disks, has no single physical disk.
  if (slaves.size() > 1) return std::nullopt;
  if (slaves.size() == 1) return DiskOfDevice(slaves.front(), sys_root, depth + 1);

  BlockDisk disk;
  disk.name = device.filename().string();
  disk.number = DiskNumber(disk.name, sys_root);
  // A missing or unreadable file reads as "" and so counts as rotational; only an explicit "0"
  // clears it.
  disk.rotational = ReadLine(device / "queue" / "rotational") != "0";
  disk.removable = ReadLine(device / "removable") == "1";
  disk.transport = TransportOf(disk.name, device, sys_root);
  disk.usb = disk.transport == "usb";
  return disk;
}

}  // namespace

std::optional<MountEntry> FindMount(const fs::path& host_path, const fs::path& mountinfo) {
  struct stat st;
  // stat supplies the device numbers matched against each line; a missing path gives nullopt.
  if (::stat(host_path.c_str(), &st) != 0) return std::nullopt;
  std::error_code ec;
  std::string resolved = fs::canonical(host_path, ec).string();
  // When the path cannot be canonicalized, the prefix test uses it as given.
  if (ec) resolved = host_path.string();
  unsigned maj = major(st.st_dev), min = minor(st.st_dev);

  std::ifstream in(mountinfo);
  std::string line;
  std::optional<MountEntry> best;
  bool best_prefixes = false;
  while (std::getline(in, line)) {
    auto e = ParseMountLine(line);
    if (!e || e->major != maj || e->minor != min) continue;
    bool prefixes = IsUnder(resolved, e->mount_point);
    // Later lines are mounted over earlier ones at the same point.
    if (!best || (prefixes && (!best_prefixes || e->mount_point.size() >= best->mount_point.size()))) {
      best = e;
      best_prefixes = prefixes;
    }
  }
  return best;
}

namespace {

SpaceInfo SpaceOf(const struct statvfs& sv) {
  SpaceInfo s;
  // f_blocks and the other counts are in f_frsize units; f_bsize is used only when f_frsize is 0.
  uint64_t unit = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
  s.total = static_cast<uint64_t>(sv.f_blocks) * unit;
  s.available = static_cast<uint64_t>(sv.f_bavail) * unit;
  s.total_free = static_cast<uint64_t>(sv.f_bfree) * unit;
  return s;
}

}  // namespace

std::optional<SpaceInfo> QuerySpace(const fs::path& host_path) {
  struct statvfs sv;
  if (::statvfs(host_path.c_str(), &sv) != 0) return std::nullopt;
  return SpaceOf(sv);
}

std::optional<SpaceInfo> QuerySpaceAt(int fd) {
  struct statvfs sv;
  if (::fstatvfs(fd, &sv) != 0) return std::nullopt;
  return SpaceOf(sv);
}

std::optional<BlockDisk> PhysicalDiskOf(unsigned major, unsigned minor, const fs::path& sys_root) {
  if (major == 0) return std::nullopt;
  // e.g. "/sys/dev/block/8:1", a link that canonical() resolves to the device's directory.
  fs::path dev = sys_root / "dev" / "block" / (std::to_string(major) + ":" + std::to_string(minor));
  std::error_code ec;
  if (!fs::exists(dev, ec)) return std::nullopt;
  return DiskOfDevice(dev, sys_root, 0);
}

int BusTypeOfTransport(std::string_view transport) {
  struct Entry {
    std::string_view name;
    int bus;
  };
  static constexpr Entry kTable[] = {
      {"scsi", 1}, {"ata", 3}, {"fc", 6}, {"usb", 7}, {"iscsi", 9}, {"sas", 10}, {"sata", 11},
      {"mmc", 13}, {"virtio", 14}, {"loop", 15}, {"nvme", 17},
  };
  for (const auto& e : kTable) {
    // Linear scan by exact name; a name not in the table falls through to 0.
    if (e.name == transport) return e.bus;
  }
  return 0;
}

std::string WindowsFileSystemName(std::string_view linux_fs_type) {
  static constexpr std::string_view kNative[] = {"ext2",  "ext3",  "ext4",    "xfs",   "btrfs",
                                                 "f2fs",  "zfs",   "ntfs",    "ntfs3", "overlay", "tmpfs"};
  for (auto n : kNative) {
    // Each listed type reports "NTFS", whatever its real features.
    if (n == linux_fs_type) return "NTFS";
  }
  if (linux_fs_type == "vfat") return "FAT32";
  if (linux_fs_type == "exfat") return "exFAT";
  std::string out(linux_fs_type);
  // Any other type is upper-cased as is, e.g. "squashfs" becomes "SQUASHFS".
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool IsNetworkFileSystem(std::string_view t) {
  static constexpr std::string_view kNetwork[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "9p",
                                                  "fuse.sshfs", "sshfs", "afs", "ceph", "glusterfs", "fuse.glusterfs"};
  // Exact match only, which is why both "sshfs" and "fuse.sshfs" are listed.
  return std::find(std::begin(kNetwork), std::end(kNetwork), t) != std::end(kNetwork);
}

}  // namespace platform
