/*
 * Tests mount lookup, physical disk discovery and the Windows-style names for buses and file
 * systems. FakeSys builds a small sysfs inside a TestSysroot. Disk writes queue/rotational and
 * removable, then links the device into dev/block as major:minor and into block/ by name.
 * Partition nests a device inside its disk, and Virtual adds a disk under virtual/block with a
 * slaves folder of links. FindMount reads mountinfo tables written with fmt. A last test compares
 * the host's own results with findmnt, df and lsblk, run through Tool.
 */
#include "platform/volume_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "support/test_sysroot.h"

namespace fs = std::filesystem;
using namespace platform;

namespace {

// Makes the parent folders first, so a deep sysfs path can be written in one call.
void WriteText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// Gives the device numbers of the file system holding p; the FindMount tests write these into the
// major:minor column of mountinfo.
std::pair<unsigned, unsigned> DevOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return {major(st.st_dev), minor(st.st_dev)};
}

// Runs a host tool (no shell) and returns its trimmed output, or nullopt
// when the tool is missing or fails.
std::optional<std::string> Tool(const std::vector<std::string>& argv) {
  std::string out;
  // Any nonzero result, a missing tool included, gives nullopt.
  if (testing_support::RunProgram(argv, &out) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  // Leading spaces are cut after the trailing ones, so right-aligned columns such as lsblk's ROTA
  // compare as bare values; output of only spaces ends up empty.
  size_t start = out.find_first_not_of(' ');
  return start == std::string::npos ? "" : out.substr(start);
}

// A fake sysfs: block devices under devices/, linked from dev/block and block/.
class FakeSys {
 public:
  explicit FakeSys(const fs::path& root) : root_(root) {}
  const fs::path& root() const { return root_; }

  // A whole disk at `device_dir` (relative to devices/), e.g.
  // "pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda".
  fs::path Disk(const std::string& device_dir, unsigned maj, unsigned min, bool rotational, bool removable) {
    // The folders above the disk name form its device path, and the cases rely on parts of it
    // (ata1, usb2, nvme, virtio1) to give the transport.
    fs::path dir = root_ / "devices" / device_dir;
    WriteText(dir / "queue" / "rotational", rotational ? "1\n" : "0\n");
    WriteText(dir / "removable", removable ? "1\n" : "0\n");
    Link(dir, maj, min);
    fs::create_directories(root_ / "block");
    // Only disks get a block/ link, never partitions, and the disk numbering counts these links.
    fs::create_symlink(dir, root_ / "block" / dir.filename());
    return dir;
  }
  fs::path Partition(const fs::path& disk, const std::string& name, unsigned maj, unsigned min) {
    fs::path dir = disk / name;
    // The partition file marks the folder as a partition; the folder sits inside its disk's
    // folder.
    WriteText(dir / "partition", "1\n");
    Link(dir, maj, min);
    return dir;
  }
  // A virtual device (dm-0, md0) over `slaves`.
  fs::path Virtual(const std::string& name, unsigned maj, unsigned min, const std::vector<fs::path>& slaves) {
    // Virtual devices are made rotational and not removable, and they also appear in block/, so
    // they take a place in the numbering.
    fs::path dir = Disk("virtual/block/" + name, maj, min, true, false);
    fs::create_directories(dir / "slaves");
    // Each slave link carries the slave's own folder name, e.g. slaves/nvme0n1p2.
    for (const auto& s : slaves) fs::create_symlink(s, dir / "slaves" / s.filename());
    return dir;
  }

 private:
  void Link(const fs::path& dir, unsigned maj, unsigned min) {
    fs::create_directories(root_ / "dev" / "block");
    // dev/block/<major>:<minor> is how a device is reached by its numbers, e.g. dev/block/8:1 for
    // sda1.
    fs::create_symlink(dir, root_ / "dev" / "block" / fmt::format("{}:{}", maj, min));
  }
  fs::path root_;
};

}  // namespace

