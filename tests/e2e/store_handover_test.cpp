// An install with a target app whose progress the window shows (control
// bits 4 and 1), end to end without a display: the installed store client
// (the stand-in "PlayHarbor.exe") runs the device check and answers over
// IPC; the window follows its verdict, its app installation, or the
// watchdog's time-out, and a new install with control bit 8 is removed
// again through the installed uninstaller.
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "core/core_test_util.h"
#include "e2e_install_env.h"

namespace e2e {
namespace {

using core_testing::CountOf;

constexpr char kApp[] = "com.example.game";

class StoreHandoverTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("DISPLAY"); }
  void TearDown() override {
    // The store stand-ins that still linger belong to this machine only.
    for (const auto& line : env_.StandinLines("PlayHarbor.exe.jsonl")) {
      if (line.contains("pid")) ::kill(line["pid"].get<pid_t>(), SIGKILL);
    }
  }

  // Runs the windowed installer for the app with `ctrl_code`, the store
  // playing `behaviour`; its exit code.
  int Run(int ctrl_code, const nlohmann::json& behaviour, double timing_scale) {
    testing_support::PackageSpec spec;
    spec.recording_uninstaller = true;
    env_.AddPackage(spec);
    const nlohmann::json detail = {
        {"code", 0}, {"msg", "ok"}, {"data", {{"apps", {{{"ext_info", R"({"disk_space_required":1024})"}}}}}}};
    env_.StartServers({}, "", {{"/v3/zwyz_get_app_detail", {{"status", 200}, {"json", detail}}}});
    env_.sysroot().MergeJson("settings.json", {{"timing_scale", timing_scale}});
    env_.sysroot().WriteJson("standins/PlayHarbor.exe.behaviour.json", behaviour);
    env_.Stamp({{"channel_id", kChannel}, {"display_name", "Game"}, {"app_id", kApp}, {"ctrl_code", ctrl_code}});
    return InstallEnv::WaitExit(env_.Spawn({}), 120s);
  }

  // The pages the store was started with, in order.
  std::vector<std::string> StorePages() {
    std::vector<std::string> pages;
    for (const auto& line : env_.StandinLines("PlayHarbor.exe.jsonl")) {
      std::string page;
      for (const auto& arg : line["argv"]) {
        const std::string a = arg.get<std::string>();
        if (a.find("PlayHarbor://") != std::string::npos) page = a;
      }
      pages.push_back(page);
    }
    return pages;
  }

  // The installed uninstaller ran once, with the cancel options, in the
  // main client's folder.
  void ExpectUninstalled() {
    std::vector<nlohmann::json> runs;
    InstallEnv::WaitFor([&] { return !(runs = env_.StandinLines("Uninstall.exe.jsonl")).empty(); }, 20s);
    ASSERT_EQ(runs.size(), 1u) << env_.Log();
    nlohmann::json args = runs[0]["argv"];
    args.erase(args.begin());
    EXPECT_EQ(args, (nlohmann::json{"--cancel-install", "1", "--force-uninstall", "1"}));
    EXPECT_EQ(fs::path(runs[0]["cwd"].get<std::string>()).filename(), "Application");
  }

  // No continuation is left behind: no task, no Run value.
  void ExpectNoContinuation() {
    EXPECT_TRUE(env_.FindFiles("task.json").empty());
    EXPECT_EQ(env_.Registry("HKCU", "Software\\Microsoft\\Windows\\CurrentVersion\\Run", "VelmarsInstaller"), "");
  }

  static nlohmann::json AppState(const char* state, const char* progress = "1") {
    return {{"app_id", kApp}, {"state", state}, {"progress", progress}};
  }

  InstallEnv env_;
};

