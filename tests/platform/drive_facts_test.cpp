/*
 * Tests the per-letter drive facts. Entries in the sysroot's drives.json override the facts, and
 * letters without an entry are answered from the host folder behind the drive and its mount.
 * Covered are the letter mask, drive type, file system name, free space, physical disk and bus
 * type, the system drive letter, the read-only state taken from the folder's write bits, and a
 * write probe that must leave existing files and links untouched.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/drives.h"
#include "platform/volume_info.h"
#include "support/test_sysroot.h"

namespace fs = std::filesystem;
using namespace platform;

TEST(DriveFacts, OverridesWinOverTheHost) {
  testing_support::TestSysroot sysroot;
  // D sets size and file system, E and F set disk traits, and G points its folder at a path that
  // does not exist.
  sysroot.WriteJson("drives.json", {
                                       {"D", {{"fs", "FAT32"}, {"total", 1000}, {"free", 400}}},
                                       {"E", {{"type", "removable"}, {"ssd", true}}},
                                       {"F", {{"type", "network"}, {"usb", true}}},
                                       {"G", {{"path", "/nonexistent/velmars-drive"}, {"free", 5}}},
                                   });
  // Bit n stands for letter 'A'+n: C is bit 2 through G at bit 6, so C is present even though it
  // has no entry here.
  EXPECT_EQ(LogicalDriveMask(), (1u << 2) | (1u << 3) | (1u << 4) | (1u << 5) | (1u << 6));
  EXPECT_EQ(DriveTypeOf('D'), kDriveFixed);
  // A lowercase letter gives the same answer as uppercase.
  EXPECT_EQ(DriveTypeOf('e'), kDriveRemovable);
  EXPECT_EQ(DriveTypeOf('F'), kDriveRemote);
  // G is still in the mask, but its missing folder makes its type no-root-dir.
  EXPECT_EQ(DriveTypeOf('G'), kDriveNoRootDir);  // its folder does not exist
  EXPECT_EQ(DriveTypeOf('Z'), kDriveNoRootDir);

  EXPECT_EQ(DriveFileSystemName('D'), "FAT32");
  EXPECT_FALSE(DriveFileSystemName('G'));
  EXPECT_FALSE(DriveFileSystemName('Z'));

  auto d = DriveSpaceOf('D');
  ASSERT_TRUE(d);
  EXPECT_EQ(d->total, 1000u);
  EXPECT_EQ(d->available, 400u);
  // When only free is given, both available and total_free take that value (400).
  EXPECT_EQ(d->total_free, 400u);
  auto g = DriveSpaceOf('G');  // only the override answers
  ASSERT_TRUE(g);
  EXPECT_EQ(g->available, 5u);
  EXPECT_EQ(g->total, 0u);  // nothing tells
  EXPECT_FALSE(DriveSpaceOf('Z'));

  auto e = DrivePhysicalDisk('E');
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->ssd);
  auto f = DrivePhysicalDisk('F');
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->usb);
  // The network override gives bus type 7, and DriveVolumeBusType reports the same value for the
  // letter.
  EXPECT_EQ(f->bus_type, 7);
  EXPECT_EQ(DriveVolumeBusType('F'), 7);
  // A letter with no drive gives bus type 0 instead of nothing.
  EXPECT_EQ(DriveVolumeBusType('Z'), 0);
}

TEST(DriveFacts, HostFactsOfTheDriveFolder) {
  testing_support::TestSysroot sysroot;
  fs::path c = sysroot.Host("C:\\");
  auto mount = FindMount(c);
  ASSERT_TRUE(mount);
  // C has no override, so its name is the host mount's fs_type passed through
  // WindowsFileSystemName.
  EXPECT_EQ(DriveFileSystemName('C'), WindowsFileSystemName(mount->fs_type));
  auto space = DriveSpaceOf('C');
  auto host = QuerySpace(c);
  ASSERT_TRUE(space && host);
  EXPECT_EQ(space->total, host->total);
  auto disk = PhysicalDiskOf(mount->major, mount->minor);
  auto drive_disk = DrivePhysicalDisk('C');
  // The drive has disk facts exactly when the host found a disk behind the mount.
  ASSERT_EQ(disk.has_value(), drive_disk.has_value());
  if (disk) {
    // ssd is the opposite of the host's rotational flag, and the bus type comes from the
    // transport.
    EXPECT_EQ(drive_disk->ssd, !disk->rotational);
    EXPECT_EQ(drive_disk->usb, disk->usb);
    EXPECT_EQ(drive_disk->bus_type, BusTypeOfTransport(disk->transport));
  }
}

TEST(DriveFacts, SystemDriveIsCUnlessAnotherSaysSo) {
  testing_support::TestSysroot sysroot;
  // Without drives.json the system drive is C; an entry with system true moves it to D.
  EXPECT_EQ(SystemDriveLetter(), 'C');
  sysroot.WriteJson("drives.json", {{"D", {{"system", true}}}});
  EXPECT_EQ(SystemDriveLetter(), 'D');
}

TEST(DriveFacts, ReadOnlyAttributeIsAFolderWithoutWriteBits) {
  testing_support::TestSysroot sysroot;
  sysroot.WriteJson("drives.json", {{"D", nlohmann::json::object()}});
  // D has an empty override, so its folder is made and is writable, which means not read-only.
  EXPECT_FALSE(DriveReadOnly('D'));
  fs::path d = sysroot.Host("D:\\");
  // Removing every write bit is enough to make the drive read-only.
  fs::permissions(d, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::others_read);
  EXPECT_TRUE(DriveReadOnly('D'));
  // Restoring owner rights lets the sysroot be removed afterwards.
  fs::permissions(d, fs::perms::owner_all);
  // A letter with no drive counts as read-only.
  EXPECT_TRUE(DriveReadOnly('Z'));
}

TEST(DriveFacts, WriteProbeNeverTouchesExistingFilesAndLeavesNothing) {
  testing_support::TestSysroot sysroot;
  fs::path c = sysroot.Host("C:\\");
  // A user's file of the same name and a link planted where a fixed name
  // would be written stay as they are.
  std::ofstream(c / "velmars_temp.txt") << "precious";
  // The link's target does not exist, so following the link to write would create the victim file.
  fs::create_symlink(sysroot.path() / "victim", c / "velmars_temp.lnk");
  auto before = std::distance(fs::directory_iterator(c), fs::directory_iterator());

  // The probe gets a name prefix and 114 bytes of content and should report the drive as writable.
  EXPECT_TRUE(ProbeDriveWrite('C', "velmars_temp", std::string(114, 'x')));

  // The same number of entries afterwards means the probe's own file is gone and nothing was
  // added.
  EXPECT_EQ(std::distance(fs::directory_iterator(c), fs::directory_iterator()), before);
  std::ifstream in(c / "velmars_temp.txt");
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "precious");
  EXPECT_FALSE(fs::exists(sysroot.path() / "victim"));
  EXPECT_FALSE(ProbeDriveWrite('Z', "velmars_temp", "x"));
}

TEST(DriveFacts, WriteProbeFailsWhereNothingCanBeCreated) {
  testing_support::TestSysroot sysroot;
  // sysfs refuses new files even to root.
  sysroot.WriteJson("drives.json", {{"S", {{"path", "/sys/kernel"}}}});
  if (!fs::is_directory("/sys/kernel")) GTEST_SKIP() << "no sysfs";
  EXPECT_FALSE(ProbeDriveWrite('S', "velmars_temp", "x"));
}
