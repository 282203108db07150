/*
 * Tests how the tool ties the product into the Windows shell: shortcut files, desktop and
 * start-menu links, and the .apk file association. Shortcuts are written into a per-test sysroot
 * and read back two ways, through the external lnkinfo program and through shell_link::Load, so
 * both the on-disk format and the loader are checked. The fixture initializes the "PlayHarbor"
 * instance, then records the launcher path and the desktop and common-programs folders that
 * expected values are built from. Most tests set a client type first, since link names, --from
 * arguments and whether an association is written all vary with it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/probes.h"
#include "foundation/process.h"
#include "foundation/product_env.h"
#include "foundation/registry.h"
#include "platform/registry_text.h"
#include "platform/shell_link.h"
#include "platform/winpath.h"
#include "support/sqlite_readback.h"
#include "support/test_sysroot.h"
#include "tool/shell_integration.h"

namespace {

namespace fs = std::filesystem;
using testing_support::RegistryValues;

// One line of lnkinfo's report ("Local path", "Command line arguments", ...),
// without its label; "<absent>" when lnkinfo prints no such line.
std::string LnkInfoField(const fs::path& link, const std::string& label) {
  // Runs lnkinfo and takes the first line holding the label, returning what follows the first ": "
  // after it; for "Local path : C:\Work\a.exe" the result is "C:\Work\a.exe". A line holding the
  // label but no ": " after it is skipped rather than returned.
  std::string out;
  // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning void;
  // on failure lnkinfo's output is printed and parsing still goes on.
  EXPECT_EQ(testing_support::RunProgram({"lnkinfo", link.string()}, &out), 0) << out;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find(label);
    if (at == std::string::npos) continue;
    // Searching from the label's position keeps a colon earlier on the line, such as a drive
    // letter, from being taken as the separator.
    size_t colon = line.find(": ", at);
    if (colon == std::string::npos) continue;
    return line.substr(colon + 2);
  }
  // The sentinel lets tests assert that a field was not written at all, which an empty string
  // could not tell apart from an empty value.
  return "<absent>";
}

class ShellIntegrationTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so every test gets its own sysroot and these paths
  // are read again after the instance is initialized.
  void SetUp() override {
    MultiInst::Instance().Init("PlayHarbor");
    launcher_ = GetLauncherPath();
    desktop_ = GetSpecialFolderPath(CSIDL_DESKTOP);
    programs_ = GetSpecialFolderPath(CSIDL_COMMON_PROGRAMS);
  }
  // Maps a Windows-style path to the host file inside the sysroot, for std::filesystem checks.
  fs::path Host(const std::string& path) const { return sysroot_.Host(path); }
  // Gives the Windows-style path that shell_link and the product functions take; wrap it in Host()
  // before touching the file directly.
  std::string Desktop(const std::string& name) const { return platform::winpath::Join(desktop_, name); }

  testing_support::TestSysroot sysroot_;
  std::string launcher_;
  std::string desktop_;
  std::string programs_;
};

// Uses non-ASCII text in the target and description, and arguments with quotes and a trailing
// space, so any loss in encoding shows up in the exact comparisons below.
TEST_F(ShellIntegrationTest, LinkFileRoundTripAndLnkinfo) {
  platform::shell_link::ShellLink link;
  link.target = "C:\\Program Files\\科文\\PlayHarborLauncher.exe";
  link.arguments = "--from \"2\" ";
  link.working_directory = "C:\\Work";
  link.description = "说明";
  link.icon_location = "C:\\x\\apk.ico";
  link.icon_index = 1;
  ASSERT_TRUE(platform::shell_link::Save(Desktop("a.lnk"), link));
  fs::path file = Host(Desktop("a.lnk"));
  // lnkinfo is a separate reader, so these checks catch a format that Save and Load would agree on
  // but other readers would not.
  EXPECT_EQ(LnkInfoField(file, "Local path"), link.target);
  EXPECT_EQ(LnkInfoField(file, "Command line arguments"), link.arguments);
  EXPECT_EQ(LnkInfoField(file, "Working directory"), link.working_directory);
  EXPECT_EQ(LnkInfoField(file, "Description"), link.description);
  EXPECT_EQ(LnkInfoField(file, "Icon location"), link.icon_location);

  auto back = platform::shell_link::Load(Desktop("a.lnk"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->target, link.target);
  EXPECT_EQ(back->arguments, link.arguments);
  EXPECT_EQ(back->working_directory, link.working_directory);
  EXPECT_EQ(back->description, link.description);
  EXPECT_EQ(back->icon_location, link.icon_location);
  // The icon index is only checked through Load, since lnkinfo's field is not compared.
  EXPECT_EQ(back->icon_index, 1);

  // Every cut of a valid link and some foreign bytes are refused, never
  // read past their end.
  std::string bytes = platform::shell_link::Encode(link);
  for (size_t cut : {size_t{0}, size_t{10}, size_t{76}, size_t{80}, bytes.size() - 5}) {
    EXPECT_FALSE(platform::shell_link::Decode(std::string_view(bytes).substr(0, cut)).has_value()) << cut;
  }
  EXPECT_FALSE(platform::shell_link::Decode(std::string(200, 'x')).has_value());
  // A missing file gives an empty optional rather than an error the test would have to catch.
  EXPECT_FALSE(platform::shell_link::Load(Desktop("missing.lnk")).has_value());
}

// With client type 0, a single call writes the desktop link, sets the desktop mark and records the
// link's name without ".lnk" as LastLnk under the environment key's Values subkey in HKCU.
TEST_F(ShellIntegrationTest, DesktopLinkOnceWritesLinkLastLnkAndMark) {
  ASSERT_TRUE(SetClientType(0));
  CreateDesktopLinkOnce();
  fs::path file = Host(Desktop("科文掌玩云舟-畅玩手机游戏.lnk"));
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(LnkInfoField(file, "Local path"), launcher_);
  // The trailing space is part of the expected text; the comparison is exact.
  EXPECT_EQ(LnkInfoField(file, "Command line arguments"), R"(--from "2" --launch-proc-name "PlayHarbor.exe" )");
  EXPECT_EQ(LnkInfoField(file, "Description"), "<absent>");
  EXPECT_EQ(LnkInfoField(file, "Icon location"), "<absent>");
  EXPECT_TRUE(RegistryMark(kDesktopLinkMark).IsSet());
  EXPECT_EQ(ReadRegistryString(HKEY_CURRENT_USER, MultiInst::Instance().GetEnvRegistryKey() + "\\Values", "LastLnk",
                               ""),
            "科文掌玩云舟-畅玩手机游戏");
  // IsProductLink has to accept the link the product just wrote.
  EXPECT_TRUE(IsProductLink(Desktop("科文掌玩云舟-畅玩手机游戏.lnk")));
}

// Under client type 4 the desktop link and LastLnk take a different name, while in this test the
// start-menu link keeps the type-0 name but carries --from "4".
TEST_F(ShellIntegrationTest, StartMenuLinkAndClientTypeFourName) {
  ASSERT_TRUE(SetClientType(4));
  ASSERT_TRUE(MakeLauncherLink(CreateDesktopLink, kDesktopLinkKind));
  ASSERT_TRUE(MakeLauncherLink(CreateStartMenuLink, kStartMenuLinkKind));
  EXPECT_TRUE(fs::exists(Host(Desktop("百川仓：小游戏盒子.lnk"))));
  EXPECT_EQ(ReadRegistryString(HKEY_CURRENT_USER, MultiInst::Instance().GetEnvRegistryKey() + "\\Values", "LastLnk",
                               ""),
            "百川仓：小游戏盒子");
  fs::path start = Host(platform::winpath::Join(programs_, "科文掌玩云舟-畅玩手机游戏.lnk"));
  ASSERT_TRUE(fs::exists(start));
  EXPECT_EQ(LnkInfoField(start, "Local path"), launcher_);
  EXPECT_EQ(LnkInfoField(start, "Command line arguments"), R"(--from "4" --launch-proc-name "PlayHarbor.exe" )");
  // Only the creator's success sets the mark; MakeLauncherLink never does.
  EXPECT_FALSE(RegistryMark(kDesktopLinkMark).IsSet());
}

// When the desktop name is taken by a plain file, a folder or another program's link, the new link
// goes to the second name and the first is left alone; a link to PlayHarbor.exe in another folder
// is overwritten in place.
TEST_F(ShellIntegrationTest, ForeignFileOrLinkKeepsItsNameProductLinkIsReplaced) {
  ASSERT_TRUE(SetClientType(0));
  const std::string name = "科文掌玩云舟-畅玩手机游戏.lnk";
  const std::string renamed = "科文掌玩云舟-畅玩手机游戏-手机版.lnk";
  struct Case {
    const char* what;
    std::function<void()> prepare;
    bool expect_renamed;
  } cases[] = {
      {"plain file", [&] { std::ofstream(Host(Desktop(name))) << "not a link"; }, true},
      {"folder", [&] { fs::create_directories(Host(Desktop(name))); }, true},
      {"other program's link",
       [&] { platform::shell_link::Save(Desktop(name), {"C:\\Other\\other.exe", "", "", "", "", 0}); }, true},
      {"older product link",
       [&] { platform::shell_link::Save(Desktop(name), {"C:\\Old\\PlayHarbor\\PlayHarbor.exe", "", "", "", "", 0}); },
       false},
  };
  for (const auto& c : cases) {
    // Both names are cleared so nothing left by one case affects the next.
    fs::remove_all(Host(Desktop(name)));
    fs::remove_all(Host(Desktop(renamed)));
    c.prepare();
    // Whatever holds the second name goes.
    fs::create_directories(Host(Desktop(renamed)) / "stale");
    // A folder with content at the second name must not make the call fail; it is replaced by the
    // link.
    ASSERT_TRUE(MakeLauncherLink(CreateDesktopLink, kDesktopLinkKind)) << c.what;
    std::string written = c.expect_renamed ? renamed : name;
    auto link = platform::shell_link::Load(Desktop(written));
    ASSERT_TRUE(link.has_value()) << c.what;
    EXPECT_EQ(link->target, launcher_) << c.what;
    // A plain file or folder fails to load, and another program's link loads with a different
    // target; either way no launcher link may appear under the first name.
    if (c.expect_renamed) {
      EXPECT_FALSE(platform::shell_link::Load(Desktop(name)).has_value() &&
                   platform::shell_link::Load(Desktop(name))->target == launcher_)
          << c.what;
    }
  }
}

// CreateDesktopLinkOnce returns nothing, so its failure is seen only through the missing mark and
// the missing link.
TEST_F(ShellIntegrationTest, FailedDesktopLinkSetsNoMark) {
  ASSERT_TRUE(SetClientType(0));
  const std::string name = "科文掌玩云舟-畅玩手机游戏.lnk";
  // A folder with content where the link's temporary file would go makes
  // the save fail.
  fs::create_directories(Host(Desktop(name + ".tmp")) / "busy");
  CreateDesktopLinkOnce();
  EXPECT_FALSE(RegistryMark(kDesktopLinkMark).IsSet());
  EXPECT_FALSE(fs::exists(Host(Desktop(name))));
}

// Client type 0 registers .apk under the ProgId Velmars.apk in both HKCU and HKLM, with the quoted
// launcher, --from "13" and --local-install "%1" as the command of both the open verb and the
// named verb.
TEST_F(ShellIntegrationTest, ApkAssociationInBothHives) {
  ASSERT_TRUE(SetClientType(0));
  const std::string command =
      "\"" + launcher_ + R"(" --from "13" --launch-proc-name "PlayHarbor.exe" --local-install "%1" )";
  EXPECT_EQ(BuildApkOpenCommand(), command);
  ASSERT_TRUE(RegisterApkAssociation());
  // One notification per call that changed something, not one per hive written.
  EXPECT_EQ(AssociationChangeNotifications(), 1);
  const std::string icon = platform::winpath::Join(
      MultiInst::Instance().GetComponentDirectory(ComponentType::PlayHarborEmulator), "apk.ico");
  for (const char* hive : {"HKCU", "HKLM"}) {
    // RegistryValues prints name|type|data per value; an empty name is the default value and type
    // 1 is REG_SZ.
    EXPECT_EQ(RegistryValues(sysroot_, hive, "Software\\Classes\\.apk"), "|1|Velmars.apk\n");
    EXPECT_EQ(RegistryValues(sysroot_, hive, "Software\\Classes\\Velmars.apk\\DefaultIcon"), "|1|" + icon + "\n");
    EXPECT_EQ(RegistryValues(sysroot_, hive, "Software\\Classes\\Velmars.apk\\shell\\open\\command"),
              "|1|" + command + "\n");
    EXPECT_EQ(RegistryValues(sysroot_, hive, "Software\\Classes\\Velmars.apk\\shell\\使用科文百川仓打开\\command"),
              "|1|" + command + "\n");
  }
  // Unchanged ProgIds: no notification.
  ASSERT_TRUE(RegisterApkAssociation());
  // Still 1: a second call with every ProgId already in place announces nothing.
  EXPECT_EQ(AssociationChangeNotifications(), 1);
  // A ProgId differing only in case is rewritten and announced.
  ASSERT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, "Software\\Classes\\.apk", "", "velmars.apk"));
  ASSERT_TRUE(RegisterApkAssociation());
  // The lowercase ProgId in HKCU is treated as a change, so the compare is case-sensitive, and the
  // count rises to 2.
  EXPECT_EQ(AssociationChangeNotifications(), 2);
  EXPECT_EQ(RegistryValues(sysroot_, "HKCU", "Software\\Classes\\.apk"), "|1|Velmars.apk\n");
}

// Client types 1 and 4 refuse the association: false is returned and neither hive gains a .apk key
// or a notification.
TEST_F(ShellIntegrationTest, NoApkAssociationForOtherClientTypes) {
  for (int32_t type : {1, 4}) {
    ASSERT_TRUE(SetClientType(type));
    EXPECT_FALSE(RegisterApkAssociation());
  }
  EXPECT_EQ(RegistryValues(sysroot_, "HKCU", "Software\\Classes\\.apk"), "");
  EXPECT_EQ(RegistryValues(sysroot_, "HKLM", "Software\\Classes\\.apk"), "");
  EXPECT_EQ(AssociationChangeNotifications(), 0);
}

}  // namespace
