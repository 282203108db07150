// The system toast against a private session bus with a fake notification
// server, and without any bus.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "foundation/logger.h"
#include "support/installer_program.h"
#include "support/session_bus.h"
#include "support/test_sysroot.h"
#include "toast/system_toast.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::FakeNotificationOptions;
using testing_support::FakeNotificationService;
using testing_support::PrivateSessionBus;

const std::string kFirst = "科文掌玩云舟开始下载";
const std::string kSecond = "科文掌玩云舟将为您在电脑上启动手机软件，请稍候";

std::string LogText() {
  std::ifstream in(base::Logger::Instance().log_path());
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Waits until the log holds `what` `times` times (the toast thread may
// still be working when ShowToast returns).
bool LogHas(const std::string& what, size_t times) {
  return testing_support::WaitUntil([&] { return Count(LogText(), what) >= times; }, 15s);
}

class SystemToastTest : public ::testing::Test {
 protected:
  void SetUp() override { base::Logger::Instance().Start("toast_test", std::ios_base::out); }

  static bool CallsReach(const FakeNotificationService& service, const std::string& method, size_t n) {
    return testing_support::WaitUntil([&] { return service.Calls(method).size() >= n; }, 15s);
  }

  // A private bus as this process's session bus, with a notification
  // server on it unless `with_server` is false.
  void UseBus(bool with_server = true, const FakeNotificationOptions& options = {}) {
    bus_ = std::make_unique<PrivateSessionBus>();
    ASSERT_TRUE(bus_->ok());
    if (with_server) {
      service_ = std::make_unique<FakeNotificationService>(*bus_, options);
      ASSERT_TRUE(service_->ok());
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
  }

  testing_support::TestSysroot sysroot_;
  std::unique_ptr<PrivateSessionBus> bus_;
  std::unique_ptr<FakeNotificationService> service_;
};

TEST_F(SystemToastTest, TwoToastsShareOneSetUpAndCarryTheirLines) {
  ASSERT_NO_FATAL_FAILURE(UseBus());
  FakeNotificationService& service = *service_;

  ShowToast(kFirst, kSecond);
  ASSERT_TRUE(CallsReach(service, "Notify", 1));
  const size_t asked_after_first = service.Calls("GetServerInformation").size();
  EXPECT_GE(asked_after_first, 1u);
  ShowToast("second toast", "its text");
  ASSERT_TRUE(CallsReach(service, "Notify", 2));
  auto notes = service.Calls("Notify");
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0]["app_name"], "科文掌玩云舟安装器");
  EXPECT_EQ(notes[0]["summary"], kFirst);
  EXPECT_EQ(notes[0]["body"], kSecond);
  EXPECT_EQ(notes[0]["actions"], nlohmann::json::array());  // nothing to click
  EXPECT_EQ(notes[0]["replaces_id"], 0);
  EXPECT_EQ(notes[1]["summary"], "second toast");
  EXPECT_EQ(notes[1]["body"], "its text");
  // Set up once: the second toast asks the server nothing more.
  EXPECT_EQ(service.Calls("GetServerInformation").size(), asked_after_first);
  std::string log = LogText();
  EXPECT_EQ(Count(log, "WinToast::initialize fail"), 0u) << log;
  EXPECT_EQ(Count(log, "showToast fail"), 0u) << log;
}

TEST_F(SystemToastTest, WithoutAnyBusEveryCallLogsInitializeFailAndNoBusIsStarted) {
  // Everything GIO would need to launch a bus of its own is there: a
  // display name and a dbus-launch on PATH that records being run.
  fs::path bin = sysroot_.path() / "bin";
  fs::create_directories(bin);
  fs::path marker = sysroot_.path() / "dbus-launch-ran";
  std::ofstream(bin / "dbus-launch") << "#!/bin/sh\ntouch '" << marker.string() << "'\nexit 1\n";
  fs::permissions(bin / "dbus-launch", fs::perms::owner_all);
  fs::path runtime = sysroot_.path() / "runtime";
  fs::create_directories(runtime);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ::setenv("HOME", sysroot_.path().c_str(), 1);
  ::setenv("DISPLAY", ":97", 1);
  ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);

  auto started = std::chrono::steady_clock::now();
  ShowToast(kFirst, kSecond);
  ShowToast(kFirst, kSecond);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(LogHas("WinToast::initialize fail", 2)) << LogText();
  EXPECT_EQ(Count(LogText(), "showToast fail"), 0u);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(runtime / "bus"));
}

// Two toasts on a bus whose notification server cannot be set up: each
// logs the set-up failure, which is not retried.
void ExpectSetUpFailsOnce(const FakeNotificationService* service) {
  ShowToast(kFirst, kSecond);
  ShowToast(kFirst, kSecond);
  EXPECT_TRUE(LogHas("WinToast::initialize fail", 2)) << LogText();
  if (service) {
    EXPECT_EQ(service->Calls("GetServerInformation").size(), 1u);
    EXPECT_TRUE(service->Calls("Notify").empty());
  }
}

TEST_F(SystemToastTest, BusWithoutNotificationServerFailsTheSetUp) {
  ASSERT_NO_FATAL_FAILURE(UseBus(false));
  ExpectSetUpFailsOnce(nullptr);
}

TEST_F(SystemToastTest, RefusedServerInformationFailsTheSetUp) {
  ASSERT_NO_FATAL_FAILURE(UseBus(true, {.no_server_info = true}));
  ExpectSetUpFailsOnce(service_.get());
}

TEST_F(SystemToastTest, RefusedToastLogsShowFail) {
  ASSERT_NO_FATAL_FAILURE(UseBus(true, {.fail_notify = true}));
  FakeNotificationService& service = *service_;
  ShowToast(kFirst, kSecond);
  ShowToast(kFirst, kSecond);
  EXPECT_TRUE(LogHas("showToast fail", 2)) << LogText();
  EXPECT_EQ(service.Calls("Notify").size(), 2u);
  EXPECT_EQ(Count(LogText(), "WinToast::initialize fail"), 0u);
}

TEST_F(SystemToastTest, HangingServerDoesNotHoldTheCaller) {
  ASSERT_NO_FATAL_FAILURE(UseBus(true, {.hang_notify_seconds = 60}));
  FakeNotificationService& service = *service_;
  auto started = std::chrono::steady_clock::now();
  ShowToast(kFirst, kSecond);
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_LT(waited, 15s);  // far below the server's minute
  EXPECT_TRUE(CallsReach(service, "Notify", 1));
}

TEST_F(SystemToastTest, BusGoingAwayDoesNotEndTheProcess) {
  ASSERT_NO_FATAL_FAILURE(UseBus());
  FakeNotificationService& service = *service_;
  ShowToast(kFirst, kSecond);
  ASSERT_TRUE(CallsReach(service, "Notify", 1));
  bus_->Stop();
  std::this_thread::sleep_for(1s);
  ShowToast(kFirst, kSecond);
  EXPECT_TRUE(LogHas("showToast fail", 1)) << LogText();
}

}  // namespace
