// The install window on a real X server (an own Xvfb per test): placed
// where the configuration asks, its links clicked by name with xdotool; a
// skin that does not load, the caller's icon, and the folder chooser that
// runs beside the window.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include "core/core_test_util.h"
#include "global_config/g_config.h"
#include "platform/sysroot.h"
#include "platform/ui/skin.h"
#include "platform/ui/window_tools.h"
#include "platform/winpath.h"
#include "support/ui/published_window.h"
#include "wrapper/installer_res_path.h"
#include "support/installer_program.h"
#include "support/test_sysroot.h"
#include "support/ui/ui_test_support.h"
#include "support/xvfb.h"
#include "wrapper/install_window.h"

namespace {

using namespace std::chrono_literals;

// Opens the install window on its start card and runs its loop while
// `steps` drive it from another thread (then `after`); the window closes
// when they end. Returns what `steps` returned ("" when all went well).
std::string RunDriven(std::shared_ptr<InstallWindow>& window,
                      const std::function<std::string(ui::WindowHandle)>& steps,
                      const std::function<void()>& after = {}) {
  // Each call makes a fresh window with its own loop. The caller's pointer receives it so the test
  // can inspect the window after the run.
  window = std::make_shared<InstallWindow>();
  if (!window->CreateWindow()) return "no window made";
  window->ShowStartUI();
  window->Show();
  // The poster is taken on this thread before the driver starts, and it is how the driver thread
  // closes the window.
  ui::Poster poster = window->poster();
  // The driver captures by reference. That is sound because driver.get() is awaited before this
  // function returns.
  auto driver = std::async(std::launch::async, [&]() -> std::string {
    auto w = ui_testing::WaitForWindow("velmars_install", 20s);
    std::string result = w ? steps(*w) : "no window";
    if (after) after();
    // The close is posted on every path, including a failed wait for the window, so the loop below
    // always ends.
    poster.PostClose(1);
    return result;
  });
  window->loop().RunUntil([&] { return window->closed(); });
  return driver.get();
}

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

  std::shared_ptr<InstallWindow> window;
  EXPECT_EQ(RunDriven(window, [&](ui::WindowHandle w) -> std::string {
              std::string at;
              // `at` keeps the last position read, so a failure can report where the window
              // actually was.
              auto placed = [&] { return (at = ui_testing::WindowPosition(w)) == "150,90"; };
              if (!testing_support::WaitUntil(placed, 20s)) return "at " + at;
              if (!ui_testing::ClickByName(w, "agreement_label")) return "click agreement_label";
              if (!testing_support::WaitUntil([&] { return std::filesystem::exists(echo); }, 20s)) {
                return "nothing opened";
              }
              return "";
            }),
            "");
  // Confirms the run used the real display rather than the headless loop.
  EXPECT_FALSE(window->loop().headless());
  ASSERT_TRUE(std::filesystem::exists(echo));
  std::ifstream in(echo);
  // The setting lists only the opener, so its argv holds just the program and the agreement URL.
  EXPECT_EQ(nlohmann::json::parse(in)["argv"],
            nlohmann::json({opener, "https://web.example/zwyz/webapp4/user_pact.html"}));
  ::unsetenv("ARGV_ECHO_OUT");
}

namespace fs = std::filesystem;

class InstallWindowOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_testing::PinFonts();
    ASSERT_TRUE(xvfb_.ok());
    xvfb_.Export();
    GConfig::Instance().default_install_directory = "C:\\Program Files\\Corvane\\PlayHarbor";
  }

  testing_support::Xvfb xvfb_;
  testing_support::TestSysroot sysroot_;
};

// Sizes of the images in the window's _NET_WM_ICON, as xprop lists them.
std::vector<std::string> IconSizes(ui::WindowHandle window) {
  std::string out;
  testing_support::RunProgram({"xprop", "-id", std::to_string(window), "_NET_WM_ICON"}, &out);
  std::vector<std::string> sizes;
  const std::regex icon(R"(Icon \((\d+) x (\d+)\))");
  for (std::sregex_iterator it(out.begin(), out.end(), icon), end; it != end; ++it) {
    sizes.push_back((*it)[1].str() + "x" + (*it)[2].str());
  }
  return sizes;
}

