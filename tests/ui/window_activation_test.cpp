// Under an Xvfb of the test's own: windows found by WM_CLASS and the
// activation request that reaches the root window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "platform/ui/window_tools.h"
#include "support/child_process.h"
#include "support/installer_program.h"
#include "support/test_sysroot.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;
using testing_support::X11TestClient;
using testing_support::Xvfb;
using Handles = std::vector<ui::WindowHandle>;

class X11WindowActivationTest : public ::testing::Test {
 protected:
  // The server must be up and exported before the client connects, since the client and the ui
  // calls under test both work against this Xvfb.
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok());
    xvfb_.Export();
    client_ = std::make_unique<X11TestClient>(xvfb_.display());
    ASSERT_TRUE(client_->ok());
  }

  testing_support::TestSysroot sysroot_;
  Xvfb xvfb_;
  // Members are destroyed in reverse order of declaration, so the client goes before the Xvfb it
  // is connected to.
  std::unique_ptr<X11TestClient> client_;
};

TEST_F(X11WindowActivationTest, FindsTheWindowOfExactlyThatClass) {
  unsigned long sdk = client_->CreateWindow("velmars_install_sdk");
  unsigned long other = client_->CreateWindow("velmars_installer");
  // Lookup compares whole class names: velmars_install matches neither velmars_install_sdk nor
  // velmars_installer, and only a window of exactly that class is found.
  EXPECT_EQ(ui::FindWindowsByClass("velmars_install_sdk"), Handles{sdk});
  EXPECT_EQ(ui::FindWindowsByClass("velmars_installer"), Handles{other});
  EXPECT_TRUE(ui::FindWindowsByClass("velmars_install").empty());  // no prefix match
  unsigned long plain = client_->CreateWindow("velmars_install");
  EXPECT_EQ(ui::FindWindowsByClass("velmars_install"), Handles{plain});
}

TEST_F(X11WindowActivationTest, TopmostWindowComesFirstAndIsTheOneActivated) {
  unsigned long lower = client_->CreateWindow("velmars_install");
  unsigned long upper = client_->CreateWindow("velmars_install");
  // The window created later stacks above the earlier one, is listed first, and is the one
  // BringWindowToFront activates.
  EXPECT_EQ(ui::FindWindowsByClass("velmars_install"), (Handles{upper, lower}));
  ASSERT_TRUE(ui::BringWindowToFront("velmars_install"));
  auto activation = client_->WaitForActivation(10s);
  ASSERT_TRUE(activation);
  EXPECT_EQ(activation->window, upper);
}

// The search descends through nested windows, as a window manager's reparenting frame would
// produce, and the frame windows of other classes are not returned.
TEST_F(X11WindowActivationTest, FindsAWindowInsideAManagersFrame) {
  unsigned long frame = client_->CreateWindow("frame");
  unsigned long inner = client_->CreateWindow("frame_inner", frame);
  unsigned long window = client_->CreateWindow("velmars_install", inner);
  EXPECT_EQ(ui::FindWindowsByClass("velmars_install"), Handles{window});
}

TEST_F(X11WindowActivationTest, ActivationRequestNamesTheWindow) {
  unsigned long window = client_->CreateWindow("velmars_install");
  ASSERT_TRUE(ui::BringWindowToFront("velmars_install"));
  auto activation = client_->WaitForActivation(10s);
  ASSERT_TRUE(activation);
  EXPECT_EQ(activation->window, window);
  EXPECT_EQ(activation->source, 2);
  // By handle too.
  ASSERT_TRUE(ui::ActivateWindow(window));
  // This wait must see a fresh request, made by ActivateWindow, that names the same window with
  // the same source as the class-based one.
  activation = client_->WaitForActivation(10s);
  ASSERT_TRUE(activation);
  EXPECT_EQ(activation->window, window);
  EXPECT_EQ(activation->source, 2);
}

TEST_F(X11WindowActivationTest, AWindowThatIsGoneIsNotActivated) {
  // The X error goes to the toolkit's handler instead of ending the process.
  EXPECT_FALSE(ui::ActivateWindow(0x12345));
  // A failed activation must send nothing to the root window either; 500ms bounds the wait for a
  // request that should never come.
  EXPECT_FALSE(client_->WaitForActivation(500ms));
  EXPECT_TRUE(ui::FindWindowsByClass("velmars_install").empty());
}

TEST_F(X11WindowActivationTest, NoWindowOfTheClassSendsNothing) {
  // Only a window of a longer class name exists, so BringWindowToFront finds no match, reports
  // false and sends no request.
  client_->CreateWindow("velmars_install_sdk");
  EXPECT_FALSE(ui::BringWindowToFront("velmars_install"));
  EXPECT_FALSE(client_->WaitForActivation(500ms));
}

// With jwm managing the screen, the target must end up as the root's _NET_ACTIVE_WINDOW; each wait
// bounds a step that depends on the window manager starting or adopting windows.
TEST_F(X11WindowActivationTest, WindowManagerMakesTheWindowActive) {
  // jwm from Debian, with a configuration of the test's own (no panel).
  std::string config = (sysroot_.path() / "jwmrc").string();
  std::ofstream(config) << "<?xml version=\"1.0\"?>\n<JWM><FocusModel>click</FocusModel></JWM>\n";
  testing_support::ChildProcess wm({"jwm", "-display", xvfb_.display(), "-f", config});
  ASSERT_TRUE(wm.started());
  auto has = [](const std::vector<unsigned long>& list, unsigned long w) {
    return std::find(list.begin(), list.end(), w) != list.end();
  };
  // Windows are created only after jwm has set _NET_SUPPORTING_WM_CHECK on the root, so they are
  // made while it is already running.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !client_->RootProperty("_NET_SUPPORTING_WM_CHECK").empty(); }, 20s));
  const unsigned long target = client_->CreateWindow("velmars_install");
  const unsigned long other = client_->CreateWindow("other");
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    auto managed = client_->RootProperty("_NET_CLIENT_LIST");
    return has(managed, target) && has(managed, other);
  }, 20s));
  // Precondition: the target is not already active, otherwise the final wait would pass without
  // BringWindowToFront doing anything.
  EXPECT_NE(client_->RootProperty("_NET_ACTIVE_WINDOW"), std::vector<unsigned long>{target});

  ASSERT_TRUE(ui::BringWindowToFront("velmars_install"));
  EXPECT_TRUE(testing_support::WaitUntil(
      [&] { return client_->RootProperty("_NET_ACTIVE_WINDOW") == std::vector<unsigned long>{target}; }, 10s));
}

TEST(X11WindowActivationWithoutDisplayTest, FindsNothing) {
  ::unsetenv("DISPLAY");
  EXPECT_TRUE(ui::FindWindowsByClass("velmars_install").empty());
  EXPECT_FALSE(ui::BringWindowToFront("velmars_install"));
  EXPECT_FALSE(ui::ActivateWindow(1));
  ::setenv("DISPLAY", ":65000", 1);  // a display nobody serves
  EXPECT_TRUE(ui::FindWindowsByClass("velmars_install").empty());
  EXPECT_FALSE(ui::BringWindowToFront("velmars_install"));
}

}  // namespace
