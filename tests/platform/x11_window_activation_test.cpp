// Under an Xvfb of the test's own: windows found by WM_CLASS and the
// activation request that reaches the root window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "platform/x11_window_activation.h"
#include "support/child_process.h"
#include "support/installer_program.h"
#include "support/test_sysroot.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;
using testing_support::X11TestClient;
using testing_support::XvfbServer;

// Each test gets its own sysroot, Xvfb server and client. SetUp points DISPLAY at that server
// before the client connects, so product calls that take no display argument reach it.
class X11WindowActivationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok());
    ::setenv("DISPLAY", xvfb_.display().c_str(), 1);
    client_ = std::make_unique<X11TestClient>(xvfb_.display());
    ASSERT_TRUE(client_->ok());
  }

  // Members are built in declaration order and destroyed in reverse, so the client goes away
  // before its server.
  testing_support::TestSysroot sysroot_;
  XvfbServer xvfb_;
  std::unique_ptr<X11TestClient> client_;
};

TEST_F(X11WindowActivationTest, FindsTheWindowOfExactlyThatClass) {
  unsigned long sdk = client_->CreateWindow("velmars_install_sdk");
  unsigned long other = client_->CreateWindow("velmars_installer");
  EXPECT_EQ(platform::x11::FindTopLevelWindow("velmars_install_sdk"), sdk);
  EXPECT_EQ(platform::x11::FindTopLevelWindow("velmars_installer"), other);
  EXPECT_EQ(platform::x11::FindTopLevelWindow("velmars_install"), 0u);  // no prefix match
  // Once a window of that exact class exists, it is found beside the other two.
  unsigned long plain = client_->CreateWindow("velmars_install");
  EXPECT_EQ(platform::x11::FindTopLevelWindow("velmars_install"), plain);
}

TEST_F(X11WindowActivationTest, FindsAWindowInsideAManagersFrame) {
  unsigned long frame = client_->CreateWindow("frame");
  unsigned long inner = client_->CreateWindow("frame_inner", frame);
  // The search goes down through nested windows, here two levels below a top-level frame, and
  // returns the window that carries the class, not its frame.
  unsigned long window = client_->CreateWindow("velmars_install", inner);
  EXPECT_EQ(platform::x11::FindTopLevelWindow("velmars_install"), window);
}

TEST_F(X11WindowActivationTest, ActivationRequestNamesTheWindow) {
  unsigned long window = client_->CreateWindow("velmars_install");
  ASSERT_TRUE(platform::x11::BringWindowToFront("velmars_install"));
  auto activation = client_->WaitForActivation(10s);
  ASSERT_TRUE(activation);
  EXPECT_EQ(activation->window, window);
  EXPECT_EQ(activation->source, 2);
}

TEST_F(X11WindowActivationTest, NoWindowOfTheClassSendsNothing) {
  client_->CreateWindow("velmars_install_sdk");
  // A window whose class only starts with the name does not count, so nothing is sent and half a
  // second passes with no request.
  EXPECT_FALSE(platform::x11::BringWindowToFront("velmars_install"));
  EXPECT_FALSE(client_->WaitForActivation(500ms));
}

TEST_F(X11WindowActivationTest, WindowManagerMakesTheWindowActive) {
  // jwm from Debian, with a configuration of the test's own (no panel).
  std::string config = (sysroot_.path() / "jwmrc").string();
  std::ofstream(config) << "<?xml version=\"1.0\"?>\n<JWM><FocusModel>click</FocusModel></JWM>\n";
  testing_support::ChildProcess wm({"jwm", "-display", xvfb_.display(), "-f", config});
  ASSERT_TRUE(wm.started());
  // Tells whether a window id is in a root property list.
  auto has = [](const std::vector<unsigned long>& list, unsigned long w) {
    return std::find(list.begin(), list.end(), w) != list.end();
  };
  // Windows are made only after the manager has set _NET_SUPPORTING_WM_CHECK on the root window.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !client_->RootProperty("_NET_SUPPORTING_WM_CHECK").empty(); }, 20s));
  const unsigned long target = client_->CreateWindow("velmars_install");
  const unsigned long other = client_->CreateWindow("other");
  // Both windows must be listed in _NET_CLIENT_LIST, and the target must not be active yet;
  // otherwise the final check would prove nothing.
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    auto managed = client_->RootProperty("_NET_CLIENT_LIST");
    return has(managed, target) && has(managed, other);
  }, 20s));
  EXPECT_NE(client_->RootProperty("_NET_ACTIVE_WINDOW"), std::vector<unsigned long>{target});

  ASSERT_TRUE(platform::x11::BringWindowToFront("velmars_install"));
  EXPECT_TRUE(testing_support::WaitUntil(
      [&] { return client_->RootProperty("_NET_ACTIVE_WINDOW") == std::vector<unsigned long>{target}; }, 10s));
}

// Both calls give nothing without DISPLAY, and again with a display that no server answers.
TEST(X11WindowActivationWithoutDisplayTest, FindsNothing) {
  ::unsetenv("DISPLAY");
  EXPECT_EQ(platform::x11::FindTopLevelWindow("velmars_install"), 0u);
  EXPECT_FALSE(platform::x11::BringWindowToFront("velmars_install"));
  ::setenv("DISPLAY", ":65000", 1);  // a display nobody serves
  EXPECT_FALSE(platform::x11::BringWindowToFront("velmars_install"));
}

}  // namespace