// A skin that does not load ends the run with its own code, says so in the
// log, and leaves no window.
TEST_F(InstallWindowOnXvfb, SkinThatDoesNotLoadEndsTheRunWithItsCode) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> files;
  } cases[] = {
      {"no layout", {{"velmar_install_messagebox.xml", "<Window size=\"10,10\"/>"}}},
      {"broken layout", {{"velmar_install_ui.xml", "<Window size=\"664,480\"><VerticalLayout>"}}},
  };
  // Logging starts before the cases, so the check below can count the message once per case.
  base::Logger::Instance().Start("install_window_x11_test", std::ios_base::out);
  for (const auto& c : cases) {
    GConfig::Instance().error_code = 0;
    ui::SetProcessSkin(ui::Skin::FromFiles(c.files));
    auto window = std::make_shared<InstallWindow>();
    // Exec with an unusable skin returns without showing a window and leaves 105 in error_code,
    // the value of SkinLoadFailed.
    window->Exec();
    EXPECT_EQ(GConfig::Instance().error_code, static_cast<int32_t>(InstErrorCode::SkinLoadFailed)) << c.name;
    EXPECT_EQ(GConfig::Instance().error_code, 105) << c.name;
    EXPECT_FALSE(window->is_open()) << c.name;
    EXPECT_TRUE(ui::FindWindowsByClass("velmars_install").empty()) << c.name;
  }
  const std::string log = core_testing::StopAndReadLog();
  EXPECT_EQ(core_testing::CountOf(log, "install window: the skin cannot be loaded; the run ends with 105"),
            std::size(cases))
      << log;
}

// The caller's "app.ico" becomes the window's icon with every size it
// holds; without a usable one the log says so and the skin's icon stays.
TEST_F(InstallWindowOnXvfb, OuterIconIsPublishedWithItsSizes) {
  const fs::path skin_icon = testing_support::SourceDir() / "resources/skin/icon.png";
  struct Case {
    const char* name;
    std::function<void(const fs::path& ico)> make;
    std::vector<std::string> sizes;
  } cases[] = {
      {"the skin's sizes",
       [&](const fs::path& ico) {
         // Turns the skin's PNG into an .ico holding 48, 32 and 16 pixel images, so every size
         // should be published in that order.
         ASSERT_EQ(testing_support::RunProgram({"/usr/bin/convert", skin_icon.string(), "-define",
                                                "icon:auto-resize=48,32,16", ico.string()}),
                   0);
       },
       {"48x48", "32x32", "16x16"}},
      {"missing", [](const fs::path&) {}, {"48x48"}},
      {"not an icon", [](const fs::path& ico) { std::ofstream(ico) << "not an icon at all"; }, {"48x48"}},
  };
  GConfig& config = GConfig::Instance();
  config.use_outer_resource = true;
  config.install_config.app_id = "com.example.game";
  // The icon lives at the installer resource path for the app id, mapped from its Windows form
  // onto the host file system.
  const fs::path ico = platform::winpath::ToHostOrInvalid(GetInstallerResPath("com.example.game", "app.ico"));
  fs::create_directories(ico.parent_path());
  base::Logger::Instance().Start("install_window_x11_test", std::ios_base::out);
  for (const auto& c : cases) {
    fs::remove(ico);
    c.make(ico);
    auto window = std::make_shared<InstallWindow>();
    ASSERT_TRUE(window->CreateWindow());
    window->ShowStartUI();
    window->Show();
    // Queued work runs before xprop reads the icon property.
    window->loop().RunPending();
    EXPECT_EQ(IconSizes(window->handle()), c.sizes) << c.name;
    window->Close(1);
  }
  const std::string log = core_testing::StopAndReadLog();
  // Only the valid .ico reaches "try set outer icon"; the other two cases each log one load
  // failure.
  EXPECT_EQ(core_testing::CountOf(log, "try set outer icon"), 1u) << log;
  EXPECT_EQ(core_testing::CountOf(log, "try load outer icon failed"), 2u) << log;
}

