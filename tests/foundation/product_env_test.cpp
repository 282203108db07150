/*
 * Tests for the MultiInst singleton, which turns one program path into registry keys, install,
 * user-data, temp and component folders, and version answers. Each fixture test starts from a
 * fresh TestSysroot whose facts name the user "tester". It resets the singleton, then calls
 * InitForProgram through Env before any query. TearDown resets again, so no test sees another
 * test's state. The tests check the returned strings, whether a query created folders on disk, and
 * what it wrote, reading the registry back through the foundation registry helpers.
 */
#include "foundation/product_env.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "foundation/hash.h"
#include "foundation/registry.h"
#include "platform/registry.h"
#include "support/test_sysroot.h"

namespace {

namespace reg = platform::reg;

// The program sits in an "Application\<four-part version>" folder, so its install root is "C:\PH",
// which is the folder the dist-layout test hashes.
constexpr const char* kProgram = "C:\\PH\\Application\\5.1.0.2\\PlayHarborInstaller.exe";

// A fresh machine with a known user and the product environment set up
// for a program at `program`.
class ProductEnvTest : public ::testing::Test {
 protected:
  // The singleton outlives each test, so it is reset after the sysroot files exist; the next
  // InitForProgram then reads this test's facts instead of keeping an earlier state.
  void SetUp() override {
    sysroot_.WriteJson("facts.json", {{"user_name", "tester"}});
    sysroot_.WriteJson("settings.json", {{"timing_scale", 0.01}});
    MultiInst::Instance().ResetForTesting();
  }
  void TearDown() override { MultiInst::Instance().ResetForTesting(); }

  // Env calls InitForProgram on every use, but a second call changes nothing (see the "Other" call
  // below), so a test that needs another program path must call ResetForTesting first.
  MultiInst& Env(const char* program = kProgram) {
    MultiInst::Instance().InitForProgram("PlayHarbor", program);
    return MultiInst::Instance();
  }
  // The Windows path is mapped to its host path inside the sysroot, so these checks look only at
  // the sandbox.
  bool Exists(const std::string& windows_path) { return std::filesystem::exists(sysroot_.Host(windows_path)); }
  void Touch(const std::string& windows_path) {
    // The parent folders are made first because std::ofstream does not create directories; one
    // byte is written so the file exists with content.
    std::filesystem::create_directories(sysroot_.Host(windows_path).parent_path());
    std::ofstream(sysroot_.Host(windows_path)) << "x";
  }

