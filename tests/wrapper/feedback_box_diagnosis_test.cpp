// The feedback box with the installer's own services on a real X server:
// the user asks for a diagnosis and the support page; the page opener gets
// the support page naming the diagnosis, and the diagnosis reaches the log
// service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "common/feedback/diagnosis/upload.h"
#include "foundation/product_env.h"
#include "global_config/g_config.h"
#include "platform/ui/window_tools.h"
#include "support/fake_gateway_fixture.h"
#include "support/installer_program.h"
#include "support/test_sysroot.h"
#include "support/ui/ui_test_support.h"
#include "support/xvfb.h"
#include "wrapper/box_services.h"
#include "wrapper/feedback_tip_box.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(FeedbackBoxDiagnosisTest, ForumButtonWithDiagnosisOpensThePageAndUploads) {
  ui_testing::PinFonts();
  testing_support::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok());
  xvfb.Export();
  testing_support::TestSysroot sysroot;
  // The user name is added to the facts alongside the non-elevated flag; nothing else in this test
  // sets it.
  sysroot.WriteJson("facts.json", {{"elevated", false}, {"user_name", "tester"}});
  fs::path journal = sysroot.path() / "journalctl";
  // The journal command is a script that only exits 0, made executable (0755) and named by
  // VELMARS_JOURNALCTL, so collecting the diagnosis finishes at once.
  std::ofstream(journal) << "#!/bin/sh\nexit 0\n";
  ::chmod(journal.c_str(), 0755);
  ::setenv("VELMARS_JOURNALCTL", journal.c_str(), 1);
  fs::path echo = sysroot.path() / "opened.json";
  ::setenv("ARGV_ECHO_OUT", echo.c_str(), 1);
  testing_support::FakeGateway::Options options;
  options.point_settings = false;
  options.name = "log-service";
  // A local HTTPS gateway that answers /upload/callback_log with 200. Its host and CA certificate
  // go into settings.json as log_host and ca_file, so the upload reaches it.
  testing_support::FakeGateway service(sysroot, {{"/upload/callback_log", {{"status", 200}}}}, options);
  sysroot.WriteJson("settings.json",
                    {{"url_opener", {(testing_support::BuildDir() / "tests/tools/proc_probe/argv_echo").string()}},
                     {"support_host", "support.example"},
                     {"log_host", service.host()},
                     {"ca_file", service.certificates().ca_cert.string()}});
  MultiInst::Instance().ResetForTesting();
  MultiInst::Instance().InitForProgram("PlayHarbor", "C:\\PH\\Application\\5.1.0.2\\PlayHarborInstaller.exe");
  GConfig::Instance().install_config.version = "3.0.100.1";
  // Null makes the box use the installer's own services, so the real page opener and diagnosis
  // upload are exercised.
  SetBoxServices(nullptr);  // the installer's own services

  ui::Window owner;
  ASSERT_TRUE(owner.Create({.window_class = "velmars_install", .title = "owner", .layout = "velmar_install_messagebox.xml"}));
  owner.Show();
  auto driver = std::async(std::launch::async, [&] {
    return ui_testing::DriveOrClose("velmars_install_feedback_box", [&]() -> std::string {
      auto w = ui_testing::WaitForWindow("velmars_install_feedback_box");
      if (!w) return "no box";
      if (!ui_testing::ClickByName(*w, "diagnosis_option")) return "click option";
      auto deadline = std::chrono::steady_clock::now() + 5s;
      while (std::chrono::steady_clock::now() < deadline) {
        auto tree = nlohmann::json::parse(ui::ReadControlsProperty(*w));
        if ((*ui_testing::FindPublished(tree, "diagnosis_option"))["checked"] == true) break;
        std::this_thread::sleep_for(50ms);
      }
      if (!ui_testing::ClickByName(*w, "forum_btn")) return "click forum_btn";
      return "";
    });
  });
  ShowFeedbackTipBox(owner.handle(), "installing_card", BuiltInFeedbackGroup());
  EXPECT_EQ(driver.get(), "");

  // The opener runs in another process, so its output file is awaited for up to 10 s before it is
  // parsed.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return fs::exists(echo); }, 10s));
  std::ifstream in(echo);
  nlohmann::json opened = nlohmann::json::parse(in);
  std::string url = opened["argv"].back();
  // rfind with position 0 matches only at the start, so this is a prefix check on the support page
  // URL.
  EXPECT_EQ(url.rfind("https://support.example/product/", 0), 0u) << url;
  size_t custom = url.find("&customInfo=velmars-install|playharbor/diagnosis/");
  ASSERT_NE(custom, std::string::npos) << url;
  size_t start = url.find("playharbor/diagnosis/", custom);
  // Takes the remote path from "playharbor/diagnosis/" up to the next '|'. For
  // "...|playharbor/diagnosis/a.zip|x" it yields "playharbor/diagnosis/a.zip"; with no '|' after
  // it, find returns npos and substr takes the rest of the URL.
  std::string remote = url.substr(start, url.find('|', start) - start);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !service.Requests().empty(); }, 60s));
  // The first request to the log service must name the same remote path as the page URL, which
  // ties the opened page to the uploaded diagnosis.
  EXPECT_EQ(service.Requests()[0]["path"], "/upload/callback_log?remote_path=" + remote);
  // Waits for the uploads to end before the environment variables are unset and the multi-instance
  // state is reset under them.
  EXPECT_TRUE(feedback::WaitForDiagnosisUploads(60s));

  ::unsetenv("ARGV_ECHO_OUT");
  ::unsetenv("VELMARS_JOURNALCTL");
  MultiInst::Instance().ResetForTesting();
}

}  // namespace
