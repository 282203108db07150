// The environment-check watchdog against a store stand-in: a process named
// "PlayHarbor.exe" that answers the store-state query over IPC and sends the
// check's heartbeats to the installer, with the watchdog's pauses lowered
// through timing_scale.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/core_test_util.h"
#include "impl/installer_ipc.h"
#include "ipc/ipc_context.h"
#include "ipc/ipc_test_util.h"
#include "support/child_process.h"
#include "support/test_sysroot.h"
#include "tool/check_environment.h"

namespace {

namespace fs = std::filesystem;
using core_testing::CountOf;
using core_testing::RecordingNotify;
using nlohmann::json;
using namespace std::chrono_literals;

class EnvironmentWatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sysroot_.WriteJson("settings.json", {{"timing_scale", 0.01}});
    base::Logger::Instance().Start("environment_watchdog_test", std::ios_base::out);
    notify_ = std::make_shared<RecordingNotify>();
    // The installer's side: its channel and the handler that takes the
    // heartbeats.
    ipc::IpcContext::Instance().Init(ipc::ClientType::ZwyzInstaller);
    IInstallNotify::InitIpc(notify_);
  }
  void TearDown() override { ipc::IpcContext::Instance().Uninit(false); }

  // Starts the store stand-in as "PlayHarbor.exe" playing `behaviour`, and
  // waits until it answers as the store client.
  void StartStore(const json& behaviour) {
    sysroot_.WriteJson("standins/PlayHarbor.exe.behaviour.json", behaviour);
    const fs::path store = sysroot_.path() / "running" / "PlayHarbor.exe";
    fs::create_directories(store.parent_path());
    // copy_file fails if the target already exists, so StartStore can run only once per test; each
    // test gets a fresh fixture and sysroot.
    fs::copy_file(testing_support::BuildDir() / "tests/tools/standins/store_standin", store);
    store_ = std::make_unique<testing_support::ChildProcess>(std::vector<std::string>{store.string()});
    ASSERT_TRUE(ipc_testing::WaitReady(10001, true));
  }

  testing_support::TestSysroot sysroot_;
  std::shared_ptr<RecordingNotify> notify_;
  std::unique_ptr<testing_support::ChildProcess> store_;
};

TEST_F(EnvironmentWatchdogTest, HeartbeatsThatStopEndTheWatchWithState11) {
  StartStore({{"store_state", {{"state", true}, {"webview_loaded", true}}},
              {"heartbeats", {{"every_ms", 100}, {"count", 10}}},
              {"linger_ms", 60000}});
  std::jthread watchdog([this](std::stop_token stop) { RunEnvironmentWatchdog(stop, false, notify_); });
  // The watchdog returns by itself after it reports a timeout, so join only waits once the first
  // record has arrived.
  ASSERT_TRUE(notify_->WaitRecords(1, 60s));
  watchdog.join();
  EXPECT_EQ(notify_->States(), std::vector<int32_t>{11});
  const std::string log = core_testing::StopAndReadLog();
  EXPECT_EQ(CountOf(log, "app store process exist"), 1u) << log;
  EXPECT_GE(CountOf(log, "check env working success"), 1u) << log;
  // Ten heartbeats 100 ms apart cover about one second, and the watch logs at least sixteen
  // mismatched timestamps after them before it gives up.
  EXPECT_GE(CountOf(log, "query store state failed. timestamp not match"), 16u) << log;
  EXPECT_EQ(CountOf(log, "check env working failed to many times. notify time out"), 1u) << log;
}

TEST_F(EnvironmentWatchdogTest, SteadyHeartbeatsKeepTheWatchQuietUntilItIsStopped) {
  StartStore({{"store_state", {{"state", true}}}, {"heartbeats", {{"every_ms", 100}, {"count", 600}}},
              {"linger_ms", 60000}});
  std::jthread watchdog([this](std::stop_token stop) { RunEnvironmentWatchdog(stop, true, notify_); });
  // The 600 heartbeats, 100 ms apart, outlast these two seconds, so the watch should still be
  // content when request_stop ends it and no state is recorded.
  std::this_thread::sleep_for(2s);
  watchdog.request_stop();
  watchdog.join();
  EXPECT_TRUE(notify_->States().empty());
  const std::string log = core_testing::StopAndReadLog();
  EXPECT_GE(CountOf(log, "check env working success"), 10u) << log;
  EXPECT_EQ(CountOf(log, "check env working failed to many times"), 0u) << log;
}

TEST_F(EnvironmentWatchdogTest, StoreWithoutWebViewAndWithoutAnswerTimesOut) {
  // The store runs but never reports its web view loaded, then stops
  // answering the check (state false).
  StartStore({{"store_state", {{"state", false}}}, {"linger_ms", 60000}});
  std::jthread watchdog([this](std::stop_token stop) { RunEnvironmentWatchdog(stop, false, notify_); });
  ASSERT_TRUE(notify_->WaitRecords(1, 60s));
  watchdog.join();
  EXPECT_EQ(notify_->States(), std::vector<int32_t>{11});
  const std::string log = core_testing::StopAndReadLog();
  // With state false and no web view, the check fails 15 times, and the store-state query fails 15
  // more plus the 16 failures that lead to the timeout, which makes 31.
  EXPECT_EQ(CountOf(log, "check webview failed"), 15u) << log;
  EXPECT_EQ(CountOf(log, "query store state failed. value invalid"), 15u + 16u) << log;
}

TEST_F(EnvironmentWatchdogTest, NoStoreProcessTimesOut) {
  std::jthread watchdog([this](std::stop_token stop) { RunEnvironmentWatchdog(stop, true, notify_); });
  ASSERT_TRUE(notify_->WaitRecords(1, 60s));
  watchdog.join();
  EXPECT_EQ(notify_->States(), std::vector<int32_t>{11});
  const std::string log = core_testing::StopAndReadLog();
  // Sixteen missed process checks end in the same state 11 timeout seen when heartbeats stop.
  EXPECT_EQ(CountOf(log, "process not exist"), 16u) << log;
}

}  // namespace