  testing_support::TestSysroot sysroot_;
};

TEST_F(ProductEnvTest, NormalLayoutKeysAndFolders) {
  MultiInst& env = Env();
  EXPECT_FALSE(env.dist_layout());
  // No dist_nb.dll lies beside the program, so the layout is normal and the base key carries no
  // hash suffix.
  EXPECT_EQ(env.registry_key(), "SOFTWARE\\Corvane\\PlayHarbor");
  EXPECT_EQ(env.user_data_root(), "C:\\Users\\tester\\AppData\\Roaming\\Corvane\\PlayHarbor");
  EXPECT_EQ(env.GetInstallPath(), "C:\\Program Files\\Corvane\\PlayHarbor");
  EXPECT_EQ(env.box_directory(), "C:\\Program Files\\PlayHarborBox");
  EXPECT_EQ(env.GetEnvRegistryKey(), "SOFTWARE\\Corvane\\PlayHarbor\\Env");
  EXPECT_EQ(env.GetSettingsRegistryKey(), "SOFTWARE\\Corvane\\PlayHarbor\\Settings\\PlayHarborSettings");
  // Init creates nothing and a second Init changes nothing.
  EXPECT_FALSE(Exists("C:\\Program Files\\Corvane"));
  // This call comes after an Init has already run, so the product name stays the first one.
  MultiInst::Instance().InitForProgram("Other", kProgram);
  EXPECT_EQ(env.product_name(), "PlayHarbor");

  // Cast 9 yields the base key and folder with a bare trailing backslash, Knowledgebase has a key
  // but no folder, and cast 14 yields neither.
  struct Case {
    ComponentType type;
    const char* key;
    const char* folder;
  } cases[] = {
      {ComponentType::Other, "SOFTWARE\\Corvane\\PlayHarbor", "C:\\Program Files\\Corvane\\PlayHarbor\\Data"},
      {ComponentType::PlayHarborEmulator, "SOFTWARE\\Corvane\\PlayHarbor\\PlayHarborEmulator",
       "C:\\Program Files\\Corvane\\PlayHarbor\\Application"},
      {ComponentType::PlayHarborBox, "SOFTWARE\\PlayHarborBox", "C:\\Program Files\\PlayHarborBox"},
      {ComponentType::RvGamer, "SOFTWARE\\Corvane\\PlayHarbor\\RvGamer", "C:\\Program Files\\Corvane\\PlayHarbor\\RVGamer"},
      {ComponentType::HybridCloudRuntime, "SOFTWARE\\Corvane\\PlayHarbor\\HybridCloudRuntime",
       "C:\\Program Files\\Corvane\\PlayHarbor\\XPCLaunch"},
      {static_cast<ComponentType>(9), "SOFTWARE\\Corvane\\PlayHarbor\\", "C:\\Program Files\\Corvane\\PlayHarbor\\"},
      {ComponentType::Knowledgebase, "SOFTWARE\\Corvane\\PlayHarbor\\Knowledgebase", ""},
      {ComponentType::Tovimo, "SOFTWARE\\Corvane\\PlayHarbor\\Tovimo", "C:\\Program Files\\Corvane\\PlayHarbor\\Tovimo"},
      {static_cast<ComponentType>(14), "", ""},
  };
  // These queries pass no create flag, so the check after the loop shows that none of them made a
  // folder.
  for (const auto& c : cases) {
    EXPECT_EQ(env.GetRegistryKey(c.type), c.key) << static_cast<int>(c.type);
    EXPECT_EQ(env.GetComponentDirectory(c.type), c.folder) << static_cast<int>(c.type);
  }
  EXPECT_FALSE(Exists("C:\\Program Files\\Corvane"));
  // With the create flag set to true, the component folder is made, and the next line checks it on
  // disk.
  EXPECT_EQ(env.GetComponentDirectory(ComponentType::Image, true), "C:\\Program Files\\Corvane\\PlayHarbor\\Image");
  EXPECT_TRUE(Exists("C:\\Program Files\\Corvane\\PlayHarbor\\Image"));
}

// A dist_nb.dll beside the program selects the dist layout, where the product key and the
// user-data root end in "_" plus the MD5 hex of the install root, lower-cased and taken as UTF-16.
TEST_F(ProductEnvTest, DistLayoutHashesTheLowerCasedRootAsUtf16) {
  Touch("C:\\PH\\Application\\5.1.0.2\\dist_nb.dll");
  std::u16string root = u"c:\\ph";
  // Each char16_t unit is two bytes, so the five units of "c:\ph" hash as 10 bytes.
  std::string hash = Md5Hex(root.data(), static_cast<uint32_t>(root.size() * 2));
  ASSERT_EQ(hash.size(), 32u);
  // The InstallPath is pre-written under the hashed key, so GetInstallPath returns "C:\PH" from
  // there and not the default folder.
  WriteRegistryString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane\\PlayHarbor_" + hash, "InstallPath", "C:\\PH");
  MultiInst& env = Env();
  EXPECT_TRUE(env.dist_layout());
  EXPECT_EQ(env.registry_key(), "SOFTWARE\\Corvane\\PlayHarbor_" + hash);
  EXPECT_EQ(env.user_data_root(), "C:\\Users\\tester\\AppData\\Roaming\\Corvane\\PlayHarbor_" + hash);
  EXPECT_EQ(env.GetInstallPath(), "C:\\PH");
  // The box key keeps its plain name even in the dist layout.
  EXPECT_EQ(env.box_registry_key(), "SOFTWARE\\PlayHarborBox");

  // The same root seen through "\\?\" and in another case gives the same key.
  env.ResetForTesting();
  // The marker is placed in the new program's folder, because the layout is chosen per program
  // path after the reset.
  Touch("C:\\ph\\dist_nb.dll");
  EXPECT_EQ(Env("\\\\?\\C:\\ph\\PlayHarborInstaller.exe").registry_key(), "SOFTWARE\\Corvane\\PlayHarbor_" + hash);
}

// InstallRootOfFolder strips an "Application" folder in any case, and a version folder only when
// it has four numeric parts. NormalizePath turns "/" into "\", resolves "." and "..", drops the
// "\\?\" and "\\.\" prefixes and doubled separators, keeps a trailing separator, and turns "a\.."
// into ".".
TEST(ProductEnvPathTest, InstallRootAndNormalize) {
  struct Case {
    const char* in;
    const char* root;
  } roots[] = {
      {"D:\\PH\\Application\\5.1.0.2", "D:\\PH"},
      {"D:\\PH\\application", "D:\\PH"},
      {"D:\\PH\\1.2.3", "D:\\PH\\1.2.3"},
      {"D:\\PH\\1.2.3.4", "D:\\PH"},
      {"D:\\PH", "D:\\PH"},
  };
  for (const auto& c : roots) EXPECT_EQ(InstallRootOfFolder(c.in), c.root) << c.in;
  struct NormCase {
    const char* in;
    const char* out;
  } norms[] = {
      {"", ""},
      {"D:/PH/./x/../y", "D:\\PH\\y"},
      {"\\\\?\\D:\\PH", "D:\\PH"},
      {"\\\\.\\D:\\PH", "D:\\PH"},
      {"a\\..", "."},
      {"..\\a", "..\\a"},
      {"C:\\a\\\\b\\", "C:\\a\\b\\"},
  };
  for (const auto& c : norms) EXPECT_EQ(NormalizePath(c.in), c.out) << c.in;
}

TEST_F(ProductEnvTest, UserDataAndTempFolders) {
  MultiInst& env = Env();
  const std::string root = "C:\\Users\\tester\\AppData\\Roaming\\Corvane\\PlayHarbor";
  // Root ends in a backslash, while Parent appends a literal "\.." without resolving it.
  EXPECT_EQ(env.GetUserDataDirectory(UserDataDirectory::Root), root + "\\");
  EXPECT_EQ(env.GetUserDataDirectory(UserDataDirectory::Parent), root + "\\..");
  EXPECT_EQ(env.GetUserDataDirectory(UserDataDirectory::Db), root + "\\db");
  // The create flag makes only the folder that was asked for; Db was queried without it and stays
  // absent.
  EXPECT_EQ(env.GetUserDataDirectory(UserDataDirectory::ContextMenu, true), root + "\\context_menu");
  EXPECT_TRUE(Exists(root + "\\context_menu"));
  EXPECT_FALSE(Exists(root + "\\db"));

  const std::string temp = "C:\\Users\\tester\\AppData\\Local\\Temp\\Corvane";
  EXPECT_EQ(env.GetTempRootDirectory(), temp);
  EXPECT_EQ(env.GetTempDirectory(TempDirectory::Root), temp + "\\PlayHarbor\\");
  EXPECT_EQ(env.GetTempDirectory(TempDirectory::ResourcesTips), temp + "\\PlayHarbor\\resources\\tips");
  EXPECT_EQ(env.GetTempDirectory(TempDirectory::InstallResources), temp + "\\PlayHarbor\\install-resources");
  // Unlike the user-data folders, these temp subfolders exist after a plain query with no create
  // flag.
  EXPECT_TRUE(Exists(temp + "\\PlayHarbor\\install-resources"));
  EXPECT_TRUE(Exists(temp + "\\PlayHarbor\\resources\\tips"));

  EXPECT_EQ(env.GetDataDirectory(), "C:\\PlayHarborData");
  EXPECT_EQ(env.GetAppDataDirectory(), "C:\\PlayHarborData\\app");
  // The app data folder is likewise created by the query itself.
  EXPECT_TRUE(Exists("C:\\PlayHarborData\\app"));
}

TEST_F(ProductEnvTest, VersionsReadUserFirst) {
  MultiInst& env = Env();
  const std::string base = env.registry_key();
  EXPECT_EQ(env.GetMainVersion(), "1.0.0.0");
  WriteRegistryString(HKEY_LOCAL_MACHINE, base, "Version", "5.0.0.1");
  EXPECT_EQ(env.GetMainVersion(), "5.0.0.1");
  WriteRegistryString(HKEY_CURRENT_USER, base, "Version", "");
  EXPECT_EQ(env.GetMainVersion(), "");  // an empty user value is the answer

  const std::string emulator = env.GetRegistryKey(ComponentType::PlayHarborEmulator);
  WriteRegistryString(HKEY_LOCAL_MACHINE, emulator, "Version", "5.1.0.2");
  WriteRegistryString(HKEY_CURRENT_USER, emulator, "Version", "");
  // Component versions differ here: an empty user value falls through to the machine value, while
  // a non-empty one wins.
  EXPECT_EQ(env.GetComponentRegistryVersion(ComponentType::PlayHarborEmulator), "5.1.0.2");
  WriteRegistryString(HKEY_CURRENT_USER, emulator, "Version", "5.2.0.0");
  EXPECT_EQ(env.GetComponentRegistryVersion(ComponentType::PlayHarborEmulator), "5.2.0.0");
  // The emulator's version folder is its component folder plus the version read just above.
  EXPECT_EQ(env.GetComponentVersionDirectory(ComponentType::PlayHarborEmulator),
            "C:\\Program Files\\Corvane\\PlayHarbor\\Application\\5.2.0.0");
  EXPECT_EQ(env.GetComponentVersionDirectory(ComponentType::RvGamer), "C:\\Program Files\\Corvane\\PlayHarbor\\RVGamer");
  // Other gets no version folder, and the create flag then makes nothing, as the absent Data
  // folder shows.
  EXPECT_EQ(env.GetComponentVersionDirectory(ComponentType::Other, true), "");
  EXPECT_FALSE(Exists("C:\\Program Files\\Corvane\\PlayHarbor\\Data"));

  // SetMainVersion writes the same value to both hives.
  EXPECT_TRUE(env.SetMainVersion("6.0.0.0"));
  EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, base, "Version", ""), "6.0.0.0");
  EXPECT_EQ(ReadRegistryString(HKEY_CURRENT_USER, base, "Version", ""), "6.0.0.0");
}

