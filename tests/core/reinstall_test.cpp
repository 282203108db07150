// The repair of a half-installed product: the options it takes from the
// configuration, the store UI library restored from its backup, the
// context-menu registration by Windows version, and the states it reports.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/core_test_util.h"
#include "foundation/product_env.h"
#include "foundation/registry.h"
#include "global_config/g_config.h"
#include "impl/reinstall.h"
#include "impl/reinstall_context_menu.h"
#include "impl/reinstall_store_ui.h"
#include "ipc/ipc_context.h"
#include "ipc/ipc_test_util.h"
#include "platform/special_folders.h"
#include "platform/winpath.h"
#include "support/test_sysroot.h"

namespace {

namespace fs = std::filesystem;
using core_testing::RecordingNotify;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kVersion[] = "5.1.0.2";

std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A product installed but not fully: the main client's version folder with
// its two programs and no store UI library.
void MakeHalfInstalledProduct(const testing_support::TestSysroot& sysroot) {
  // MultiInst is reset first, because it is a singleton that keeps state from the previous product
  // setup.
  MultiInst::Instance().ResetForTesting();
  MultiInst::Instance().Init("PlayHarbor");
  MultiInst& env = MultiInst::Instance();
  // The same version is written under both component keys, which SetUp expects to read back as a
  // product installed but not fully.
  WriteRegistryString(HKEY_CURRENT_USER, env.GetRegistryKey(ComponentType::PlayHarborEmulator), "Version", kVersion);
  WriteRegistryString(HKEY_CURRENT_USER, env.GetRegistryKey(ComponentType::Other), "Version", kVersion);
  const fs::path dir = sysroot.Host(env.GetComponentVersionDirectory(ComponentType::PlayHarborEmulator, true));
  std::ofstream(dir / "PlayHarbor.exe") << "x";
  std::ofstream(dir / "PlayHarborEmulator.exe") << "x";
}

// The backup and the library are both named by Windows paths, so they are mapped into the sysroot
// here.
fs::path BackupHost(const testing_support::TestSysroot& sysroot) {
  return sysroot.Host(store_ui::support::StoreUiBackupPath());
}
fs::path LibraryHost(const testing_support::TestSysroot& sysroot) { return sysroot.Host(GetStoreUiDllPath()); }

void WriteBackup(const testing_support::TestSysroot& sysroot, const std::string& bytes) {
  fs::create_directories(BackupHost(sysroot).parent_path());
  std::ofstream(BackupHost(sysroot), std::ios::binary) << bytes;
}

// Copies the recording stand-in to a Windows path of the sysroot.
void PutRecorder(const testing_support::TestSysroot& sysroot, const std::string& windows_path) {
  const fs::path host = sysroot.Host(windows_path);
  fs::create_directories(host.parent_path());
  fs::copy_file(testing_support::BuildDir() / "tests/tools/standins/record_standin", host,
                fs::copy_options::overwrite_existing);
}

// argv (without argv[0]) of each recorded run of a stand-in.
std::vector<std::vector<std::string>> Runs(const testing_support::TestSysroot& sysroot, const std::string& program) {
  // A program that never ran has no log file, so it gives an empty list.
  std::vector<std::vector<std::string>> runs;
  std::ifstream in(sysroot.path() / "standins" / (program + ".jsonl"));
  for (std::string line; std::getline(in, line);) {
    auto argv = json::parse(line)["argv"].get<std::vector<std::string>>();
    runs.emplace_back(argv.begin() + 1, argv.end());
  }
  return runs;
}

std::string VersionFile(const std::string& name) {
  return platform::winpath::Join(
      MultiInst::Instance().GetComponentVersionDirectory(ComponentType::PlayHarborEmulator), name);
}

TEST(ReinstallTest, NormalModeOptionsFromTheConfiguration) {
  // A link flag is true only for 1, so 2 counts as off. pullup_type 1 alone shows the main window,
  // and 3 alone hides the tray.
  struct Case {
    uint32_t desktop, start_menu;
    int32_t pullup_type;
    bool create_desktop, create_start_menu, show_main_window, show_tray;
  } cases[] = {
      {1, 1, 0, true, true, false, true},  {0, 1, 1, false, true, true, true},
      {1, 0, 2, true, false, false, true}, {0, 0, 3, false, false, false, false},
      {2, 2, 4, false, false, false, true},
  };
  for (const auto& c : cases) {
    InstallConfig config;
    config.create_desktop_link = c.desktop;
    config.create_start_menu_link = c.start_menu;
    config.pullup_type = c.pullup_type;
    NormalModeOptions options = MakeNormalModeOptions(config);
    EXPECT_EQ(options.create_desktop_link, c.create_desktop) << c.pullup_type;
    EXPECT_EQ(options.create_start_menu_link, c.create_start_menu) << c.pullup_type;
    EXPECT_EQ(options.show_main_window, c.show_main_window) << c.pullup_type;
    EXPECT_EQ(options.show_tray, c.show_tray) << c.pullup_type;
  }
  InstallConfig unset;
  unset.pullup_type.reset();
  // The options need pullup_type, so an unset value throws from the optional instead of picking a
  // default.
  EXPECT_THROW(MakeNormalModeOptions(unset), std::bad_optional_access);
}

TEST(ReinstallTest, ShowClientMessageWritesOnlyWhatIsSet) {
  // The first field is show_tray and the second is show_main_window. An unset field is left out of
  // the JSON.
  EXPECT_EQ(json(ShowClientMessage{true, false}).dump(), R"({"show_main_window":false,"show_tray":true})");
  EXPECT_EQ(json(ShowClientMessage{std::nullopt, true}).dump(), R"({"show_main_window":true})");
  EXPECT_EQ(json(ShowClientMessage{}).dump(), "{}");
}

TEST(ReinstallTest, ContextMenuPlanByWindowsVersion) {
  struct Case {
    platform::WindowsVersion version;
    bool win11_app, shell_extension;
  } cases[] = {
      {{6, 1, 7601}, false, false},   {{6, 3, 9600}, false, false},  {{6, 4, 9841}, false, true},
      {{10, 0, 10240}, false, true},  {{10, 0, 19045}, false, true}, {{10, 0, 21999}, false, true},
      {{10, 0, 22000}, true, true},   {{10, 0, 22631}, true, true},  {{10, 0, 0xF0000000u | 22631}, true, true},
      {{10, 0, 0xF0000000u | 19045}, false, true},                    {{11, 0, 30000}, false, true},
  };
  for (const auto& c : cases) {
    ContextMenuPlan plan = PlanContextMenuRegistration(c.version);
    EXPECT_EQ(plan.run_win11_menu_app, c.win11_app) << c.version.major << "." << c.version.minor << "." << c.version.build;
    EXPECT_EQ(plan.register_shell_extension, c.shell_extension) << c.version.build;
  }
}

TEST(ReinstallTest, ContextMenuRegistrationRunsWhatTheMachinesVersionCallsFor) {
  struct Case {
    const char* windows_version;
    bool assistant_present;
    bool win11_app, shell_extension;
  } cases[] = {
      {"6.3.9600", false, false, false}, {"6.3.9600", true, false, false},  {"10.0.19045", false, false, true},
      {"10.0.19045", true, false, true}, {"10.0.22631", false, true, true}, {"10.0.22631", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.windows_version) + (c.assistant_present ? " with assistant" : ""));
    testing_support::TestSysroot sysroot;
    // The machine's Windows version comes from facts.json, so each case writes its own before
    // registering.
    sysroot.WriteJson("facts.json", {{"windows_version", c.windows_version}});
    MakeHalfInstalledProduct(sysroot);
    PutRecorder(sysroot, platform::winpath::Join(platform::SpecialFolderPath(platform::Folder::kSystem32),
                                                 "regsvr32.exe"));
    PutRecorder(sysroot, VersionFile("win11_context_menu\\PCbccContextMenuApp.exe"));
    // The assistant library is optional, and it is registered only when its file exists.
    if (c.assistant_present) std::ofstream(sysroot.Host(VersionFile("VelmarsAiAssistantContextMenu.dll"))) << "x";

    EXPECT_TRUE(RegisterContextMenuHandlers());
    std::vector<std::vector<std::string>> expected_app;
    if (c.win11_app) expected_app.push_back({"/i"});
    EXPECT_EQ(Runs(sysroot, "PCbccContextMenuApp.exe"), expected_app);
    std::vector<std::vector<std::string>> expected_regsvr32;
    // regsvr32 runs silently once per library: the shell extension first if the plan asks for it,
    // then the assistant library. On 6.3 with the assistant present, only the assistant library is
    // registered.
    if (c.shell_extension) expected_regsvr32.push_back({"/s", VersionFile("context_menu_ext.dll")});
    if (c.assistant_present) expected_regsvr32.push_back({"/s", VersionFile("VelmarsAiAssistantContextMenu.dll")});
    EXPECT_EQ(Runs(sysroot, "regsvr32.exe"), expected_regsvr32);
  }
}

