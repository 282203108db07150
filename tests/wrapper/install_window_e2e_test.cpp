// The installer with its window end to end: the same machine as the silent
// end-to-end tests (HTTPS gateway, nginx, 7-Zip packages), once without a
// display (the window starts the install itself) and once under Xvfb,
// clicked by control name.
#include <signal.h>
#include <sys/wait.h>

#include <fstream>

#include <gtest/gtest.h>

#include "e2e/e2e_install_env.h"
#include "support/child_process.h"
#include "platform/ui/window_tools.h"
#include "support/ui/published_window.h"
#include "support/ui/ui_test_support.h"
#include "support/xvfb.h"

namespace e2e {
namespace {

const std::string kBase = "SOFTWARE\\Corvane\\PlayHarbor";

// What a finished install leaves, as the silent end-to-end test checks it.
void ExpectInstalled(InstallEnv& env) {
  const std::string log = env.Log();
  EXPECT_NE(log.find("install success playharbor_main"), std::string::npos) << log;
  EXPECT_NE(log.find("install_task exit, success"), std::string::npos) << log;
  EXPECT_EQ(env.StandinLines("Setup.exe.jsonl").size(), 1u);
  EXPECT_FALSE(env.Registry("HKLM", kBase, "InstallPath").empty());
  EXPECT_EQ(env.Registry("HKCU", kBase, "Version"), InstallEnv::Sz(kVersion));
  EXPECT_EQ(env.Registry("HKLM", "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\PlayHarbor",
                         "DisplayVersion"),
            InstallEnv::Sz(kVersion));
  EXPECT_GE(env.FindFiles(".lnk").size(), 1u);
  std::vector<nlohmann::json> store;
  ASSERT_TRUE(InstallEnv::WaitFor([&] { return !(store = env.StandinLines("PlayHarbor.exe.jsonl")).empty(); }, 5s));
  EXPECT_NE(store[0]["argv"].dump().find("PlayHarbor://client/windowActive"), std::string::npos);
  EXPECT_TRUE(env.FindFiles(".ranger").empty());
  EXPECT_FALSE(env.FirewallRulePresent());
}

using Published = ui_testing::PublishedWindow;

// A screenshot of the window kept beside the test binary's outputs.
void KeepScreenshot(const Published& window, const std::string& name) {
  const fs::path file = testing_support::BuildDir() / "test-artefacts" / "install_window" / (name + ".png");
  EXPECT_TRUE(window.Screenshot(file)) << name;
}

TEST(InstallWindowE2eTest, HeadlessWindowInstallsWithoutAClick) {
  ::unsetenv("DISPLAY");
  InstallEnv env;
  env.AddPackage({});
  env.StartServers();
  env.Stamp();
  ASSERT_EQ(InstallEnv::WaitExit(env.Spawn({})), 0) << env.Log();
  const std::string log = env.Log();
  EXPECT_NE(log.find("no display: install starts without the button"), std::string::npos) << log;
  ExpectInstalled(env);
}

TEST(InstallWindowE2eTest, HeadlessWindowThatFailsEndsWithTheError) {
  ::unsetenv("DISPLAY");
  InstallEnv env;
  env.AddPackage({});
  env.StartServers([](nlohmann::json& reply) { reply["code"] = 1001; });
  env.Stamp();
  // Nobody can close a window without a display: the failure ends the run.
  EXPECT_EQ(InstallEnv::WaitExit(env.Spawn({})), 6) << env.Log();
  const std::string log = env.Log();
  EXPECT_NE(log.find("request compinfo fail"), std::string::npos) << log;
  EXPECT_NE(log.find("no display: install failed, window closes"), std::string::npos) << log;
  EXPECT_FALSE(env.FirewallRulePresent());
}

TEST(InstallWindowE2eTest, WindowUnderXvfbInstallsByClicks) {
  ui_testing::PinFonts();
  testing_support::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok());
  xvfb.Export();
  InstallEnv env;
  // A download of about a second, so that the installing card stays for its
  // screenshot.
  testing_support::PackageSpec spec;
  spec.padding_bytes = 2 << 20;
  env.AddPackage(spec);
  env.StartServers({}, "2m");
  env.Stamp();
  pid_t pid = env.Spawn({"--window-left", "40", "--window-top", "30"});
  auto window = ui_testing::WaitForWindow("velmars_install", 20s);
  ASSERT_TRUE(window) << env.Log();
  Published ui(*window);
  ASSERT_TRUE(ui.WaitCard("install_start_card")) << ui.Doc().dump();
  EXPECT_FALSE(ui.Control("install_btn").value("enabled", true));
  std::string at;
  EXPECT_TRUE(InstallEnv::WaitFor([&] { return (at = ui_testing::WindowPosition(*window)) == "40,30"; }, 20s))
      << at;
  KeepScreenshot(ui, "start_card");

