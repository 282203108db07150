// The install window on a real X server (an own Xvfb per test): placed
// where the configuration asks, its links clicked by name with xdotool.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "global_config/g_config.h"
#include "platform/sysroot.h"
#include "support/installer_program.h"
#include "support/test_sysroot.h"
#include "support/ui/ui_test_support.h"
#include "support/xvfb.h"
#include "wrapper/install_window.h"

namespace {

using namespace std::chrono_literals;

TEST(InstallWindowX11Test, PlacedByTheOptionsAndTheAgreementLinkOpensItsPage) {
  ui_testing::PinFonts();
  testing_support::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok());
  xvfb.Export();
  testing_support::TestSysroot sysroot;
  const auto echo = sysroot.path() / "opened.json";
  ::setenv("ARGV_ECHO_OUT", echo.c_str(), 1);
  const std::string opener = (testing_support::BuildDir() / "tests/tools/proc_probe/argv_echo").string();
  sysroot.WriteJson("settings.json", {{"url_opener", {opener}}, {"web_host", "web.example"}});
  platform::ResetSysrootCaches();
  GConfig& config = GConfig::Instance();
  config.default_install_directory = "C:\\Program Files\\Corvane\\PlayHarbor";
  config.window_left = 150;
  config.window_top = 90;

  auto window = std::make_shared<InstallWindow>();
  ASSERT_FALSE(window->loop().headless());
  ASSERT_TRUE(window->CreateWindow());
  window->ShowStartUI();
  window->Show();
  ui::Poster poster = window->poster();
  auto driver = std::async(std::launch::async, [&]() -> std::string {
    std::string result = [&]() -> std::string {
      auto w = ui_testing::WaitForWindow("velmars_install", 20s);
      if (!w) return "no window";
      std::string at;
      auto placed = [&] { return (at = ui_testing::WindowPosition(*w)) == "150,90"; };
      if (!testing_support::WaitUntil(placed, 20s)) return "at " + at;
      if (!ui_testing::ClickByName(*w, "agreement_label")) return "click agreement_label";
      if (!testing_support::WaitUntil([&] { return std::filesystem::exists(echo); }, 20s)) return "nothing opened";
      return "";
    }();
    poster.PostClose(1);
    return result;
  });
  window->loop().RunUntil([&] { return window->closed(); });
  EXPECT_EQ(driver.get(), "");
  ASSERT_TRUE(std::filesystem::exists(echo));
  std::ifstream in(echo);
  EXPECT_EQ(nlohmann::json::parse(in)["argv"],
            nlohmann::json({opener, "https://web.example/zwyz/webapp4/user_pact.html"}));
  ::unsetenv("ARGV_ECHO_OUT");
}

}  // namespace
