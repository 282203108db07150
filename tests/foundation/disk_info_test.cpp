/*
 * Tests the drive queries against drive facts that a TestSysroot holds in drives.json, where each
 * entry gives a type, file system, sizes, SSD and USB flags, and optionally a host "path".
 * ListFixedDisks lists qualifying drives in letter order and marks whether each has the requested
 * free space. SortDiskInfos then reorders them by enough space, SSD, non-USB and free space.
 * FindLargestFreeDrive, the per-path queries and the bus-type detection read the same facts, and
 * facts.json sets machine facts such as elevation. Rewriting either file changes the result of the
 * next call.
 */
#include "foundation/disk_info.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/product_env.h"
#include "support/test_sysroot.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Decimal and binary gigabytes differ, and the threshold tests rely on it: 20 GiB is
// 21,474,836,480 bytes, which is above 10 GB and below 30 GB.
constexpr uint64_t kGB = 1000ull * 1000 * 1000;
constexpr uint64_t kGiB = 1ull << 30;

// Builds one drives.json entry. Every drive gets a total of 1000 GB, so only free space, flags,
// type and file system vary.
json Drive(const char* fs, uint64_t free, bool ssd, bool usb = false, const char* type = "fixed") {
  return {{"type", type}, {"fs", fs}, {"total", 1000 * kGB}, {"free", free}, {"ssd", ssd}, {"usb", usb}};
}

// Joins the first letter of each root into a compact string to compare the order against.
std::string Roots(const std::vector<DiskInfo>& disks) {
  std::string out;
  for (const auto& d : disks) out += d.root.substr(0, 1);
  return out;
}

// Builds a DiskInfo directly, without drives.json, for the pure ordering tests.
DiskInfo Info(char letter, bool enough, bool ssd, bool usb, uint64_t free) {
  DiskInfo d;
  d.root = std::string(1, letter) + ":/";
  d.enough = enough;
  d.ssd = ssd;
  d.usb = usb;
  d.free = free;
  return d;
}

}  // namespace

TEST(ListFixedDisks, SsdWithEnoughSpaceLeadsUntilItRunsShort) {
  testing_support::TestSysroot sysroot;
  struct Case {
    uint64_t c_free;
    const char* listed;
    const char* sorted;
  } cases[] = {
      {30 * kGB, "CD", "CD"},  // both enough: the SSD first
      {10 * kGB, "CD", "DC"},  // only D has enough
  };
  for (const auto& c : cases) {
    sysroot.WriteJson("drives.json", {{"C", Drive("NTFS", c.c_free, true)}, {"D", Drive("NTFS", 500 * kGB, false)}});
    // The listing keeps letter order and reports both drives whatever their space. Only the later
    // sort moves the drive with enough space to the front.
    auto disks = ListFixedDisks(20 * kGiB);
    EXPECT_EQ(Roots(disks), c.listed);
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(disks[0].root, "C:/");
    EXPECT_EQ(disks[0].free, c.c_free);
    EXPECT_EQ(disks[0].total, 1000 * kGB);
    // C: is the system drive in the sysroot.
    EXPECT_TRUE(disks[0].system);
    EXPECT_TRUE(disks[0].ssd);
    EXPECT_FALSE(disks[1].system);
    EXPECT_FALSE(disks[1].ssd);
    SortDiskInfos(disks);
    EXPECT_EQ(Roots(disks), c.sorted);
  }
}

TEST(ListFixedDisks, OnlyFixedNtfsOrRefsDrivesEnter) {
  testing_support::TestSysroot sysroot;
  sysroot.WriteJson("drives.json", {
                                       {"C", Drive("NTFS", 50 * kGB, false)},
                                       {"D", Drive("FAT32", 900 * kGB, true)},
                                       {"E", Drive("exFAT", 900 * kGB, true)},
                                       {"F", Drive("NTFS", 900 * kGB, true, false, "removable")},
                                       {"G", Drive("NTFS", 900 * kGB, true, false, "network")},
                                       {"H", Drive("refs", 60 * kGB, false)},
                                       {"I", Drive("NTFS", 900 * kGB, false, true)},
                                       {"J", {{"path", "/nonexistent/velmars-drive"}, {"fs", "NTFS"}}},
                                   });
  // Three drives pass: C with 50 GB, ReFS drive H with 60 GB and USB drive I. The FAT32, exFAT,
  // removable and network drives and J are left out. The file system name matches without regard
  // to case.
  auto disks = ListFixedDisks(10 * kGB);
  EXPECT_EQ(Roots(disks), "CHI");
  ASSERT_EQ(disks.size(), 3u);
  EXPECT_TRUE(disks[2].usb);
  // H and C both have enough space and neither is an SSD, so H's 60 GB puts it ahead of C's 50 GB.
  SortDiskInfos(disks);
  // The USB disk goes behind the drives that agree with it in enough and
  // SSD, whatever its free space.
  EXPECT_EQ(Roots(disks), "HCI");
}

