// Folder choice through the folder_picker program of the settings: what it
// prints is mapped back to a drive path; cancelling, paths outside every
// drive and overlong paths give nothing.
#include "platform/folder_picker.h"

#include <poll.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/sysroot.h"
#include "support/test_sysroot.h"

namespace {

namespace fs = std::filesystem;

// Starts the picker and follows its output to the end, as a UI loop does.
std::optional<std::string> Pick() {
  std::unique_ptr<platform::FolderPicker> picker = platform::FolderPicker::Start();
  if (!picker) return std::nullopt;
  while (!picker->ReadReady()) {
    pollfd p{picker->fd(), POLLIN, 0};
    ::poll(&p, 1, -1);
  }
  return picker->Result();
}

TEST(FolderPickerTest, HostPathsMapBackToDrivePaths) {
  testing_support::TestSysroot sysroot;
  const fs::path e_root = sysroot.path() / "elsewhere" / "e-drive";
  fs::create_directories(e_root / "Games");
  sysroot.WriteJson("drives.json", {{"E", {{"path", e_root.string()}, {"fs", "NTFS"}}}});
  platform::ResetSysrootCaches();
  const fs::path c_root = sysroot.path() / "drives" / "c";
  fs::create_directories(c_root / "Apps" / "Deep");
  EXPECT_EQ(platform::DrivePathOfHost(c_root / "Apps" / "Deep"), "C:\\Apps\\Deep");
  EXPECT_EQ(platform::DrivePathOfHost(c_root), "C:\\");
  EXPECT_EQ(platform::DrivePathOfHost(e_root / "Games"), "E:\\Games");
  EXPECT_EQ(platform::DrivePathOfHost(c_root / "Apps" / ".." / "Apps"), "C:\\Apps");
  EXPECT_FALSE(platform::DrivePathOfHost("/tmp"));
  EXPECT_FALSE(platform::DrivePathOfHost(sysroot.path() / "drives" / "cc"));
}

TEST(FolderPickerTest, PickerOutputCancelAndLimits) {
  testing_support::TestSysroot sysroot;
  const fs::path c_root = sysroot.path() / "drives" / "c";
  fs::create_directories(c_root / "Games");
  struct Case {
    std::vector<std::string> picker;
    std::optional<std::string> picked;
  } cases[] = {
      {{"echo", (c_root / "Games").string()}, "C:\\Games"},
      {{"printf", "%s\r\n", (c_root / "Games").string()}, "C:\\Games"},
      {{"false"}, std::nullopt},                      // cancelled
      {{"true"}, std::nullopt},                       // nothing printed
      {{"echo", "/usr/share"}, std::nullopt},         // outside every drive
      {{"no-such-picker-program"}, std::nullopt},     // cannot start
      {{"echo", (c_root / std::string(270, 'a')).string()}, std::nullopt},  // longer than 260
  };
  for (const auto& c : cases) {
    sysroot.WriteJson("settings.json", {{"folder_picker", c.picker}});
    platform::ResetSysrootCaches();
    EXPECT_EQ(Pick(), c.picked) << c.picker.front();
  }
  sysroot.WriteJson("settings.json", {{"folder_picker", "false"}});  // a string names the program alone
  platform::ResetSysrootCaches();
  EXPECT_FALSE(Pick());
}

}  // namespace