TEST_F(ProductEnvTest, EmulatorVersionFallsBackToTheProgramsVersionAndIsSaved) {
  MultiInst& env = Env();
  // The test program lives in no version folder: its file version counts.
  EXPECT_EQ(env.GetComponentVersion(ComponentType::PlayHarborEmulator), "3.0.100.1");
  const std::string emulator = env.GetRegistryKey(ComponentType::PlayHarborEmulator);
  EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, emulator, "Version", ""), "3.0.100.1");
  EXPECT_EQ(ReadRegistryString(HKEY_CURRENT_USER, emulator, "Version", ""), "3.0.100.1");
  EXPECT_EQ(env.GetComponentVersion(ComponentType::Image), "1.0.0.0");
}

// After a failed first install has removed the product's keys, the queries
// of its way out still answer but leave no version behind.
TEST_F(ProductEnvTest, DerivedVersionIsNotSavedOnceStopped) {
  MultiInst& env = Env();
  // After this call the derived version is still returned but not written; the "none" fallbacks
  // below show that no value was stored.
  env.StopSavingDerivedVersion();
  EXPECT_EQ(env.GetComponentVersion(ComponentType::PlayHarborEmulator), "3.0.100.1");
  const std::string emulator = env.GetRegistryKey(ComponentType::PlayHarborEmulator);
  EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, emulator, "Version", "none"), "none");
  EXPECT_EQ(ReadRegistryString(HKEY_CURRENT_USER, emulator, "Version", "none"), "none");
  EXPECT_FALSE(env.IsInstalled());
}