TEST(ListFixedDisks, HostDriveCarriesItsOwnFacts) {
  testing_support::TestSysroot sysroot;
  // Without drives.json the sysroot still has a C: backed by a host folder, and real sizes are
  // read from it. A threshold of 0 is met, and the largest 64-bit value is not.
  auto disks = ListFixedDisks(0);
  ASSERT_EQ(disks.size(), 1u) << "the host folder of C: sits on a native file system";
  EXPECT_EQ(disks[0].root, "C:/");
  EXPECT_TRUE(disks[0].system);
  EXPECT_TRUE(disks[0].enough);
  EXPECT_GT(disks[0].total, 0u);
  EXPECT_LE(disks[0].free, disks[0].total);
  EXPECT_FALSE(ListFixedDisks(~0ull)[0].enough);
}

TEST(SortDiskInfos, OrdersByEnoughThenSsdThenNotUsbThenFreeStable) {
  struct Case {
    const char* name;
    std::vector<DiskInfo> disks;
    const char* expected;
  } cases[] = {
      {"enough beats everything", {Info('C', false, true, false, 900), Info('D', true, false, true, 1)}, "DC"},
      {"ssd beats usb and free", {Info('C', true, false, false, 900), Info('D', true, true, true, 1)}, "DC"},
      {"not usb beats free", {Info('C', true, true, true, 900), Info('D', true, true, false, 1)}, "DC"},
      {"more free first", {Info('C', true, true, false, 10), Info('D', true, true, false, 20)}, "DC"},
      {"ties keep letter order",
       {Info('C', true, true, false, 5), Info('D', true, true, false, 5), Info('E', true, true, false, 5)},
       "CDE"},
      {"mixed",
       {Info('C', false, false, false, 99), Info('D', true, false, true, 50), Info('E', true, false, false, 10),
        Info('F', true, true, true, 1), Info('G', true, false, false, 10)},
       "FEGDC"},
      {"empty", {}, ""},
  };
  // In the mixed case D, E, F and G have enough space. F leads as the only SSD. E and G tie at 10
  // free and keep their order. USB drive D follows them despite its 50 free, and C comes last.
  for (auto& c : cases) {
    SortDiskInfos(c.disks);
    EXPECT_EQ(Roots(c.disks), c.expected) << c.name;
  }
}

TEST(FindLargestFreeDrive, PicksTheWritableNtfsNonUsbDriveWithMostFreeSpace) {
  testing_support::TestSysroot sysroot;
  struct Case {
    const char* name;
    json drives;
    uint64_t free;
    char letter;
  } cases[] = {
      {"tie goes to the later letter",
       {{"C", Drive("NTFS", 100, true)}, {"D", Drive("NTFS", 100, false)}}, 100, 'D'},
      {"most free wins",
       {{"C", Drive("NTFS", 300, true)}, {"D", Drive("NTFS", 100, false)}, {"E", Drive("ReFS", 200, false)}}, 300,
       'C'},
      {"FAT32 never chosen",
       {{"C", Drive("NTFS", 100, true)}, {"D", Drive("FAT32", 900, false)}}, 100, 'C'},
      {"USB never chosen",
       {{"C", Drive("NTFS", 100, true)}, {"D", Drive("NTFS", 900, false, true)}}, 100, 'C'},
      {"removable never chosen",
       {{"C", Drive("NTFS", 100, true)}, {"D", Drive("NTFS", 900, false, false, "removable")}}, 100, 'C'},
      {"no drive qualifies",
       {{"C", Drive("FAT32", 100, true)}, {"D", Drive("exFAT", 900, false)}}, 0, 'C'},
      {"a drive with nothing free still counts",
       {{"C", Drive("FAT32", 100, true)}, {"E", Drive("NTFS", 0, false)}}, 0, 'E'},
  };
  // On equal free space the scan keeps the later letter, so a qualifying drive with 0 free still
  // replaces the default of 'C' with 0 free.
  for (const auto& c : cases) {
    sysroot.WriteJson("drives.json", c.drives);
    DriveFreeSpace best = FindLargestFreeDrive();
    EXPECT_EQ(best.free, c.free) << c.name;
    EXPECT_EQ(best.letter, c.letter) << c.name;
  }
}