  ASSERT_TRUE(ui.Click("authorize_option"));
  ASSERT_TRUE(ui.WaitEnabled("install_btn"));
  EXPECT_TRUE(ui.Control("authorize_option").value("checked", false));
  ASSERT_TRUE(ui.Click("expand_btn"));
  ASSERT_TRUE(ui.WaitCard("custom_install_card"));
  EXPECT_TRUE(ui.Control("install_path_edit").value("visible", false));
  EXPECT_EQ(ui.Control("install_path_edit")["text"], "C:\\Program Files\\Corvane\\PlayHarbor");
  KeepScreenshot(ui, "custom_card");
  ASSERT_TRUE(ui.Click("install_btn"));
  ASSERT_TRUE(ui.WaitCard("installing_card"));
  KeepScreenshot(ui, "installing_card");
  EXPECT_EQ(InstallEnv::WaitExit(pid, 60s), 0) << env.Log();
  ExpectInstalled(env);
  const std::string log = env.Log();
  EXPECT_EQ(log.find("no display"), std::string::npos);
  EXPECT_NE(log.find("specify window pos 40 30"), std::string::npos);
}

// The close button of a published window, in screen coordinates: the
// window's position (xdotool) plus the control's place in it.
std::optional<ui::Rect> CloseButtonOnScreen(const Published& window) {
  const std::string at = ui_testing::WindowPosition(window.window());
  const size_t comma = at.find(',');
  const nlohmann::json button = window.Control("close_btn");
  if (comma == std::string::npos || !button.contains("x")) return std::nullopt;
  return ui::Rect{std::stoi(at.substr(0, comma)) + button["x"].get<int>(),
                  std::stoi(at.substr(comma + 1)) + button["y"].get<int>(), button["w"].get<int>(),
                  button["h"].get<int>()};
}

// On a screen smaller than the window (664x480 on 320x240), centred or placed
// anywhere by the options, the window keeps its caption and close button on
// the screen, and a click there leaves the run.
TEST(InstallWindowE2eTest, WindowOnASmallScreenKeepsItsCloseButtonOnIt) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {{"centred", {}},
               {"far left and up", {"--window-left", "-5000", "--window-top", "-5000"}},
               {"far right and down", {"--window-left", "5000", "--window-top", "5000"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::Xvfb xvfb("320x240x24");
    ASSERT_TRUE(xvfb.ok());
    xvfb.Export();
    InstallEnv env;
    env.AddPackage({});
    env.StartServers();
    env.Stamp();
    pid_t pid = env.Spawn(c.args);
    auto window = ui_testing::WaitForWindow("velmars_install", 20s);
    ASSERT_TRUE(window) << env.Log();
    Published ui(*window);
    ASSERT_TRUE(ui.WaitCard("install_start_card")) << ui.Doc().dump();
    const ui::Rect screen{0, 0, 320, 240};
    std::optional<ui::Rect> button;
    EXPECT_TRUE(InstallEnv::WaitFor(
        [&] {
          button = CloseButtonOnScreen(ui);
          return button && screen.Contains({button->x, button->y}) &&
                 screen.Contains({button->x + button->w - 1, button->y + button->h - 1});
        },
        20s))
        << ui_testing::WindowPosition(*window) << " " << ui.Control("close_btn").dump();
    EXPECT_EQ(ui_testing::WindowPosition(*window), "-344,0");
    // The pointer cannot leave the screen: the click lands only on a button
    // that is on it.
    ASSERT_TRUE(ui.Click("close_btn"));
    if (auto box = ui_testing::WaitForWindow("velmars_install_messagebox", 10s)) {
      ASSERT_TRUE(ui_testing::ClickByName(*box, "confirm_btn"));
    }
    EXPECT_NE(InstallEnv::WaitExit(pid, 30s), -1) << env.Log();
    EXPECT_TRUE(ui::FindWindowsByClass("velmars_install").empty());
  }
}

TEST(InstallWindowE2eTest, QuitInTheMiddleCancelsTheInstall) {
  testing_support::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok());
  xvfb.Export();
  InstallEnv env;
  testing_support::PackageSpec spec;
  spec.padding_bytes = 4 << 20;
  env.AddPackage(spec);
  env.StartServers({}, "100k");
  env.Stamp();
  // The store SDK of the calling program hears the cancel.
  const std::string tool = (testing_support::BuildDir() / "tests/tools/ipc_tool/ipc_tool").string();
  const fs::path packets = env.sysroot().path() / "sdk-packets.jsonl";
  testing_support::ChildProcess sdk({tool, "listen", "--as", "20001", "--count", "1000", "--timeout-ms", "60000"},
                                    packets.string());
  ASSERT_EQ(testing_support::RunProgram({tool, "wait-ready", "--as", "20001", "--timeout-ms", "10000"}), 0);

  pid_t pid = env.Spawn({"--auto-authorize", "1"});
  auto window = ui_testing::WaitForWindow("velmars_install", 20s);
  ASSERT_TRUE(window) << env.Log();
  Published ui(*window);
  ASSERT_TRUE(ui.WaitEnabled("install_btn")) << ui.Doc().dump();
  ASSERT_TRUE(ui.Click("install_btn"));
  ASSERT_TRUE(InstallEnv::WaitFor([&] { return env.Log().find("start download") != std::string::npos; }, 20s))
      << env.Log();
  ASSERT_TRUE(ui.Click("close_btn"));
  auto box = ui_testing::WaitForWindow("velmars_install_messagebox", 10s);
  ASSERT_TRUE(box) << env.Log();
  Published box_ui(*box);
  // Its controls may be published before their texts on a busy machine.
  EXPECT_TRUE(InstallEnv::WaitFor([&] { return box_ui.Control("title_label")["text"] == "退出安装"; }))
      << box_ui.Control("title_label").dump();
  ASSERT_TRUE(ui_testing::ClickByName(*box, "confirm_btn"));
  EXPECT_EQ(InstallEnv::WaitExit(pid, 20s), 102) << env.Log();
  // The store-task records reach the same client type; the cancel is among them.
  std::string heard;
  EXPECT_TRUE(InstallEnv::WaitFor([&] {
    std::ifstream in(packets);
    heard.assign(std::istreambuf_iterator<char>(in), {});
    return heard.find("cancel_install") != std::string::npos;
  }, 10s)) << heard;
  const std::string log = env.Log();
  EXPECT_NE(log.find("NotifyCancel"), std::string::npos) << log;
  EXPECT_FALSE(env.FirewallRulePresent());
  EXPECT_TRUE(ui::FindWindowsByClass("velmars_install").empty());
}

// The store's state of the window's own app, sent by a store that follows
// the same app (or another installer's window) before this run has handed
// the app over: on the start card and during the download it changes
// nothing, and the run installs and ends by itself.
TEST(InstallWindowE2eTest, AppStatesBeforeTheHandOverLeaveTheWindowRunning) {
  testing_support::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok());
  xvfb.Export();
  InstallEnv env;
  testing_support::PackageSpec spec;
  spec.padding_bytes = 3 << 20;
  env.AddPackage(spec);
  env.StartServers({}, "256k");
  env.Stamp();
  pid_t pid = env.Spawn({"--app-id", "testapp"});
  auto window = ui_testing::WaitForWindow("velmars_install", 20s);
  ASSERT_TRUE(window) << env.Log();
  Published ui(*window);
  ASSERT_TRUE(ui.WaitCard("install_start_card")) << ui.Doc().dump();
  const std::string tool = (testing_support::BuildDir() / "tests/tools/ipc_tool/ipc_tool").string();
  auto send_state = [&](const std::string& state) {
    const nlohmann::json record = {{"app_id", "testapp"},       {"state", state},         {"progress", "1"},
                                   {"completed_size", "0"},     {"total_size", "0"},      {"download_speed", "0"},
                                   {"is_installing_engine", false}};
    return testing_support::RunProgram(
        {tool, "send", "--to", "10008", "--from", "40001", "--msg", "50001", "--uac", "1", "--content", record.dump()});
  };
  ASSERT_EQ(send_state("app_install_complete"), 0);
  ASSERT_TRUE(InstallEnv::WaitFor(
      [&] { return env.Log().find("app state app_install_complete ignored") != std::string::npos; }, 20s))
      << env.Log();
  // Still running, on its start card, with its window.
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << env.Log();
  EXPECT_TRUE(ui.WaitCard("install_start_card")) << ui.Doc().dump();
  EXPECT_FALSE(ui::FindWindowsByClass("velmars_install").empty());