TEST(ReinstallTest, StoreUiLibraryIsRestoredFromItsBackupOnly) {
  struct Case {
    const char* name;
    // A null pointer means that file is absent in this case.
    const char* backup;   // nullptr: none
    const char* library;  // nullptr: none before
    bool version_folder;
    bool restored;
    const char* library_after;  // nullptr: none after
    int pauses;
  } cases[] = {
      {"backup, no library", "STORE-UI", nullptr, true, true, "STORE-UI", 0},
      {"backup over an old library", "STORE-UI", "OLD", true, true, "STORE-UI", 0},
      {"no backup, no library", nullptr, nullptr, true, false, nullptr, 3},
      {"no backup, an existing library is kept", nullptr, "WORKING", true, false, "WORKING", 3},
      {"no version folder", "STORE-UI", nullptr, false, false, nullptr, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TestSysroot sysroot;
    MakeHalfInstalledProduct(sysroot);
    const fs::path library = LibraryHost(sysroot);
    if (c.backup) WriteBackup(sysroot, c.backup);
    if (c.library) std::ofstream(library, std::ios::binary) << c.library;
    // Removing the folder of the library removes the version folder, so the restore has no place
    // to write.
    if (!c.version_folder) fs::remove_all(library.parent_path());
    std::vector<std::chrono::steady_clock::duration> pauses;
    // The restore calls this waiter with a deadline instead of sleeping itself. The test records
    // each delay, so the retries take no real time.
    bool restored = store_ui::support::RestoreStoreUiDll([&](std::chrono::steady_clock::time_point until) {
      pauses.push_back(until - std::chrono::steady_clock::now());
    });
    EXPECT_EQ(restored, c.restored);
    EXPECT_EQ(fs::exists(library), c.library_after != nullptr);
    if (c.library_after) {
      EXPECT_EQ(ReadText(library), c.library_after);
    }
    ASSERT_EQ(static_cast<int>(pauses.size()), c.pauses);
    // A restore that fails waits three times, each to a deadline more than 900 ms ahead. A restore
    // that succeeds at once never waits.
    for (auto pause : pauses) EXPECT_GT(pause, 900ms);
    // No temporary copy may be left behind, and a missing version folder must not be created.
    EXPECT_FALSE(fs::exists(library.string() + ".tmp"));
    if (!c.version_folder) {
      EXPECT_FALSE(fs::exists(library.parent_path()));
    }
  }
}

class ReinstallRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sysroot_.WriteJson("settings.json", {{"timing_scale", 0.01}});
    MakeHalfInstalledProduct(sysroot_);
    // The registry versions and the two programs written above make the product count as installed
    // but not fully.
    ASSERT_TRUE(GConfig::IsProductInstalledNotFully());
    GConfig& config = GConfig::Instance();
    config.error_code = 0;
    config.install_config.create_desktop_link = 1;
    config.install_config.create_start_menu_link = 1;
    config.install_config.pullup_type = 3;
    config.install_config.velmars_main_version = kVersion;
    // IPC must be initialized before the repair can ask the store to show itself, and TearDown
    // undoes it.
    ipc::IpcContext::Instance().Init(ipc::ClientType::ZwyzInstaller);
    notify_ = std::make_shared<RecordingNotify>();
  }
  void TearDown() override { ipc::IpcContext::Instance().Uninit(false); }

  testing_support::TestSysroot sysroot_;
  std::shared_ptr<RecordingNotify> notify_;
};