TEST(FindLargestFreeDrive, ReadOnlyOnlyDriveGivesTheDefault) {
  testing_support::TestSysroot sysroot;
  sysroot.WriteJson("drives.json", {{"C", Drive("NTFS", 100, true)}});
  fs::path c = sysroot.Host("C:\\");
  // A read-only host folder makes the drive fail the write check, which drops the only candidate
  // and leaves the default.
  fs::permissions(c, fs::perms::owner_read | fs::perms::owner_exec);
  DriveFreeSpace best = FindLargestFreeDrive();
  // Permissions are restored before the checks, so the folder is writable again before anything
  // else touches it.
  fs::permissions(c, fs::perms::owner_all);
  EXPECT_EQ(best.free, 0u);
  EXPECT_EQ(best.letter, 'C');
  // The write test left nothing behind.
  EXPECT_TRUE(fs::is_empty(c));
}

TEST(DiskQueries, PathQueriesFollowTheDriveLetter) {
  testing_support::TestSysroot sysroot;
  json d = Drive("NTFS", 1, false, true);
  d["path"] = "/nonexistent/velmars-drive";  // no host disk: the overrides make one
  sysroot.WriteJson("drives.json", {{"C", Drive("NTFS", 1, true)}, {"D", d}});
  // Drive letters match in either case and with either separator. A path with no letter, or with
  // an unknown letter, gives an empty string. C:'s physical path depends on the host, so only its
  // prefix is checked.
  EXPECT_EQ(GetPhysicalDrivePath("C:\\Program Files").rfind("\\\\.\\PhysicalDrive", 0), 0u);
  EXPECT_EQ(GetPhysicalDrivePath("d:/games"), "\\\\.\\PhysicalDrive67");
  EXPECT_EQ(GetPhysicalDrivePath(""), "");
  EXPECT_EQ(GetPhysicalDrivePath("Q:\\x"), "");
  EXPECT_TRUE(IsSsd("C:/"));
  EXPECT_FALSE(IsSsd("D:/"));
  EXPECT_FALSE(IsSsd(""));
  EXPECT_FALSE(IsUsbDisk("C:/"));
  EXPECT_TRUE(IsUsbDisk("d:\\"));
  EXPECT_FALSE(IsUsbDisk("Q:\\"));

  // The system-drive check also ignores case, and it gives false for an empty path.
  EXPECT_TRUE(IsOnSystemDrive("c:\\users"));
  EXPECT_TRUE(IsOnSystemDrive("C:/"));
  EXPECT_FALSE(IsOnSystemDrive("D:\\"));
  EXPECT_FALSE(IsOnSystemDrive(""));
}

TEST(DiskQueries, SsdNeedsAdministratorRights) {
  testing_support::TestSysroot sysroot;
  sysroot.WriteJson("drives.json", {{"C", Drive("NTFS", 1, true)}});
  sysroot.WriteJson("facts.json", {{"elevated", false}});
  // Without elevation, SSD detection reports false even though the facts say SSD, both in IsSsd
  // and in the listing.
  EXPECT_FALSE(IsSsd("C:/"));
  EXPECT_FALSE(ListFixedDisks(0).at(0).ssd);
}

TEST(DetectVdiDiskBusType, BusOfTheDriveUnderTheImageFolder) {
  testing_support::TestSysroot sysroot;
  // The MultiInst singleton is set up for a program first, then given an install path on each
  // drive under test. Detection reads that path.
  MultiInst::Instance().InitForProgram("PlayHarbor", "");
  json usb = {{"path", "/nonexistent/velmars-drive"}, {"usb", true}};
  sysroot.WriteJson("drives.json", {{"E", usb}});
  EXPECT_EQ(VdiDiskBusType(), 0);  // not yet detected

  ASSERT_TRUE(MultiInst::Instance().SetInstallPath("E:\\Games\\PlayHarbor"));
  // Detection stores its result, which VdiDiskBusType reads back. Each call overwrites it, so the
  // failing cases below fall back to 0.
  DetectVdiDiskBusType();
  EXPECT_EQ(VdiDiskBusType(), 7);

  sysroot.WriteJson("facts.json", {{"elevated", false}});
  DetectVdiDiskBusType();
  EXPECT_EQ(VdiDiskBusType(), 0);  // the volume cannot be opened

  // An empty facts object restores the default elevation, so the next 0 comes from the unknown
  // drive Q alone.
  sysroot.WriteJson("facts.json", json::object());
  ASSERT_TRUE(MultiInst::Instance().SetInstallPath("Q:\\PlayHarbor"));
  DetectVdiDiskBusType();
  EXPECT_EQ(VdiDiskBusType(), 0);  // no such drive
}