  // The same during the download: the install goes on to its end.
  ASSERT_TRUE(ui.Click("authorize_option"));
  ASSERT_TRUE(ui.WaitEnabled("install_btn"));
  ASSERT_TRUE(ui.Click("install_btn"));
  ASSERT_TRUE(InstallEnv::WaitFor([&] { return env.Log().find("start download") != std::string::npos; }, 30s))
      << env.Log();
  ASSERT_EQ(send_state("app_install_complete"), 0);
  ASSERT_EQ(send_state("app_download_error"), 0);
  EXPECT_EQ(InstallEnv::WaitExit(pid, 120s), 0) << env.Log();
  const std::string log = env.Log();
  EXPECT_NE(log.find("install success playharbor_main"), std::string::npos) << log;
  EXPECT_NE(log.find("install_task exit, success"), std::string::npos) << log;
  EXPECT_EQ(log.find("app install complete"), std::string::npos) << log;
  EXPECT_EQ(log.find("app install error"), std::string::npos) << log;
  EXPECT_FALSE(env.FirewallRulePresent());
}

// The X server goes away while the installing card waits on the gateway:
// the run is cancelled and leaves through its exit path by itself.
TEST(InstallWindowE2eTest, LostDisplayCancelsTheRunThroughTheExitPath) {
  testing_support::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok());
  xvfb.Export();
  InstallEnv env;
  env.AddPackage({});
  env.StartServers({}, "", {{"/v3/zwyz_client_update", {{"hang", true}}}});
  env.Stamp();
  pid_t pid = env.Spawn({});
  auto window = ui_testing::WaitForWindow("velmars_install", 20s);
  ASSERT_TRUE(window) << env.Log();
  Published ui(*window);
  ASSERT_TRUE(ui.WaitCard("install_start_card")) << ui.Doc().dump();
  ASSERT_TRUE(ui.Click("authorize_option"));
  ASSERT_TRUE(ui.WaitEnabled("install_btn"));
  ASSERT_TRUE(ui.Click("install_btn"));
  ASSERT_TRUE(ui.WaitCard("installing_card"));
  ASSERT_TRUE(InstallEnv::WaitFor([&] { return env.ComponentRequests() > 0; }, 20s)) << env.Log();
  ASSERT_TRUE(env.FirewallRulePresent());
  xvfb.Stop();
  // Ends by itself (WaitExit gives -1 for a signal or a time-out).
  EXPECT_EQ(InstallEnv::WaitExit(pid, 30s), 102) << env.Log();
  const std::string log = env.Log();
  EXPECT_NE(log.find("display lost: the install is cancelled"), std::string::npos) << log;
  EXPECT_NE(log.find("log end"), std::string::npos) << log;
  EXPECT_FALSE(env.FirewallRulePresent());
}