TEST_F(StoreHandoverTest, PassedCheckThenTheStoreInstallsTheApp) {
  const nlohmann::json behaviour = {
      {"store_state", {{"state", true}, {"webview_loaded", true}}},
      {"heartbeats", {{"every_ms", 100}, {"count", 10}}},
      {"result", 3},
      {"app_states",
       {AppState("app_downloading", "0.5"), AppState("app_download_complete"), AppState("app_install_start"),
        AppState("app_install_complete")}},
      {"app_state_every_ms", 500},
      {"linger_ms", 60000}};
  ASSERT_EQ(Run(4 | 1, behaviour, 0.25), 0) << env_.Log();
  const std::string log = env_.Log();
  EXPECT_NE(log.find("install success playharbor_main"), std::string::npos) << log;
  EXPECT_EQ(CountOf(log, "check env require"), 1u) << log;
  EXPECT_EQ(CountOf(log, "[check env] result 9 is_already_handled false is_required_check_env true"), 1u) << log;
  EXPECT_EQ(CountOf(log, "check environ thread stoped"), 1u) << log;
  EXPECT_EQ(CountOf(log, "app install state: app_install_start, set progress max"), 1u) << log;
  EXPECT_EQ(CountOf(log, "app install complete"), 1u) << log;
  EXPECT_EQ(CountOf(log, "check env working failed to many times"), 0u) << log;

  // Device check, then the app's installation, then the store itself.
  std::vector<std::string> pages;
  ASSERT_TRUE(InstallEnv::WaitFor([&] { return (pages = StorePages()).size() >= 3; }, 20s)) << log;
  EXPECT_EQ(pages[0].rfind("PlayHarbor://client/openDeviceCheck?isSdk=false&source=installer&pkgname=com.example.game"
                           "&silent=1&report_info=",
                           0),
            0u)
      << pages[0];
  EXPECT_NE(pages[1].find("installAndNoticeDownloader"), std::string::npos) << pages[1];
  EXPECT_NE(pages[1].find("show_env_check%22%3Afalse"), std::string::npos) << pages[1];
  EXPECT_NE(pages.back().find("callAppAutoAdaptiveEnv"), std::string::npos) << pages.back();
  ExpectNoContinuation();
  EXPECT_TRUE(env_.StandinLines("Uninstall.exe.jsonl").empty());
  EXPECT_FALSE(env_.FirewallRulePresent());
}

TEST_F(StoreHandoverTest, FailedCheckOfANewInstallWithBit8Uninstalls) {
  const nlohmann::json behaviour = {{"store_state", {{"state", true}, {"webview_loaded", true}}},
                                    {"heartbeats", {{"every_ms", 100}, {"count", 5}}},
                                    {"result", 4},
                                    {"result_msg", "显卡驱动过旧"},
                                    {"linger_ms", 60000}};
  ASSERT_EQ(Run(4 | 1 | 8, behaviour, 0.25), 0) << env_.Log();
  ExpectUninstalled();
  const std::string log = env_.Log();
  EXPECT_EQ(CountOf(log, "[check env] result 12 is_already_handled false"), 1u) << log;
  EXPECT_EQ(CountOf(log, "message box [显卡驱动过旧] 当前设备无法运行软件，期待您再次回来"), 1u) << log;
  EXPECT_EQ(CountOf(log, "this time is new install. check env user canceled. do uninstall"), 1u) << log;
  EXPECT_EQ(StorePages().size(), 1u);  // the app never went to the store
  ExpectNoContinuation();
}

TEST_F(StoreHandoverTest, CancelledCheckOfANewInstallWithBit8UninstallsWithoutABox) {
  const nlohmann::json behaviour = {
      {"store_state", {{"state", true}, {"webview_loaded", true}}}, {"result", 2}, {"linger_ms", 60000}};
  ASSERT_EQ(Run(4 | 1 | 8, behaviour, 0.25), 0) << env_.Log();
  ExpectUninstalled();
  const std::string log = env_.Log();
  EXPECT_EQ(CountOf(log, "[check env] result 10 is_already_handled false"), 1u) << log;
  EXPECT_EQ(CountOf(log, "message box ["), 0u) << log;
  ExpectNoContinuation();
}

TEST_F(StoreHandoverTest, SilentStoreTimesOutWithState11) {
  // The store shows its check but never sends a heartbeat or a verdict.
  const nlohmann::json behaviour = {{"store_state", {{"state", true}, {"webview_loaded", true}}},
                                    {"linger_ms", 60000}};
  ASSERT_EQ(Run(4 | 1, behaviour, 0.01), 0) << env_.Log();
  const std::string log = env_.Log();
  EXPECT_EQ(CountOf(log, "check env working failed to many times. notify time out"), 1u) << log;
  EXPECT_EQ(CountOf(log, "[check env] result 11 is_already_handled false"), 1u) << log;
  EXPECT_EQ(CountOf(log, "message box [环境检测不支持] 当前设备无法运行软件，期待您再次回来"), 1u) << log;
  // Without bit 8 nothing is removed.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(env_.StandinLines("Uninstall.exe.jsonl").empty());
  ExpectNoContinuation();
}

}  // namespace
}  // namespace e2e
