// A half-installed product repaired through the install window under Xvfb:
// the window found by its class, the repair started by the install button
// after the consent (or by itself in automatic mode), then the window
// closing with the store UI library back and the store started.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "core/core_test_util.h"
#include "e2e/half_installed_product.h"
#include "platform/ui/window_tools.h"
#include "support/ui/published_window.h"
#include "support/ui/ui_test_support.h"
#include "support/xvfb.h"

namespace e2e {
namespace {

using core_testing::CountOf;

struct RepairCase {
  const char* name;
  std::vector<std::string> args;
  bool clicked;  // the user consents and presses the install button
};

void PrintTo(const RepairCase& c, std::ostream* os) { *os << c.name; }

class ReinstallWindowE2eTest : public ::testing::TestWithParam<RepairCase> {};

TEST_P(ReinstallWindowE2eTest, HalfInstalledProductIsRepairedThroughTheWindow) {
  const RepairCase& c = GetParam();
  InstallEnv env;
  InstallHalfway(env);
  PutStoreUiBackup(env);
  const size_t gateway_requests = env.ComponentRequests();
  const size_t store_starts = env.StandinLines("PlayHarbor.exe.jsonl").size();
  testing_support::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok());
  xvfb.Export();

  const pid_t pid = env.Spawn(c.args);
  if (c.clicked) {
    auto window = ui_testing::WaitForWindow("velmars_install", 20s);
    ASSERT_TRUE(window) << env.Log();
    const ui_testing::PublishedWindow ui(*window);
    ASSERT_TRUE(ui.WaitCard("install_start_card")) << ui.Doc().dump();
    // An installed product keeps its folder and options: nothing to expand.
    EXPECT_FALSE(ui.Control("expand_btn").value("visible", true));
    EXPECT_FALSE(ui.Control("install_btn").value("enabled", true));
    // It waits for the user: nothing is repaired before the click.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(fs::exists(env.sysroot().Host(GetStoreUiDllPath())));
    ASSERT_TRUE(ui.Click("authorize_option"));
    ASSERT_TRUE(ui.WaitEnabled("install_btn")) << ui.Doc().dump();
    ASSERT_TRUE(ui.Click("install_btn"));
  }
  ASSERT_EQ(InstallEnv::WaitExit(pid, 60s), 0) << env.Log();

  const std::string log = env.Log();
  EXPECT_EQ(log.find("no display"), std::string::npos) << log;
  EXPECT_EQ(CountOf(log, "]: NotifyComplete"), 2u) << log;
  EXPECT_EQ(CountOf(log, "install_task exit, success"), 2u) << log;
  EXPECT_TRUE(StoreUiLibraryRestored(env));
  EXPECT_EQ(env.ComponentRequests(), gateway_requests);  // nothing downloaded again
  auto states = env.FindFiles("install_states.db");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_NE(InstallEnv::Sql(states[0], "SELECT install_state FROM install_states").find("\"Installed\""),
            std::string::npos);
  // The closing window started the store.
  std::vector<nlohmann::json> store;
  ASSERT_TRUE(InstallEnv::WaitFor(
      [&] { return (store = env.StandinLines("PlayHarbor.exe.jsonl")).size() == store_starts + 1; }, 60s))
      << env.Log();
  EXPECT_NE(store.back()["argv"].dump().find("PlayHarbor://client/windowActive"), std::string::npos);
  EXPECT_TRUE(ui::FindWindowsByClass("velmars_install").empty());
  EXPECT_FALSE(env.FirewallRulePresent());

  // Now fully installed: the next run installs nothing.
  ::unsetenv("DISPLAY");
  ASSERT_EQ(env.RunSilent(), 0) << env.Log();
  EXPECT_NE(env.Log().find("already install fully bcc. no actual install"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReinstallWindowE2eTest,
                         ::testing::Values(RepairCase{"InstallButton", {}, true},
                                           RepairCase{"SilentCaller", {"--mode", "2"}, true},
                                           RepairCase{"AutomaticMode", {"--mode", "1"}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