TEST_F(ReinstallRunTest, RepairRestoresTheLibraryRegistersAndAsksTheStoreToShowItself) {
  WriteBackup(sysroot_, "STORE-UI");
  ipc_testing::Background store(
      {"listen", "--as", "40001", "--global", "1", "--count", "1", "--timeout-ms", "10000"},
      sysroot_.path() / "store.jsonl");
  ASSERT_TRUE(ipc_testing::WaitReady(40001, true));

  Reinstall reinstall(notify_);
  // Stop and Pause are called before Main, and the repair still runs to completion.
  reinstall.Stop();  // a repair cannot be stopped
  reinstall.Pause();
  EXPECT_EQ(reinstall.Main(), 0);
  // Success reports states 1, 5, 7 and 8 in that order.
  EXPECT_EQ(notify_->States(), (std::vector<int32_t>{1, 5, 7, 8}));
  EXPECT_TRUE(reinstall.IsFinished());
  EXPECT_EQ(ReadText(LibraryHost(sysroot_)), "STORE-UI");
  // The repair writes a non-empty DisplayVersion under the product's uninstall key in
  // HKEY_LOCAL_MACHINE.
  EXPECT_FALSE(ReadRegistryString(HKEY_LOCAL_MACHINE,
                                  "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\PlayHarbor",
                                  "DisplayVersion", "")
                   .empty());

  ASSERT_EQ(store.Wait(), 0);
  auto lines = store.Lines();
  ASSERT_EQ(lines.size(), 1u);
  json packet = json::parse(lines[0]);
  // The store listener gets message 10011, whose data is the ShowClientMessage built from the
  // configuration.
  EXPECT_EQ(packet["msg_id"], 10011);
  EXPECT_EQ(packet["to"], 40001);
  EXPECT_EQ(packet["from"], 10008);
  EXPECT_EQ(packet["handle_self_ipc"], true);
  // pullup_type 3: neither the tray nor the main window.
  EXPECT_EQ(packet["data"], (json{{"show_main_window", false}, {"show_tray", false}}));
}