TEST(InstallWindowE2eTest, WindowWorksWhileTheGatewayHoldsTheAppInformation) {
  testing_support::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok());
  xvfb.Export();
  InstallEnv env;
  // The fallback client's limits must outlast its delayed answer below.
  env.sysroot().WriteJson("settings.json", {{"timing_scale", 0.5}});
  env.AddPackage({});
  const nlohmann::json detail = {
      {"code", 0}, {"msg", "ok"}, {"data", {{"apps", {{{"ext_info", R"({"disk_space_required":1024})"}}}}}}};
  // The first request (the libcurl try, 2 s limit) is held and never
  // answered; the fallback client's try (or a later one) is answered once
  // the test has seen the window at work.
  const fs::path release = env.sysroot().path() / "release-app-detail";
  env.StartServers({}, "",
                   {{"/v3/zwyz_get_app_detail",
                     nlohmann::json::array({{{"hang", true}},
                                            {{"status", 200}, {"json", detail}, {"after_file", release.string()}}})}});
  env.Stamp();
  pid_t pid = env.Spawn({});
  auto window = ui_testing::WaitForWindow("velmars_install", 20s);
  ASSERT_TRUE(window) << env.Log();
  Published ui(*window);
  ASSERT_TRUE(ui.WaitCard("install_start_card"));
  ASSERT_TRUE(ui.Click("expand_btn"));
  ASSERT_TRUE(ui.WaitCard("custom_install_card"));
  // Before any answer.
  EXPECT_EQ(env.Log().find("app info arrived"), std::string::npos);
  EXPECT_EQ(ui.Control("need_space_label")["text"], "所需剩余空间20.00 GB");
  std::ofstream(release).put('1');
  // The late answer reaches the space line on the window's thread.
  EXPECT_TRUE(InstallEnv::WaitFor([&] { return ui.Control("need_space_label")["text"] == "所需剩余空间1.00 KB"; },
                                  60s))
      << env.Log();
  ::kill(pid, SIGTERM);
  EXPECT_NE(InstallEnv::WaitExit(pid, 20s), -1);
  EXPECT_FALSE(env.FirewallRulePresent());
}

}  // namespace
}  // namespace e2e
