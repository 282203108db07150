// Folder choice through the folder_picker program of the settings: what it
// prints is mapped back to a drive path; cancelling, paths outside every
// drive and overlong paths give nothing.
#include "platform/folder_picker.h"

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sysroot.h"
#include "support/installer_program.h"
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

// The pid a chooser script wrote into `file`, 0 until it is there.
pid_t PidIn(const fs::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// Gone, or a zombie no one has reaped yet: it runs no more.
bool NoLongerRuns(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  if (stat.empty()) return true;
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}

// What a chooser starts ends with it: when the window closes while it is
// open, and when it ends itself but leaves something running.
TEST(FolderPickerTest, WhatTheChooserStartedEndsWithIt) {
  testing_support::TestSysroot sysroot;
  const fs::path c_root = sysroot.path() / "drives" / "c";
  fs::create_directories(c_root / "Games");
  const fs::path pid_file = sysroot.path() / "sleep.pid";
  struct Case {
    const char* name;
    std::string script;
    bool close_window_first;
    std::optional<std::string> picked;
  } cases[] = {
      {"closed while open", "sleep 300 & echo $! > " + pid_file.string() + "; wait", true, std::nullopt},
      {"left running", "sleep 300 >/dev/null 2>&1 & echo $! > " + pid_file.string() + "; echo " +
                           (c_root / "Games").string(),
       false, "C:\\Games"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pid_file);
    sysroot.WriteJson("settings.json", {{"folder_picker", {"/bin/sh", "-c", c.script}}});
    platform::ResetSysrootCaches();
    std::unique_ptr<platform::FolderPicker> picker = platform::FolderPicker::Start();
    ASSERT_TRUE(picker);
    ASSERT_TRUE(testing_support::WaitUntil([&] { return PidIn(pid_file) > 0; }, std::chrono::seconds(10)));
    const pid_t sleeper = PidIn(pid_file);
    if (!c.close_window_first) {
      while (!picker->ReadReady()) {
        pollfd p{picker->fd(), POLLIN, 0};
        ::poll(&p, 1, 10000);
      }
      EXPECT_EQ(picker->Result(), c.picked);
      EXPECT_TRUE(testing_support::WaitUntil([&] { return NoLongerRuns(sleeper); }, std::chrono::seconds(10)));
    }
    picker.reset();  // the window closes
    EXPECT_TRUE(testing_support::WaitUntil([&] { return NoLongerRuns(sleeper); }, std::chrono::seconds(10)));
    if (!NoLongerRuns(sleeper)) ::kill(sleeper, SIGKILL);
  }
}

}  // namespace