TEST_F(ReinstallRunTest, MissingBackupFailsWithoutLeavingAnEmptyLibrary) {
  base::Logger::Instance().Start("reinstall_test", std::ios_base::out);
  Reinstall reinstall(notify_);
  // With no backup the library can't be restored, so Main returns FileNotLanded and stores the
  // same code in GConfig.
  EXPECT_EQ(reinstall.Main(), static_cast<int32_t>(InstErrorCode::FileNotLanded));
  EXPECT_EQ(GConfig::Instance().error_code, static_cast<int32_t>(InstErrorCode::FileNotLanded));
  // The failure ends the states with 100 after 1 and 5, instead of 7 and 8.
  EXPECT_EQ(notify_->States(), (std::vector<int32_t>{1, 5, 100}));
  EXPECT_FALSE(fs::exists(LibraryHost(sysroot_)));
  // The product key of a half-installed product stays.
  EXPECT_EQ(ReadRegistryString(HKEY_CURRENT_USER, MultiInst::Instance().GetRegistryKey(ComponentType::Other),
                               "Version", ""),
            kVersion);
  const std::string log = core_testing::StopAndReadLog();
  EXPECT_NE(log.find("switch to normal mode fail"), std::string::npos) << log;
}

TEST_F(ReinstallRunTest, StoreNotRunningAndTheOldListenerMissingDoNotFailTheRepair) {
  WriteBackup(sysroot_, "STORE-UI");
  // No store is listening, so sending the show request fails.
  EXPECT_FALSE(SendShowClient(MakeNormalModeOptions(GConfig::Instance().install_config)));
  // The old listener's client type has no channel: no answer, and no wait
  // for the query's 2000 ms.
  auto answer = QueryNormalModeListener();
  // The answer must be ready within 1500 ms, well before the query's 2000 ms.
  ASSERT_EQ(answer.wait_for(1500ms), std::future_status::ready);
  EXPECT_FALSE(answer.get().has_value());
  Reinstall reinstall(notify_);
  // Neither the failed show request nor the missing listener makes the repair fail, and it reports
  // the same states as a full success.
  EXPECT_EQ(reinstall.Main(), 0);
  EXPECT_EQ(notify_->States(), (std::vector<int32_t>{1, 5, 7, 8}));
}

}  // namespace
