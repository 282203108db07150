// A half-installed product (installed, its store UI library moved aside)
// repaired end to end for a silent caller (which gets a window; without a
// display it repairs by itself), and the cancel step run against an
// installed product.
#include <gtest/gtest.h>

#include <fstream>

#include "core/core_test_util.h"
#include "e2e/half_installed_product.h"
#include "foundation/product_env.h"
#include "global_config/g_config.h"
#include "impl/reinstall_store_ui.h"
#include "platform/special_folders.h"
#include "platform/winpath.h"
#include "support/child_process.h"
#include "tool/cancel_install.h"

namespace e2e {
namespace {

using core_testing::CountOf;

const std::string kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\PlayHarbor";

void PutRecorder(const InstallEnv& env, const std::string& windows_path) {
  const fs::path host = const_cast<InstallEnv&>(env).sysroot().Host(windows_path);
  fs::create_directories(host.parent_path());
  fs::copy_file(testing_support::BuildDir() / "tests/tools/standins/record_standin", host,
                fs::copy_options::overwrite_existing);
}

std::string VersionFile(const std::string& name) {
  return platform::winpath::Join(
      MultiInst::Instance().GetComponentVersionDirectory(ComponentType::PlayHarborEmulator), name);
}

// The store-task statuses (message 80001) in the packets ipc_tool printed.
std::vector<std::string> StoreTaskStatuses(const fs::path& packets) {
  std::vector<std::string> statuses;
  std::ifstream in(packets);
  for (std::string line; std::getline(in, line);) {
    nlohmann::json packet = nlohmann::json::parse(line, nullptr, false);
    if (!packet.is_object() || packet.value("msg_id", 0) != 80001) continue;
    nlohmann::json data = packet["data"];
    if (data.is_string()) data = nlohmann::json::parse(data.get<std::string>(), nullptr, false);
    if (data.is_object() && data.contains("status")) statuses.push_back(data["status"].get<std::string>());
  }
  return statuses;
}

TEST(ReinstallEndToEndTest, SilentCallerGetsAHeadlessWindowThatRepairs) {
  InstallEnv env;
  InstallHalfway(env);
  const size_t gateway_requests = env.ComponentRequests();
  const size_t setup_runs = env.StandinLines("Setup.exe.jsonl").size();

  // The backup of the library, a Windows 11 machine with the registration
  // programs, and a running store listening for the show message.
  PutStoreUiBackup(env);
  env.sysroot().WriteJson("facts.json", {{"windows_version", "10.0.22631"}});
  PutRecorder(env, platform::winpath::Join(platform::SpecialFolderPath(platform::Folder::kSystem32), "regsvr32.exe"));
  PutRecorder(env, VersionFile("win11_context_menu\\PCbccContextMenuApp.exe"));
  std::ofstream(env.sysroot().Host(VersionFile("VelmarsAiAssistantContextMenu.dll"))) << "x";
  const fs::path store = env.sysroot().path() / "running" / "PlayHarbor.exe";
  fs::create_directories(store.parent_path());
  fs::copy_file(testing_support::BuildDir() / "tests/tools/ipc_tool/ipc_tool", store);
  const fs::path packets = env.sysroot().path() / "store-packets.jsonl";
  testing_support::ChildProcess listener(
      {store.string(), "listen", "--as", "40001", "--count", "2", "--timeout-ms", "60000"}, packets.string());
  const std::string tool = (testing_support::BuildDir() / "tests/tools/ipc_tool/ipc_tool").string();
  ASSERT_EQ(testing_support::RunProgram({tool, "wait-ready", "--as", "40001", "--timeout-ms", "10000"}), 0);
  // The calling program's store SDK follows the repair.
  const fs::path sdk_packets = env.sysroot().path() / "sdk-packets.jsonl";
  testing_support::ChildProcess sdk({tool, "listen", "--as", "20001", "--count", "1000", "--timeout-ms", "60000"},
                                    sdk_packets.string());
  ASSERT_EQ(testing_support::RunProgram({tool, "wait-ready", "--as", "20001", "--timeout-ms", "10000"}), 0);
  // Without the uninstall entry the repair must write it again.
  ASSERT_EQ(testing_support::RunProgram({(testing_support::BuildDir() / "src/platform/tools/regtool").string(),
                                         "delete", "HKLM\\" + kUninstallKey}),
            0);

  ASSERT_EQ(env.RunSilent({"--pullup-type", "1"}), 0) << env.Log();
  const std::string log = env.Log();
  EXPECT_EQ(CountOf(log, "not install bcc"), 1u) << log;  // only the first run installed
  EXPECT_EQ(CountOf(log, "]: NotifyInstallEnd"), 2u) << log;
  EXPECT_EQ(CountOf(log, "]: NotifyComplete"), 2u) << log;
  EXPECT_EQ(CountOf(log, "install_task exit, success"), 2u) << log;
  EXPECT_EQ(log.find("switch to normal mode fail"), std::string::npos) << log;
  // The repair ran in the window, which started it without a click.
  EXPECT_EQ(CountOf(log, "no display: install starts without the button"), 1u) << log;
  std::vector<std::string> statuses;
  EXPECT_TRUE(InstallEnv::WaitFor([&] {
    statuses = StoreTaskStatuses(sdk_packets);
    return !statuses.empty() && statuses.back() == "Installed";
  }, 10s)) << nlohmann::json(statuses).dump();

  // Nothing was downloaded or set up again.
  EXPECT_EQ(env.ComponentRequests(), gateway_requests);
  EXPECT_EQ(env.StandinLines("Setup.exe.jsonl").size(), setup_runs);
  // The library is back, the handlers and the uninstall entry registered.
  EXPECT_TRUE(StoreUiLibraryRestored(env));
  auto app = env.StandinLines("PCbccContextMenuApp.exe.jsonl");
  ASSERT_EQ(app.size(), 1u);
  EXPECT_EQ(app[0]["argv"][1], "/i");
  auto regsvr32 = env.StandinLines("regsvr32.exe.jsonl");
  ASSERT_EQ(regsvr32.size(), 2u);
  EXPECT_EQ(regsvr32[0]["argv"], (nlohmann::json{regsvr32[0]["argv"][0], "/s", VersionFile("context_menu_ext.dll")}));
  EXPECT_EQ(regsvr32[1]["argv"],
            (nlohmann::json{regsvr32[1]["argv"][0], "/s", VersionFile("VelmarsAiAssistantContextMenu.dll")}));
  EXPECT_EQ(env.Registry("HKLM", kUninstallKey, "DisplayVersion"), InstallEnv::Sz(kVersion));
  auto states = env.FindFiles("install_states.db");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_NE(InstallEnv::Sql(states[0], "SELECT install_state FROM install_states").find("\"Installed\""),
            std::string::npos);

  // The running store was asked to show itself (pullup_type 1: tray and
  // main window), then told the window URL.
  EXPECT_EQ(listener.Wait(10s), 0);
  std::ifstream in(packets);
  std::vector<nlohmann::json> received;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("{", 0) == 0) received.push_back(nlohmann::json::parse(line));
  }
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0]["msg_id"], 10011);
  EXPECT_EQ(received[0]["data"], (nlohmann::json{{"show_main_window", true}, {"show_tray", true}}));
  EXPECT_EQ(received[1]["msg_id"], 10003);

  // Now fully installed: a third run installs nothing.
  ASSERT_EQ(env.RunSilent(), 0) << env.Log();
  EXPECT_NE(env.Log().find("already install fully bcc. no actual install"), std::string::npos);
}

