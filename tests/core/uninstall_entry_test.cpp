/*
 * Tests the product's registry entries for uninstalling, the URL protocol, client switches and the
 * OEM counter, all inside a per-test sysroot. RegisterUninstallEntry writes one of two Uninstall
 * keys, chosen by the engine flag, together with the "PlayHarbor" URL protocol under HKLM
 * Software\Classes, and RemoveUninstallEntry takes back that key and the protocol. Switches are
 * stored as QWORD values under the settings key, with defaults for missing or mistyped values.
 * AddOemCounter sets a channel's bit in OemCounter at most once per process.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "foundation/process.h"
#include "foundation/product_env.h"
#include "foundation/registry.h"
#include "platform/registry_text.h"
#include "platform/winpath.h"
#include "support/sqlite_readback.h"
#include "support/test_sysroot.h"
#include "tool/client_switches.h"
#include "tool/oem_counter.h"
#include "tool/uninstall_entry.h"

namespace {

using testing_support::RegistryValues;

class UninstallEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MultiInst::Instance().Init("PlayHarbor");
    // Uninstall.exe and PlayHarborLauncher.exe are expected in this emulator component folder.
    folder_ = MultiInst::Instance().GetComponentDirectory(ComponentType::PlayHarborEmulator);
  }
  testing_support::TestSysroot sysroot_;
  std::string folder_;
};

// The engine flag picks both the Uninstall key and the --uninstall-entry number: false gives
// "PlayHarbor" with entry 2, and true gives "Velmars-ms" with entry 1.
TEST_F(UninstallEntryTest, EntriesAndUrlProtocol) {
  const std::string uninstaller = platform::winpath::Join(folder_, "Uninstall.exe");
  const std::string launcher = platform::winpath::Join(folder_, "PlayHarborLauncher.exe");
  struct Case {
    bool engine;
    const char* key;
    const char* name;
    int entry;
  } cases[] = {{false, "PlayHarbor", "科文掌玩云舟", 2}, {true, "Velmars-ms", "科文百川仓-移动应用引擎", 1}};
  for (const auto& c : cases) {
    RegisterUninstallEntry("3.2.1.0", c.engine);
    // RegistryValues lists values in the order of their rows, so the expected text also fixes the
    // order in which the five values are written.
    EXPECT_EQ(RegistryValues(sysroot_, "HKLM",
                             std::string("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + c.key),
              "DisplayIcon|1|" + uninstaller + "\nDisplayName|1|" + c.name +
                  "\nDisplayVersion|1|3.2.1.0\nPublisher|1|科文科技有限公司\nUninstallString|1|\"" + uninstaller +
                  "\" --oem-uninstall=0 --uninstall-entry=" + std::to_string(c.entry) + "\n");
  }
  // The URL protocol, written through HKEY_CLASSES_ROOT.
  EXPECT_EQ(RegistryValues(sysroot_, "HKLM", "Software\\Classes\\PlayHarbor"),
            "|1|Velmars class\nURL Protocol|1|" + launcher + "\n");
  EXPECT_EQ(RegistryValues(sysroot_, "HKLM", "Software\\Classes\\PlayHarbor\\DefaultIcon"), "|1|" + launcher + ",1\n");
  // An empty default value is the bare key (the registry helper writes no
  // value for it).
  EXPECT_EQ(testing_support::RegistrySql(sysroot_,
                                         "SELECT count(*) FROM reg_keys WHERE hive='HKLM' AND path IN "
                                         "('Software\\Classes\\PlayHarbor\\shell', 'Software\\Classes\\PlayHarbor\\shell\\open')"),
            "2\n");
  EXPECT_EQ(RegistryValues(sysroot_, "HKLM", "Software\\Classes\\PlayHarbor\\shell\\open\\command"),
            "|1|\"" + launcher + "\" \"%1\"\n");
  // Reading through HKEY_CLASSES_ROOT finds the value written under HKLM Software\Classes.
  EXPECT_EQ(ReadRegistryString(HKEY_CLASSES_ROOT, "PlayHarbor", "URL Protocol", ""), launcher);
}

// What a failed install takes back: the entry it wrote and the URL protocol
// with its sub-keys; the other entry and a key that only shares the
// protocol's name as a prefix stay.
TEST_F(UninstallEntryTest, RemovalTakesBackTheEntryAndTheUrlProtocol) {
  // Each pass registers the other entry first and then the one it removes, so removal must tell
  // the two keys apart.
  const std::string kUninstallRoot = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
  for (bool engine : {false, true}) {
    SCOPED_TRACE(engine);
    const std::string written = kUninstallRoot + (engine ? "Velmars-ms" : "PlayHarbor");
    const std::string other = kUninstallRoot + (engine ? "PlayHarbor" : "Velmars-ms");
    RegisterUninstallEntry("3.2.1.0", !engine);
    RegisterUninstallEntry("3.2.1.0", engine);
    // A key whose name only begins with the protocol's name must survive the removal of the
    // protocol's subtree.
    ASSERT_TRUE(WriteRegistryString(HKEY_CLASSES_ROOT, "PlayHarborTwo", "", "kept"));
    EXPECT_TRUE(RemoveUninstallEntry(engine));
    EXPECT_EQ(RegistryValues(sysroot_, "HKLM", written), "");
    EXPECT_NE(RegistryValues(sysroot_, "HKLM", other), "");
    // lower() makes the comparison independent of the case the keys were written in, and LIKE
    // catches every key under the protocol's prefix; only the bystander key may remain.
    EXPECT_EQ(testing_support::RegistrySql(sysroot_,
                                           "SELECT lower(path) FROM reg_keys WHERE hive='HKLM' AND (path='" + written +
                                               "' OR path LIKE 'Software\\Classes\\PlayHarbor%') ORDER BY path"),
              "software\\classes\\playharbortwo\n");
    EXPECT_EQ(ReadRegistryString(HKEY_CLASSES_ROOT, "PlayHarbor", "URL Protocol", "none"), "none");
    // Removing entries that are already gone still reports success.
    EXPECT_TRUE(RemoveUninstallEntry(engine));  // nothing left to remove
  }
}

// The auto-start switch stores 1 only for 1; 2 is stored as 0, and the final state after the last
// 1 is a single QWORD (type 11) of 1 that also sets the switch mark.
TEST_F(UninstallEntryTest, SwitchesAndDefaults) {
  EXPECT_EQ(SettingDefaults().size(), 15u);
  EXPECT_EQ(SwitchDefaults().at("VelmarsAutoStartSwitch"), 1u);
  EXPECT_EQ(GetAppStoreAutoStartSwitch(), 1);
  EXPECT_EQ(GetPreDownloadSwitch(), 1);
  const std::string settings = MultiInst::Instance().GetSettingsRegistryKey();

  struct Case {
    int on;
    int32_t stored;
  } cases[] = {{1, 1}, {0, 0}, {2, 0}, {1, 1}};
  for (const auto& c : cases) {
    SetAppStoreAutoStartSwitch(c.on);
    EXPECT_EQ(GetAppStoreAutoStartSwitch(), c.stored) << c.on;
  }
  EXPECT_EQ(RegistryValues(sysroot_, "HKLM", settings), "AppStoreAutoStartSwitch|11|1\n");
  EXPECT_TRUE(RegistryMark(kAutoStartSwitchMark).IsSet());

  // A switch of the wrong type reads as its default.
  ASSERT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, settings, "PreDownloadSwitch", "0"));
  EXPECT_EQ(GetPreDownloadSwitch(), 1);
  ASSERT_TRUE(WriteRegistryQword(HKEY_CURRENT_USER, settings, "PreDownloadSwitch", 0));
  EXPECT_EQ(GetPreDownloadSwitch(), 0);
}

TEST_F(UninstallEntryTest, OemCounterGainsTheChannelBitOnce) {
  const std::string base = MultiInst::Instance().GetRegistryKey(ComponentType::Other);
  // 6 is binary 110; adding the "bcc" bit, binary 001, gives 7.
  ASSERT_TRUE(WriteRegistryQword(HKEY_LOCAL_MACHINE, base, "OemCounter", 6));
  AddOemCounter("bcc");
  EXPECT_EQ(ReadRegistryQword(HKEY_LOCAL_MACHINE, base, "OemCounter", 0), 7u);
  // Later calls in the same process do nothing, whatever the channel.
  AddOemCounter("chirpgame");
  EXPECT_EQ(ReadRegistryQword(HKEY_LOCAL_MACHINE, base, "OemCounter", 0), 7u);
  // The "larkspur" channel owns bit 4.
  EXPECT_EQ(OemChannelFlags().at("larkspur"), 4u);
}

TEST_F(UninstallEntryTest, OemCounterUnknownChannelChangesNothing) {
  AddOemCounter("nope");
  const std::string base = MultiInst::Instance().GetRegistryKey(ComponentType::Other);
  // HasRegistryQword checks only that the value exists, so any stray write would fail this.
  EXPECT_FALSE(HasRegistryQword(HKEY_LOCAL_MACHINE, base, "OemCounter"));
  AddOemCounter("bcc");  // the once-flag is taken already
  EXPECT_FALSE(HasRegistryQword(HKEY_LOCAL_MACHINE, base, "OemCounter"));
}

TEST_F(UninstallEntryTest, OemCounterWithBitPresentIsNotRewritten) {
  const std::string base = MultiInst::Instance().GetRegistryKey(ComponentType::Other);
  // Writing "Later" after OemCounter makes a rewrite visible through the order of the values.
  ASSERT_TRUE(WriteRegistryQword(HKEY_LOCAL_MACHINE, base, "OemCounter", 1));
  ASSERT_TRUE(WriteRegistryQword(HKEY_LOCAL_MACHINE, base, "Later", 5));
  AddOemCounter("bcc");
  // Still the first row: a rewrite would have put OemCounter after "Later".
  EXPECT_EQ(RegistryValues(sysroot_, "HKLM", base), "OemCounter|11|1\nLater|11|5\n");
}

}  // namespace
