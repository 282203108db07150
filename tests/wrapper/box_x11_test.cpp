// The boxes on a real X server (an own Xvfb per test): found by WM_CLASS,
// their controls read from _VELMARS_CONTROLS, clicked with xdotool.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "box_test_util.h"
#include "platform/ui/window_tools.h"
#include "support/test_sysroot.h"
#include "support/ui/ui_test_support.h"
#include "support/xvfb.h"
#include "wrapper/feedback_tip_box.h"
#include "wrapper/tiny_message_box.h"

namespace {

using namespace std::chrono_literals;

// Each test gets its own X server, exported into the environment, and a facts.json that says the
// process is not elevated. The recording services are installed for the whole process; TearDown
// sets them back to null.
class BoxX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_testing::PinFonts();
    ASSERT_TRUE(xvfb_.ok());
    xvfb_.Export();
    sysroot_.WriteJson("facts.json", {{"elevated", false}});
    SetBoxServices(services_);
  }
  void TearDown() override { SetBoxServices(nullptr); }

  // "" when `w` publishes every one of `names`, else the first missing.
  static std::string MissingControl(ui::WindowHandle w, std::initializer_list<const char*> names) {
    // Parses the JSON tree from the window's controls property and stops at the first name
    // FindPublished lacks. For example, {"close_btn", "x"} with only close_btn published gives
    // "not published: x"; with every name found the result is empty.
    auto tree = nlohmann::json::parse(ui::ReadControlsProperty(w));
    for (const char* name : names) {
      if (!ui_testing::FindPublished(tree, name)) return std::string("not published: ") + name;
    }
    return "";
  }

  testing_support::Xvfb xvfb_;
  testing_support::TestSysroot sysroot_;
  std::shared_ptr<box_testing::RecordingServices> services_ = std::make_shared<box_testing::RecordingServices>();
};

TEST_F(BoxX11Test, MessageBoxIsClickedByName) {
  TinyMessageBoxParams p = box_testing::QuitBox();
  auto driver = std::async(std::launch::async, [&] {
    return ui_testing::DriveOrClose("velmars_install_messagebox", [&]() -> std::string {
      auto w = ui_testing::WaitForWindow("velmars_install_messagebox");
      if (!w) return "no box";
      std::string missing = MissingControl(*w, {"close_btn", "confirm_btn", "cancel_btn", "title_label",
                                                "content_label", "feedback_icon", "feedback_label"});
      if (!missing.empty()) return missing;
      std::string wm_name;
      // xprop writes the window's _NET_WM_NAME into wm_name. The caption must contain the product
      // text, so a box opened with a wrong or empty caption fails here.
      testing_support::RunProgram({"xprop", "-id", std::to_string(*w), "_NET_WM_NAME"}, &wm_name);
      if (wm_name.find("科文掌玩云舟") == std::string::npos) return "caption: " + wm_name;
      // What the server shows is the offscreen rendering.
      // A busy machine may show the box before its first paint is done:
      // looked at again until it matches or the deadline passes.
      auto shot = sysroot_.path() / "shot.png";
      const auto golden = testing_support::SourceDir() / "tests/wrapper/golden/messagebox_two_buttons.png";
      // The capture is retried every 200 ms for up to 30 s. The check after the loop uses the same
      // rule as the break inside it: same size and at most 40 differing pixels.
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      ui_testing::ImageDiff diff;
      do {
        if (!ui_testing::CaptureWindow(*w, shot)) return "import";
        diff = ui_testing::ComparePngs(shot, golden);
        if (diff.same_size && diff.differing <= 40) break;
        std::this_thread::sleep_for(200ms);
      } while (std::chrono::steady_clock::now() < deadline);
      if (!diff.same_size || diff.differing > 40) return "screenshot differs: " + std::to_string(diff.differing);
      // The feedback icon must open the feedback link without closing the box. After 300 ms a
      // window of the box's class still has to exist before the confirm button is clicked.
      if (!ui_testing::ClickByName(*w, "feedback_icon")) return "click feedback_icon";
      std::this_thread::sleep_for(300ms);
      if (ui::FindWindowsByClass("velmars_install_messagebox").empty()) return "the feedback icon closed the box";
      if (!ui_testing::ClickByName(*w, "confirm_btn")) return "click confirm_btn";
      return "";
    });
  });
  // Routes ShowTinyMessageBox to the real window, so the X server sees an actual box.
  SetMessageBoxHandler(ShowTinyMessageBoxWindow);
  int result = ShowTinyMessageBox(p);
  EXPECT_EQ(driver.get(), "");
  EXPECT_EQ(result, 1);
  // Two calls are expected, in order: the feedback link with the diagnosis, from the icon click,
  // then the cancel state that confirming the quit box sends. A result of 1 stands for the confirm
  // button.
  EXPECT_EQ(services_->calls, (std::vector<std::string>{"link https://chirp.example/join?g=123456789 diagnosis", "cancel_install"}));
}