TEST(FindMount, PicksTheEntryOfTheDeviceWithTheLongestPrefixAndDecodesEscapes) {
  testing_support::TestSysroot sysroot;
  fs::path dir = sysroot.path() / "my disk";
  fs::create_directories(dir);
  auto [maj, min] = DevOf(dir);
  std::string resolved = fs::canonical(dir).string();
  // Replaces the last name with the \040 escape that mountinfo uses for a space, so FindMount has
  // to decode it to match.
  std::string escaped = resolved.substr(0, resolved.rfind('/')) + "/my\\040disk";
  // Entry 20 has the right device but a shorter mount point, 23 has the right device but an
  // unrelated point, and 21 has the same point on another device (maj+1:min+7). Only 22 matches
  // both the device and the longest prefix.
  std::string table = fmt::format(
      "20 1 {0}:{1} / / rw,relatime - ext4 /dev/root rw\n"
      "21 20 {2}:{3} / {4} rw - tmpfs tmpfs rw\n"
      "22 20 {0}:{1} / {5} ro,relatime - xfs /dev/sdz1 rw\n"
      "23 20 {0}:{1} / /elsewhere rw shared:5 - btrfs /dev/sdy rw\n",
      maj, min, maj + 1, min + 7, escaped, escaped);
  fs::path mountinfo = sysroot.path() / "mountinfo";
  WriteText(mountinfo, table);

  auto m = FindMount(dir, mountinfo);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->fs_type, "xfs");
  EXPECT_EQ(m->source, "/dev/sdz1");
  // The mount point comes back decoded and equal to the canonical folder.
  EXPECT_EQ(m->mount_point, resolved);
  // read_only follows the ro among entry 22's mount options, even though the options after the
  // dash say rw.
  EXPECT_TRUE(m->read_only);
  EXPECT_EQ(m->major, maj);
}

TEST(FindMount, MissingPathOrDeviceGivesNothing) {
  testing_support::TestSysroot sysroot;
  fs::path mountinfo = sysroot.path() / "mountinfo";
  // 999:999 matches no device, so even an existing folder gets no entry; a missing path gives
  // nothing as well.
  WriteText(mountinfo, "20 1 999:999 / / rw - ext4 /dev/x rw\n");
  EXPECT_FALSE(FindMount(sysroot.path() / "absent", mountinfo));
  EXPECT_FALSE(FindMount(sysroot.path(), mountinfo));
}

TEST(PhysicalDiskOf, FollowsPartitionsAndSingleSlavesButNotSpannedVolumes) {
  testing_support::TestSysroot sysroot;
  FakeSys sys(sysroot.path() / "sys");
  fs::path sda = sys.Disk("pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda", 8, 0, true, false);
  fs::path sda1 = sys.Partition(sda, "sda1", 8, 1);
  fs::path sdb = sys.Disk("pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb", 8, 16,
                          false, true);
  fs::path sdb1 = sys.Partition(sdb, "sdb1", 8, 17);
  fs::path nvme = sys.Disk("pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1", 259, 0, false, false);
  fs::path nvme_p2 = sys.Partition(nvme, "nvme0n1p2", 259, 2);
  // dm-0 sits over one partition, md0 over partitions of two disks, and dm-1 over md0. These give
  // the single-slave, spanned and nested cases.
  sys.Virtual("dm-0", 253, 0, {nvme_p2});
  sys.Virtual("md0", 9, 0, {sda1, sdb1});
  sys.Virtual("dm-1", 253, 1, {fs::path(sys.root() / "devices/virtual/block/md0")});
  // vda has no partition, so its numbers point at the disk itself.
  sys.Disk("pci0000:00/0000:00:02.0/virtio1/block/vda", 254, 0, true, false);

  struct Case {
    unsigned maj, min;
    bool found;
    std::string name, transport;
    bool rotational, removable, usb;
  } cases[] = {
      {8, 1, true, "sda", "ata", true, false, false},
      {8, 17, true, "sdb", "usb", false, true, true},
      {259, 2, true, "nvme0n1", "nvme", false, false, false},
      {253, 0, true, "nvme0n1", "nvme", false, false, false},  // mapper over one partition
      {9, 0, false, "", "", false, false, false},              // RAID over two disks
      {253, 1, false, "", "", false, false, false},            // mapper over that RAID
      {254, 0, true, "vda", "virtio", true, false, false},
      {0, 42, false, "", "", false, false, false},             // overlay, tmpfs
      {7, 7, false, "", "", false, false, false},              // not in sysfs
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}:{}", c.maj, c.min));
    auto disk = PhysicalDiskOf(c.maj, c.min, sys.root());
    // ASSERT ends the test at the first case whose presence is wrong, so the fields are read only
    // when a disk was expected.
    ASSERT_EQ(disk.has_value(), c.found);
    if (!disk) continue;
    EXPECT_EQ(disk->name, c.name);
    EXPECT_EQ(disk->transport, c.transport);
    EXPECT_EQ(disk->rotational, c.rotational);
    EXPECT_EQ(disk->removable, c.removable);
    EXPECT_EQ(disk->usb, c.usb);
  }
  // Numbered by their place among block/, sorted by name.
  EXPECT_EQ(PhysicalDiskOf(8, 1, sys.root())->number, 4u);  // dm-0 dm-1 md0 nvme0n1 sda sdb vda
  EXPECT_NE(PhysicalDiskOf(8, 1, sys.root())->number, PhysicalDiskOf(8, 17, sys.root())->number);
}