TEST(ReinstallEndToEndTest, MissingBackupEndsTheRepairWithAnErrorAndNoStandInLibrary) {
  InstallEnv env;
  InstallHalfway(env);

  // The headless window shows the failure and closes: nobody could close it.
  const int exit_code = env.RunSilent();
  EXPECT_EQ(exit_code, static_cast<int>(InstErrorCode::FileNotLanded)) << "-1: still running after a minute";
  const std::string log = env.Log();
  EXPECT_NE(log.find("switch to normal mode fail"), std::string::npos) << log;
  EXPECT_NE(log.find("NotifyError"), std::string::npos) << log;
  EXPECT_NE(log.find("no display: install failed, window closes"), std::string::npos) << log;
  // The window toolkit's own lines reach the product log in its format.
  EXPECT_NE(log.find("][headless]: [ui] no display, windows run headless"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(env.sysroot().Host(GetStoreUiDllPath())));
  auto states = env.FindFiles("install_states.db");
  ASSERT_EQ(states.size(), 1u);
  // The product stays installed (its key is kept) and is still repairable.
  EXPECT_EQ(env.Registry("HKCU", "SOFTWARE\\Corvane\\PlayHarbor", "Version"), InstallEnv::Sz(kVersion));
  EXPECT_EQ(env.RunSilent(), exit_code);
  EXPECT_EQ(CountOf(env.Log(), "switch to normal mode fail"), 2u);
  EXPECT_FALSE(env.FirewallRulePresent());
}

TEST(ReinstallEndToEndTest, EngineTargetOfAHalfInstalledProductIsNotRepaired) {
  InstallEnv env;
  InstallHalfway(env);
  PutStoreUiBackup(env);

  ASSERT_EQ(env.RunSilent({"--from-source", R"({"ctrl_code":2})"}), 0) << env.Log();
  EXPECT_NE(env.Log().find("alreay install engine. target is engine. no actual install"), std::string::npos);
  EXPECT_FALSE(fs::exists(env.sysroot().Host(GetStoreUiDllPath())));
}

TEST(CancelEndToEndTest, InstalledUninstallerIsStartedWithTheCancelOptions) {
  InstallEnv env;
  InstallHalfway(env);
  const std::string folder = MultiInst::Instance().GetComponentDirectory(ComponentType::PlayHarborEmulator);
  EXPECT_EQ(UninstallerPath(), platform::winpath::Join(folder, "Uninstall.exe"));
  PutRecorder(env, UninstallerPath());

  Uninstall();
  std::vector<nlohmann::json> runs;
  ASSERT_TRUE(InstallEnv::WaitFor([&] { return !(runs = env.StandinLines("Uninstall.exe.jsonl")).empty(); }, 10s));
  ASSERT_EQ(runs.size(), 1u);
  nlohmann::json args = runs[0]["argv"];
  args.erase(args.begin());
  EXPECT_EQ(args, (nlohmann::json{"--cancel-install", "1", "--force-uninstall", "1"}));
  EXPECT_EQ(fs::path(runs[0]["cwd"].get<std::string>()), env.sysroot().Host(folder));
}

}  // namespace
}  // namespace e2e
