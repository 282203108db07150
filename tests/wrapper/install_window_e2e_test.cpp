// The installer with its window end to end: the same machine as the silent
// end-to-end tests (HTTPS gateway, nginx, 7-Zip packages), once without a
// display (the window starts the install itself) and once under Xvfb,
// clicked by control name.
#include <signal.h>

#include <gtest/gtest.h>

#include "e2e/e2e_install_env.h"
#include "platform/ui/window_tools.h"
#include "support/ui/ui_test_support.h"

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

TEST(InstallWindowE2eTest, WindowUnderXvfbInstallsByClicks) {
  ui_testing::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok());
  xvfb.Export();
  InstallEnv env;
  env.AddPackage({});
  env.StartServers();
  env.Stamp();
  pid_t pid = env.Spawn({});
  auto window = ui_testing::WaitForWindow("velmars_install", 20s);
  ASSERT_TRUE(window) << env.Log();
  auto controls = [&] { return nlohmann::json::parse(ui::ReadControlsProperty(*window), nullptr, false); };
  auto published = [&](const std::string& name) -> nlohmann::json {
    nlohmann::json doc = controls();
    const nlohmann::json* c = ui_testing::FindPublished(doc, name);
    return c ? *c : nlohmann::json();
  };
  ASSERT_TRUE(InstallEnv::WaitFor([&] { return controls()["card"] == "install_start_card"; })) << controls().dump();
  EXPECT_FALSE(published("install_btn").value("enabled", true));

  ASSERT_TRUE(ui_testing::ClickByName(*window, "authorize_option"));
  ASSERT_TRUE(InstallEnv::WaitFor([&] { return published("install_btn").value("enabled", false); }));
  ASSERT_TRUE(ui_testing::ClickByName(*window, "expand_btn"));
  ASSERT_TRUE(InstallEnv::WaitFor([&] { return controls()["card"] == "custom_install_card"; }));
  EXPECT_TRUE(published("install_path_edit").value("visible", false));
  ASSERT_TRUE(ui_testing::ClickByName(*window, "install_btn"));
  ASSERT_TRUE(InstallEnv::WaitFor([&] { return controls()["card"] == "installing_card"; }));
  EXPECT_EQ(InstallEnv::WaitExit(pid, 60s), 0) << env.Log();
  ExpectInstalled(env);
}

}  // namespace
}  // namespace e2e