TEST(PhysicalDiskOf, TellsSataFromParallelAtaBySataLinkSpeed) {
  testing_support::TestSysroot sysroot;
  FakeSys sys(sysroot.path() / "sys");
  sys.Disk("pci0000:00/0000:00:1f.2/ata3/host2/target2:0:0/2:0:0:0/block/sdc", 8, 32, false, false);
  // sata_spd sits under the ata port's link folder, beside the host path and not under the disk. A
  // speed there makes sdc sata, while <unknown> for ata4 leaves sdd as ata.
  WriteText(sys.root() / "devices/pci0000:00/0000:00:1f.2/ata3/link3/ata_link/link3/sata_spd", "6.0 Gbps\n");
  sys.Disk("pci0000:00/0000:00:1f.1/ata4/host3/target3:0:0/3:0:0:0/block/sdd", 8, 48, true, false);
  WriteText(sys.root() / "devices/pci0000:00/0000:00:1f.1/ata4/link4/ata_link/link4/sata_spd", "<unknown>\n");
  // sde has port- and end_device- folders on its path and is expected as sas; sdf has neither and
  // is expected as scsi.
  sys.Disk("pci0000:00/0000:00:10.0/host0/port-0:0/end_device-0:0/target0:0:0/0:0:0:0/block/sde", 8, 64, true,
           false);
  sys.Disk("pci0000:00/0000:00:10.0/host1/target1:0:0/1:0:0:0/block/sdf", 8, 80, true, false);

  EXPECT_EQ(PhysicalDiskOf(8, 32, sys.root())->transport, "sata");
  EXPECT_EQ(PhysicalDiskOf(8, 48, sys.root())->transport, "ata");
  EXPECT_EQ(PhysicalDiskOf(8, 64, sys.root())->transport, "sas");
  EXPECT_EQ(PhysicalDiskOf(8, 80, sys.root())->transport, "scsi");
}

TEST(BusTypeOfTransport, MapsToWindowsNumbering) {
  struct Case {
    const char* transport;
    int bus;
  } cases[] = {{"usb", 7},  {"sata", 11}, {"ata", 3},    {"nvme", 17}, {"sas", 10}, {"scsi", 1},
               {"virtio", 14}, {"loop", 15}, {"mmc", 13}, {"fc", 6},    {"iscsi", 9}, {"", 0}, {"weird", 0}};
  // Empty and unknown transports both map to 0.
  for (const auto& c : cases) EXPECT_EQ(BusTypeOfTransport(c.transport), c.bus) << c.transport;
}