// IsInstalled follows the user hive's emulator version to its version folder and needs both
// executables there; one alone is not enough.
TEST_F(ProductEnvTest, InstalledNeedsBothProgramsInTheVersionFolder) {
  MultiInst& env = Env();
  const std::string emulator = env.GetRegistryKey(ComponentType::PlayHarborEmulator);
  WriteRegistryString(HKEY_CURRENT_USER, emulator, "Version", "5.0.0.1");
  const std::string dir = "C:\\Program Files\\Corvane\\PlayHarbor\\Application\\5.0.0.1";
  EXPECT_FALSE(env.IsInstalled());
  Touch(dir + "\\PlayHarbor.exe");
  EXPECT_FALSE(env.IsInstalled());
  Touch(dir + "\\PlayHarborEmulator.exe");
  EXPECT_TRUE(env.IsInstalled());

  // SetInstallPath writes InstallPath under the machine key, and GetInstallPath reads it back in
  // place of the default folder.
  EXPECT_TRUE(env.SetInstallPath("D:\\Games\\PH"));
  EXPECT_EQ(env.GetInstallPath(), "D:\\Games\\PH");
  EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, env.registry_key(), "InstallPath", ""), "D:\\Games\\PH");
}

// GetImageType looks at which image files exist in the Image folder. It gives -1 with none, 0 with
// system.vdi, 2 once data.vhd is added, and 3 once system.vhd is added.
TEST_F(ProductEnvTest, ImageTypeFromImageFiles) {
  MultiInst& env = Env();
  const std::string dir = "C:\\Program Files\\Corvane\\PlayHarbor\\Image\\";
  EXPECT_EQ(env.GetImageType(), -1);
  Touch(dir + "system.vdi");
  EXPECT_EQ(env.GetImageType(), 0);
  Touch(dir + "data.vhd");
  EXPECT_EQ(env.GetImageType(), 2);
  Touch(dir + "system.vhd");
  EXPECT_EQ(env.GetImageType(), 3);
}