// Browse: the chooser (a stand-in that notes its uid, then waits to be
// released) runs beside the window, which still takes clicks; its folder
// reaches the card. Under sudo the chooser and the page opener run as the
// invoking user.
TEST_F(InstallWindowOnXvfb, ChooserRunsBesideTheWindowAsTheInvokingUser) {
  struct Case {
    const char* name;
    const char* sudo_uid;  // nullptr: not under sudo
    uid_t uid;
  };
  std::vector<Case> cases = {{"own user", nullptr, ::geteuid()}};
  // The sudo case can only be checked when the test runs as root. It then expects the helper
  // programs to run as uid 65534.
  if (::geteuid() == 0) cases.push_back({"under sudo", "65534", 65534});
  const fs::path c_root = sysroot_.path() / "drives" / "c";
  fs::create_directories(c_root / "Games");
  for (const auto& c : cases) {
    // A folder the invoking user can use, whatever the sysroot's rights.
    char shared_template[] = "/tmp/velmars-chooser-XXXXXX";
    // The folder is made with mkdtemp and opened to everyone with 0777, so a program running as
    // another user can write its files there.
    ASSERT_NE(::mkdtemp(shared_template), nullptr);
    const fs::path shared = shared_template;
    ::chmod(shared.c_str(), 0777);
    const fs::path opener = shared / "argv_echo";
    fs::copy_file(testing_support::BuildDir() / "tests/tools/proc_probe/argv_echo", opener);
    ::chmod(opener.c_str(), 0755);
    ::setenv("ARGV_ECHO_OUT", (shared / "opened.json").c_str(), 1);
    // The uid is written to a temporary file and renamed, so the driver never reads a half-written
    // file. The chooser then blocks until the release file exists and finally prints the chosen
    // folder as its answer.
    const std::string script =
        "id -u > \"$1/uid.tmp\" && mv \"$1/uid.tmp\" \"$1/uid\"; "
        "while [ ! -e \"$1/release\" ]; do sleep 0.1; done; echo \"$2\"";
    sysroot_.WriteJson("settings.json",
                       {{"folder_picker", {"/bin/sh", "-c", script, "sh", shared.string(), (c_root / "Games").string()}},
                        {"url_opener", {opener.string()}},
                        {"web_host", "web.example"}});
    platform::ResetSysrootCaches();
    GConfig::Instance().install_config.create_start_menu_link = 1;
    if (c.sudo_uid) {
      ::setenv("SUDO_UID", c.sudo_uid, 1);
      ::setenv("SUDO_GID", c.sudo_uid, 1);
    }

    std::shared_ptr<InstallWindow> window;
    const std::string driven = RunDriven(
        window,
        [&](ui::WindowHandle w) -> std::string {
          ui_testing::PublishedWindow ui(w);
          if (!ui.Click("expand_btn") || !ui.WaitCard("custom_install_card")) return "no custom card";
          if (!ui.Click("browse_btn")) return "click browse_btn";
          if (!testing_support::WaitUntil([&] { return fs::exists(shared / "uid"); }, 20s)) return "no chooser";
          // The chooser is open: the window still answers.
          const bool checked = ui.Control("start_menu_option").value("checked", false);
          if (!ui.Click("start_menu_option")) return "click start_menu_option";
          if (!testing_support::WaitUntil(
                  [&] { return ui.Control("start_menu_option").value("checked", checked) != checked; }, 20s)) {
            return "the window did not answer while the chooser was open: " + ui.Control("start_menu_option").dump();
          }
          if (!ui.Click("agreement_label")) return "click agreement_label";
          if (!testing_support::WaitUntil([&] { return fs::exists(shared / "opened.json"); }, 20s)) return "no page";
          // Releasing the chooser lets it print its folder. The `after` step releases it again, so
          // a failed step never leaves the chooser waiting.
          std::ofstream(shared / "release") << "";
          if (!testing_support::WaitUntil(
                  [&] { return ui.Control("install_path_edit").value("text", "") == "C:\\Games\\PlayHarbor"; },
                  20s)) {
            return "the chosen folder did not reach the card: " + ui.Control("install_path_edit").dump();
          }
          return "";
        },
        [&] { std::ofstream(shared / "release") << ""; });
    EXPECT_EQ(driven, "") << c.name;
    EXPECT_EQ(window->install_directory(), "C:\\Games\\PlayHarbor") << c.name;
    std::ifstream uid_file(shared / "uid");
    // The starting value differs from every expected uid, so a missing or empty uid file fails the
    // comparison.
    uid_t chooser_uid = 99999;
    uid_file >> chooser_uid;
    EXPECT_EQ(chooser_uid, c.uid) << c.name;
    std::ifstream opened(shared / "opened.json");
    // Parsing with exceptions off turns a missing or broken file into a discarded value, which
    // is_object rejects.
    nlohmann::json page = nlohmann::json::parse(opened, nullptr, false);
    ASSERT_TRUE(page.is_object()) << c.name;
    // The opener's record includes its uid, so this checks the page opener ran as the same user as
    // the chooser.
    EXPECT_EQ(page["uid"], c.uid) << c.name;
    ::unsetenv("SUDO_UID");
    ::unsetenv("SUDO_GID");
    ::unsetenv("ARGV_ECHO_OUT");
    fs::remove_all(shared);
  }
}

}  // namespace
