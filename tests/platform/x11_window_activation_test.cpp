// Under an Xvfb of the test's own: windows found by WM_CLASS and the
// activation request that reaches the root window.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/x11_window_activation.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;
using testing_support::X11TestClient;
using testing_support::XvfbServer;

class X11WindowActivationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok());
    ::setenv("DISPLAY", xvfb_.display().c_str(), 1);
    client_ = std::make_unique<X11TestClient>(xvfb_.display());
    ASSERT_TRUE(client_->ok());
  }

  XvfbServer xvfb_;
  std::unique_ptr<X11TestClient> client_;
};

TEST_F(X11WindowActivationTest, FindsTheWindowOfExactlyThatClass) {
  unsigned long sdk = client_->CreateWindow("velmars_install_sdk");
  unsigned long other = client_->CreateWindow("velmars_installer");
  EXPECT_EQ(platform::x11::FindTopLevelWindow("velmars_install_sdk"), sdk);
  EXPECT_EQ(platform::x11::FindTopLevelWindow("velmars_installer"), other);
  EXPECT_EQ(platform::x11::FindTopLevelWindow("velmars_install"), 0u);  // no prefix match
  unsigned long plain = client_->CreateWindow("velmars_install");
  EXPECT_EQ(platform::x11::FindTopLevelWindow("velmars_install"), plain);
}

TEST_F(X11WindowActivationTest, FindsAWindowInsideAManagersFrame) {
  unsigned long frame = client_->CreateWindow("frame");
  unsigned long inner = client_->CreateWindow("frame_inner", frame);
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
  EXPECT_FALSE(platform::x11::BringWindowToFront("velmars_install"));
  EXPECT_FALSE(client_->WaitForActivation(500ms));
}

TEST(X11WindowActivationWithoutDisplayTest, FindsNothing) {
  ::unsetenv("DISPLAY");
  EXPECT_EQ(platform::x11::FindTopLevelWindow("velmars_install"), 0u);
  EXPECT_FALSE(platform::x11::BringWindowToFront("velmars_install"));
  ::setenv("DISPLAY", ":65000", 1);  // a display nobody serves
  EXPECT_FALSE(platform::x11::BringWindowToFront("velmars_install"));
}

}  // namespace