// Both ways of closing are tried on the same parameters, the close button first and then the
// window manager's delete. Each round needs a fresh driver because each call opens a new window,
// and each must return 8.
TEST_F(BoxX11Test, MessageBoxClosedByTheWindowManagerOrItsCloseButton) {
  TinyMessageBoxParams p = box_testing::QuitBox();
  p.cancel_text = "";
  p.card_id = "install_fail_card";
  SetMessageBoxHandler(ShowTinyMessageBoxWindow);
  for (bool by_button : {true, false}) {
    auto driver = std::async(std::launch::async, [&] {
      auto w = ui_testing::WaitForWindow("velmars_install_messagebox");
      if (!w) return false;
      return by_button ? ui_testing::ClickByName(*w, "close_btn") : ui_testing::SendDeleteWindow(*w);
    });
    EXPECT_EQ(ShowTinyMessageBox(p), 8);
    EXPECT_TRUE(driver.get());
  }
}

TEST_F(BoxX11Test, FeedbackBoxTakesTheDiagnosisChoice) {
  ui::Window owner;
  ASSERT_TRUE(owner.Create({.window_class = "velmars_install", .title = "owner", .layout = "velmar_install_messagebox.xml"}));
  owner.Show();
  auto driver = std::async(std::launch::async, [&] {
    return ui_testing::DriveOrClose("velmars_install_feedback_box", [&]() -> std::string {
      auto w = ui_testing::WaitForWindow("velmars_install_feedback_box");
      if (!w) return "no box";
      std::string missing = MissingControl(*w, {"close_btn", "joinchirp_btn", "forum_btn", "diagnosis_option", "content_label"});
      if (!missing.empty()) return missing;
      std::string transient;
      testing_support::RunProgram({"xprop", "-id", std::to_string(*w), "WM_TRANSIENT_FOR"}, &transient);
      if (transient.find("window id") == std::string::npos) return "not transient: " + transient;
      if (!ui_testing::ClickByName(*w, "diagnosis_option")) return "click option";
      auto deadline = std::chrono::steady_clock::now() + 5s;
      // The option click lands asynchronously, so the controls property is polled every 50 ms
      // until diagnosis_option reports checked. If 5 s pass, the forum button is clicked anyway
      // and the later expectations catch the missing choice.
      while (std::chrono::steady_clock::now() < deadline) {  // the property follows the new state
        auto tree = nlohmann::json::parse(ui::ReadControlsProperty(*w));
        if ((*ui_testing::FindPublished(tree, "diagnosis_option"))["checked"] == true) break;
        std::this_thread::sleep_for(50ms);
      }
      if (!ui_testing::ClickByName(*w, "forum_btn")) return "click forum_btn";
      return "";
    });
  });
  int result = ShowFeedbackTipBox(owner.handle(), "installing_card", BuiltInFeedbackGroup());
  EXPECT_EQ(driver.get(), "");
  // The forum button returns 2 and opens the page with the diagnosis. Only one tl_clck event is
  // reported, the forum click, carrying setup=enable; the option click adds none.
  EXPECT_EQ(result, 2);
  EXPECT_EQ(services_->calls, (std::vector<std::string>{"page diagnosis"}));
  auto clicks = box_testing::Events("tl_clck");
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0].at("setup"), "enable");
}

}  // namespace