TEST(WindowsFileSystemName, NativeAsNtfsFatAsFat32) {
  struct Case {
    const char* linux_fs;
    const char* windows;
  } cases[] = {{"ext4", "NTFS"},  {"xfs", "NTFS"},     {"btrfs", "NTFS"}, {"f2fs", "NTFS"},
               {"zfs", "NTFS"},   {"ntfs3", "NTFS"},   {"overlay", "NTFS"}, {"tmpfs", "NTFS"},
               {"vfat", "FAT32"}, {"exfat", "exFAT"},  {"iso9660", "ISO9660"}, {"nfs4", "NFS4"}};
  // Among these cases, every native or in-memory file system maps to NTFS; vfat, exfat, iso9660
  // and nfs4 each get a name of their own.
  for (const auto& c : cases) EXPECT_EQ(WindowsFileSystemName(c.linux_fs), c.windows) << c.linux_fs;
  EXPECT_TRUE(IsNetworkFileSystem("nfs4"));
  EXPECT_TRUE(IsNetworkFileSystem("cifs"));
  EXPECT_FALSE(IsNetworkFileSystem("ext4"));
}

// The host's own facts agree with findmnt, df and lsblk.
TEST(HostVolume, AgreesWithFindmntDfAndLsblk) {
  testing_support::TestSysroot sysroot;
  fs::path dir = sysroot.path();
  auto mount = FindMount(dir);
  ASSERT_TRUE(mount) << "every existing folder has a mount";

  // findmnt -T resolves the folder to the mount that holds it, which is the same question
  // FindMount answers; -n drops the header.
  auto fstype = Tool({"findmnt", "-n", "-o", "FSTYPE", "-T", dir.string()});
  if (!fstype) GTEST_SKIP() << "findmnt not available";
  EXPECT_EQ(mount->fs_type, *fstype);
  auto target = Tool({"findmnt", "-n", "-o", "TARGET", "-T", dir.string()});
  ASSERT_TRUE(target);
  EXPECT_EQ(mount->mount_point, *target);

  auto space = QuerySpace(dir);
  ASSERT_TRUE(space);
  auto df = Tool({"df", "-B1", "--output=size,avail", dir.string()});
  ASSERT_TRUE(df) << "df is part of coreutils";
  // df prints a header line first, so parsing starts after the first newline.
  std::istringstream in(df->substr(df->find('\n') + 1));
  uint64_t size = 0, avail = 0;
  in >> size >> avail;
  EXPECT_EQ(space->total, size);
  // Other tests write meanwhile: free space agrees within 256 MiB.
  uint64_t diff = space->available > avail ? space->available - avail : avail - space->available;
  EXPECT_LT(diff, uint64_t{256} << 20);

  // The mount entry's device numbers lead to the disk; a folder on overlay or tmpfs gives none,
  // and the rest is skipped.
  auto disk = PhysicalDiskOf(mount->major, mount->minor);
  if (!disk) GTEST_SKIP() << "the folder is on " << mount->fs_type << " with no single block device";
  std::string dev = "/dev/" + disk->name;
  // -d lists the device alone without its partitions; ROTA and RM print 1 or 0.
  auto rota = Tool({"lsblk", "-d", "-n", "-o", "ROTA", dev});
  if (!rota) GTEST_SKIP() << "lsblk cannot see " << dev;
  EXPECT_EQ(disk->rotational, *rota == "1");
  auto rm = Tool({"lsblk", "-d", "-n", "-o", "RM", dev});
  ASSERT_TRUE(rm);
  EXPECT_EQ(disk->removable, *rm == "1");
  auto tran = Tool({"lsblk", "-d", "-n", "-o", "TRAN", dev});
  ASSERT_TRUE(tran);
  // Older lsblk leaves virtio disks without a transport.
  if (!tran->empty()) {
    EXPECT_EQ(disk->transport, *tran);
  }
}