TEST_F(ProductEnvTest, RegistryValuesWithTheirDefaults) {
  MultiInst& env = Env();
  const std::string base = env.registry_key();
  // ChannelId defaults to 2000, and only the low 32 bits of a stored qword count: 0x100000123
  // reads as 0x123.
  EXPECT_EQ(env.GetChannelId(), 2000u);
  WriteRegistryQword(HKEY_LOCAL_MACHINE, base, "ChannelId", 0x100000123ull);
  EXPECT_EQ(env.GetChannelId(), 0x123u);

  EXPECT_FALSE(env.IsApiDebugMode());
  WriteRegistryQword(HKEY_LOCAL_MACHINE, base, "api_debug_mode", 1);
  EXPECT_TRUE(env.IsApiDebugMode());

  // GetClientType defaults to -1 and ignores the user hive's REG_DWORD, taking the machine qword 7
  // instead.
  EXPECT_EQ(GetClientType(), -1);
  reg::CreateKey(reg::Root::kCurrentUser, base);
  reg::SetValue(reg::Root::kCurrentUser, base, "ClientType", reg::kRegDword, std::string("\x05\0\0\0", 4));
  WriteRegistryQword(HKEY_LOCAL_MACHINE, base, "ClientType", 7);
  EXPECT_EQ(GetClientType(), 7);  // a REG_DWORD reads as missing
  // SetClientType(-1) stores a REG_QWORD of eight 0xFF bytes, which is -1 extended to 64 bits.
  EXPECT_TRUE(SetClientType(-1));
  uint32_t type = 0;
  std::string data;
  ASSERT_EQ(reg::QueryValue(reg::Root::kLocalMachine, base, "ClientType", &type, &data), reg::kSuccess);
  EXPECT_EQ(type, reg::kRegQword);
  EXPECT_EQ(data, std::string(8, '\xFF'));

  // A missing env value reads as empty. GetOaidValue(2) then returns the VPoDioa value from the
  // user hive over the machine one, while GetOaidValue(5) answers empty.
  EXPECT_EQ(ReadEnvValue("VPoDioa"), "");
  WriteRegistryString(HKEY_LOCAL_MACHINE, env.GetEnvRegistryKey(), "VPoDioa", "DEFAULT_VALUE");
  WriteRegistryString(HKEY_CURRENT_USER, env.GetEnvRegistryKey(), "VPoDioa", "user-text");
  EXPECT_EQ(GetOaidValue(2), "user-text");
  EXPECT_EQ(GetOaidValue(5), "");
  WriteRegistryString(HKEY_LOCAL_MACHINE, env.GetEnvRegistryKey(), "MsSdkDownRet", "ok");
  EXPECT_EQ(GetMsSdkDownRet(), "ok");

  EXPECT_TRUE(env.SetExperimentId("exp-1"));
  EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, base, "ExperimentId", ""), "exp-1");
  // With no launch time stored, GetAppStoreLaunchTime gives 0.
  EXPECT_EQ(GetAppStoreLaunchTime(), 0u);
}

// GetSupplyId reads the 32-bit registry view of its own key and takes only a REG_DWORD; a
// REG_QWORD holding the same 7 leaves it empty.
TEST_F(ProductEnvTest, SupplyIdOnlyAsDword) {
  Env();
  const std::string key = "SOFTWARE\\Corvane\\PocketPlayPC";
  EXPECT_FALSE(GetSupplyId().has_value());
  reg::CreateKey(reg::Root::kLocalMachine, key, reg::View::k32);
  reg::SetValue(reg::Root::kLocalMachine, key, "SupplyId", reg::kRegQword, std::string("\x07\0\0\0\0\0\0\0", 8),
                reg::View::k32);
  EXPECT_FALSE(GetSupplyId().has_value());
  reg::SetValue(reg::Root::kLocalMachine, key, "SupplyId", reg::kRegDword, std::string("\x07\0\0\0", 4),
                reg::View::k32);
  EXPECT_EQ(GetSupplyId(), 7u);
}

}  // namespace
