/*
 * Tests the installer's IPC handlers at two levels: JSON readers and handler functions called
 * directly against a recording front end, and end-to-end runs where the external ipc_tool process
 * sends messages and queries to the installer's endpoint. IpcRecordingNotify appends what its
 * recording slots receive under one mutex and wakes waiters on one condition variable, so tests
 * wait for counts instead of guessing delays. Each fixture sets GConfig, starts IpcContext with a
 * client type, waits until that type is ready, and then wires in the recorder; TearDown
 * uninitialises IPC. EarlyControlTest registers the control handlers before any front end is
 * attached and checks what Attach later delivers.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "global_config/g_config.h"
#include "impl/installer_ipc.h"
#include "impl/user_control.h"
#include "ipc/ipc_context.h"
#include "ipc/ipc_test_util.h"
#include "support/child_process.h"
#include "support/test_sysroot.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A front end that records what its slots receive.
class IpcRecordingNotify : public IInstallNotify {
 public:
  // Each recording slot appends through Push, which holds `mutex` and then wakes every waiter on
  // `cv`; the tests read these vectors under the same mutex.
  void OnInstallState(const InstallNotifyRecord& record) override { Push([&] { states.push_back(record); }); }
  void OnAppInstallState(const InstallerAppInstallState& state) override { Push([&] { app_states.push_back(state); }); }
  void OnInstallParamsChange(const InstallerParams& p) override { Push([&] { params.push_back(p); }); }
  // These two slots record nothing, so no test here can observe them.
  void OnInstallCtrl(const InstallNotifyRecord&) override {}
  void OnAppInstallCtrl(const InstallerAppInstallState&) override {}
  void OnUserInstallCtrl(const InstallCtrl& ctrl) override {
    // A pause that takes its time gives a later command the chance to
    // overtake it, were commands handled side by side.
    if (slow_pauses && ctrl.code == 1) std::this_thread::sleep_for(200us);
    // Only code 1 (pause) is held; the count lets the test know a pause sits in this slot, and the
    // wait releases the mutex so other slots and the test can go on until ReleasePauses clears the
    // flag.
    if (hold_pauses && ctrl.code == 1) {
      std::unique_lock<std::mutex> lock(mutex);
      ++pauses_held;
      cv.notify_all();
      cv.wait(lock, [&] { return !hold_pauses; });
    }
    // A held pause is recorded only after it is released, which is why a stop sent meanwhile can
    // land in `ctrls` before it.
    Push([&] { ctrls.push_back(ctrl); });
  }
  // Lets held pauses go on.
  void ReleasePauses() {
    std::lock_guard<std::mutex> lock(mutex);
    hold_pauses = false;
    cv.notify_all();
  }

  // Waits until `n` control commands arrived.
  bool WaitCtrls(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lock(mutex);
    // Returns false if `limit` passes first; the predicate is checked under the lock, so a notify
    // that comes before the wait is not missed.
    return cv.wait_for(lock, limit, [&] { return ctrls.size() >= n; });
  }

  // Atomic because the test thread sets it while a slot may be reading it.
  std::atomic<bool> slow_pauses{false};
  // A pause stays in its slot until ReleasePauses; counted as it enters.
  bool hold_pauses = false;  // under mutex
  int pauses_held = 0;       // under mutex
  // Same as WaitCtrls but for app states, with a fixed five-second limit.
  bool WaitAppStates(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, 5s, [&] { return app_states.size() >= n; });
  }

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<InstallNotifyRecord> states;
  std::vector<InstallerAppInstallState> app_states;
  std::vector<InstallerParams> params;
  std::vector<InstallCtrl> ctrls;

 private:
  template <typename F>
  void Push(F f) {
    std::lock_guard<std::mutex> lock(mutex);
    f();
    cv.notify_all();
  }
};

// The numeric fields are JSON strings; the reader rejects a plain number such as progress 12.
const json kAppState = {{"app_id", "com.a"},       {"state", "downloading"},  {"progress", "12.5"},
                        {"completed_size", "100"}, {"total_size", "800"},     {"download_speed", "9"},
                        {"is_installing_engine", true}};

TEST(InstallerIpcTest, AppInstallStateReader) {
  auto s = kAppState.get<InstallerAppInstallState>();
  EXPECT_EQ(s.app_id, "com.a");
  EXPECT_EQ(s.progress, "12.5");
  EXPECT_TRUE(s.is_installing_engine);
  // Absent optional keys read as app_type 0 and an empty engine_name.
  EXPECT_EQ(s.app_type, 0);
  EXPECT_EQ(s.engine_name, "");

  json with_optional = kAppState;
  // A fractional number is accepted and read as 3, dropping the fraction.
  with_optional["app_type"] = 3.9;
  with_optional["engine_name"] = "kiln";
  s = with_optional.get<InstallerAppInstallState>();
  EXPECT_EQ(s.app_type, 3);
  EXPECT_EQ(s.engine_name, "kiln");

  // Each case changes one key of kAppState: a missing progress, wrong JSON types, or an app_type
  // of 1e12 that is too large to read.
  struct Bad {
    const char* key;
    json value;  // null: remove the key
  } bad[] = {{"progress", nullptr},        {"progress", 12},           {"is_installing_engine", "true"},
             {"app_type", "3"},            {"app_type", true},         {"engine_name", 5},
             {"app_type", 1e12}};
  for (const auto& b : bad) {
    json j = kAppState;
    if (b.value.is_null()) {
      j.erase(b.key);
    } else {
      j[b.key] = b.value;
    }
    EXPECT_THROW(j.get<InstallerAppInstallState>(), json::exception) << b.key << " " << b.value;
  }
}

TEST(InstallerIpcTest, OtherReaders) {
  // `code` is required, `source` is optional but must be a string when present.
  auto ctrl = json{{"code", 1}, {"app_id", "com.a"}}.get<InstallCtrl>();
  EXPECT_EQ(ctrl.code, 1);
  EXPECT_EQ(ctrl.app_id, "com.a");
  EXPECT_FALSE(ctrl.source.has_value());
  EXPECT_THROW(json({{"app_id", "x"}}).get<InstallCtrl>(), json::exception);
  EXPECT_THROW(json({{"code", 1}, {"source", 2}}).get<InstallCtrl>(), json::exception);

  auto params = json{{"app_id", "a"}, {"pseudo_protocol", "p"}}.get<InstallerParams>();
  EXPECT_FALSE(params.show.has_value());
  EXPECT_THROW(json({{"app_id", "a"}, {"pseudo_protocol", "p"}, {"show", 1}}).get<InstallerParams>(),
               json::exception);

  // channel_id may be missing, but a string "2000" is rejected rather than converted.
  EXPECT_FALSE(json::object().get<QueryStopDownload>().channel_id.has_value());
  EXPECT_EQ(json({{"channel_id", 2000}}).get<QueryStopDownload>().channel_id, 2000u);
  EXPECT_THROW(json({{"channel_id", "2000"}}).get<QueryStopDownload>(), json::exception);
  EXPECT_THROW(json::array().get<CheckEnvironmentResultMessage>(), json::exception);
}

// Maps `result` to a notified state: 2 gives 10, 3 gives 9, 4 gives 12 with `msg` as the optional
// message; 0 and 5 notify nothing yet still return true.
TEST(InstallerIpcTest, EnvironmentCheckResults) {
  struct Case {
    json data;
    int32_t state;  // 0: nothing notified
    bool has_message;
  } cases[] = {
      {{{"result", 2}}, 10, false},
      {{{"result", 3}}, 9, false},
      {{{"result", 4}, {"msg", "no vt"}}, 12, true},
      {{{"result", 4}}, 12, false},
      {{{"result", 0}}, 0, false},
      {{{"result", 5}}, 0, false},
  };
  for (const auto& c : cases) {
    auto notify = std::make_shared<IpcRecordingNotify>();
    EXPECT_TRUE(HandleCheckEnvironmentResult(notify, c.data));
    if (c.state == 0) {
      EXPECT_TRUE(notify->states.empty()) << c.data;
      continue;
    }
    ASSERT_EQ(notify->states.size(), 1u) << c.data;
    EXPECT_EQ(notify->states[0].state, c.state);
    EXPECT_EQ(notify->states[0].message.has_value(), c.has_message);
    EXPECT_FALSE(notify->states[0].percent.has_value());
  }
  auto notify = std::make_shared<IpcRecordingNotify>();
  // Expects no heartbeat earlier in this process, so running this after another heartbeat would
  // fail.
  EXPECT_EQ(LastEnvCheckHeartbeat.load(), 0);
  // Result 1 is treated as a heartbeat: it stamps LastEnvCheckHeartbeat and notifies nothing.
  EXPECT_TRUE(HandleCheckEnvironmentResult(notify, {{"result", 1}}));
  EXPECT_GT(LastEnvCheckHeartbeat.load(), 0);
  EXPECT_TRUE(notify->states.empty());
  // A message without `result` is the one case reported as not handled.
  EXPECT_FALSE(HandleCheckEnvironmentResult(notify, {{"msg", "x"}}));
}

// The handlers take a weak_ptr; once the front end is destroyed they still return true.
TEST(InstallerIpcTest, HandlersOutliveTheirFrontEnd) {
  std::weak_ptr<IInstallNotify> gone;
  {
    auto notify = std::make_shared<IpcRecordingNotify>();
    gone = notify;
  }
  EXPECT_TRUE(HandleAppInstallState(gone, kAppState));
  EXPECT_TRUE(HandleInstallerParams(gone, {{"app_id", "a"}, {"pseudo_protocol", "p"}}));
  EXPECT_TRUE(HandleCheckEnvironmentResult(gone, {{"result", 3}}));
}

// The installer as client type 10011 (download-only run) with the store
// played by ipc_tool.
class InstallerIpcEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    GConfig& config = GConfig::Instance();
    // install_action 1 selects the download-only run under client type 10011; channel_id 2000 is
    // the value the stop query must match.
    config.install_action = 1;
    config.install_config.channel_id = 2000;
    config.install_config.app_id = "com.example.game";
    config.sdk_product = "wyr";
    ipc::IpcContext::Instance().Init(ipc::ClientType::ZwyzInstallerDownloader);
    ASSERT_TRUE(ipc_testing::WaitReady(10011, true));
    // Handlers are registered only after the endpoint is ready, then UserControl is attached so
    // commands reach the recorder.
    IInstallNotify::InitIpc(notify_);
    UserControl::Instance().Attach(notify_);
  }
  void TearDown() override { ipc::IpcContext::Instance().Uninit(false); }

  // Sends one message as client 40001 through the tool; the tool's exit code is returned, 0
  // meaning it was sent.
  int SendToInstaller(int msg, const json& content) {
    return testing_support::RunProgram({ipc_testing::IpcTool(), "send", "--to", "10011", "--from", "40001", "--msg",
                                        std::to_string(msg), "--content", content.dump(), "--uac", "1"});
  }
  // Runs query 50001 with a five-second timeout and parses the tool's output as a JSON object with
  // `code` and `reply`.
  json Query(const json& payload) {
    std::string out;
    testing_support::RunProgram({ipc_testing::IpcTool(), "query", "--to", "10011", "--query", "50001", "--payload",
                                 payload.dump(), "--timeout-ms", "5000", "--uac", "1"},
                                &out);
    return json::parse(out);
  }

  testing_support::TestSysroot sysroot_;
  std::shared_ptr<IpcRecordingNotify> notify_ = std::make_shared<IpcRecordingNotify>();
};

TEST_F(InstallerIpcEndToEnd, PauseResumeAndStopReachTheFrontEnd) {
  // Each send waits for its command to arrive before the next, so the three arrive in a fixed
  // order: pause, resume, stop.
  ASSERT_EQ(SendToInstaller(50002, {{"code", 1}, {"app_id", "com.example.game"}, {"source", "wyr"}}), 0);
  ASSERT_TRUE(notify_->WaitCtrls(1));
  ASSERT_EQ(SendToInstaller(50002, {{"code", 0}, {"app_id", "com.example.game"}, {"source", "wyr"}}), 0);
  ASSERT_TRUE(notify_->WaitCtrls(2));
  ASSERT_EQ(SendToInstaller(50002, {{"code", 2}}), 0);
  ASSERT_TRUE(notify_->WaitCtrls(3));
  std::lock_guard<std::mutex> lock(notify_->mutex);
  EXPECT_EQ(notify_->ctrls[0].code, 1);
  EXPECT_EQ(notify_->ctrls[0].source, "wyr");
  // The sending process comes with the command (the tool, not this test).
  ASSERT_TRUE(notify_->ctrls[0].caller_pid.has_value());
  EXPECT_GT(*notify_->ctrls[0].caller_pid, 0u);
  EXPECT_NE(*notify_->ctrls[0].caller_pid, static_cast<uint64_t>(::getpid()));
  EXPECT_EQ(notify_->ctrls[1].code, 0);
  EXPECT_EQ(notify_->ctrls[2].code, 2);
  // A stop sent without app_id reaches the front end without one.
  EXPECT_FALSE(notify_->ctrls[2].app_id.has_value());
}

// Commands take effect one by one in the order they came, each credited to
// the process the kernel names for its connection, also when the packet
// names none.
TEST_F(InstallerIpcEndToEnd, CommandsTakeEffectInArrivalOrderCreditedToTheSender) {
  // Delays each pause so that a following resume would overtake it if commands ran side by side.
  notify_->slow_pauses = true;
  const json commands = json::array({{{"code", 1}, {"app_id", "com.example.game"}, {"source", "wyr"}},
                                     {{"code", 0}, {"app_id", "com.example.game"}, {"source", "wyr"}}});
  // One sender sends the pause/resume pair 100 times, 200 commands, with --no-pid so the packets
  // carry no process id and caller_pid can only come from the connection.
  testing_support::ChildProcess sender({ipc_testing::IpcTool(), "send", "--to", "10011", "--from", "40001", "--msg",
                                        "50002", "--contents", commands.dump(), "--count", "100", "--no-pid", "--uac",
                                        "1", "--stay-ms", "60000"});
  ASSERT_TRUE(notify_->WaitCtrls(200, 60s));
  std::lock_guard<std::mutex> lock(notify_->mutex);
  ASSERT_EQ(notify_->ctrls.size(), 200u);
  for (size_t i = 0; i < notify_->ctrls.size(); ++i) {
    // Even indexes are pauses and odd ones resumes, e.g. index 3 must be code 0.
    EXPECT_EQ(notify_->ctrls[i].code, i % 2 == 0 ? 1 : 0) << i;
    EXPECT_EQ(notify_->ctrls[i].caller_pid, std::optional<uint64_t>(static_cast<uint64_t>(sender.pid()))) << i;
  }
}

TEST_F(InstallerIpcEndToEnd, AppStateArrivesAndBadOneIsDropped) {
  json bad = kAppState;
  bad["progress"] = 12;
  // The bad state is sent first; only the good one may reach the front end.
  ASSERT_EQ(SendToInstaller(50001, bad), 0);
  ASSERT_EQ(SendToInstaller(50001, kAppState), 0);
  ASSERT_TRUE(notify_->WaitAppStates(1));
  // Gives a wrongly accepted record time to show up before the count is checked.
  std::this_thread::sleep_for(100ms);
  std::lock_guard<std::mutex> lock(notify_->mutex);
  ASSERT_EQ(notify_->app_states.size(), 1u);
  EXPECT_EQ(notify_->app_states[0].state, "downloading");
}

TEST_F(InstallerIpcEndToEnd, ParamsAndEnvironmentResultArrive) {
  ASSERT_EQ(SendToInstaller(50004, {{"app_id", "com.b"}, {"pseudo_protocol", "PlayHarbor://x"}, {"show", true}}), 0);
  ASSERT_EQ(SendToInstaller(50005, {{"result", 4}, {"msg", "vt off"}}), 0);
  std::unique_lock<std::mutex> lock(notify_->mutex);
  // Both slots notify the same cv, so one wait covers the params and the environment state.
  ASSERT_TRUE(notify_->cv.wait_for(lock, 5s, [&] { return !notify_->params.empty() && !notify_->states.empty(); }));
  EXPECT_EQ(notify_->params[0].app_id, "com.b");
  EXPECT_EQ(notify_->params[0].show, true);
  // Result 4 becomes state 12, as in the direct handler test.
  EXPECT_EQ(notify_->states[0].state, 12);
  EXPECT_EQ(notify_->states[0].message, "vt off");
}

// Every query gets code 0 and a null reply; only the numeric channel_id equal to the configured
// 2000 triggers a stop.
TEST_F(InstallerIpcEndToEnd, StopQueryAnsweredWithNull) {
  struct Case {
    json payload;
    bool stops;
  } cases[] = {
      {{{"channel_id", 1999}}, false},
      {json::object(), false},
      {{{"channel_id", "2000"}}, false},
      {{{"channel_id", 2000}}, true},
  };
  size_t stops = 0;
  for (const auto& c : cases) {
    json reply = Query(c.payload);
    EXPECT_EQ(reply["code"], 0) << c.payload;
    EXPECT_TRUE(reply["reply"].is_null()) << c.payload;
    if (c.stops) {
      ++stops;
      // Waits for the stop before the next case; the final count then shows that none of the other
      // payloads produced a command.
      ASSERT_TRUE(notify_->WaitCtrls(stops));
    }
  }
  std::lock_guard<std::mutex> lock(notify_->mutex);
  ASSERT_EQ(notify_->ctrls.size(), 1u);
  EXPECT_EQ(notify_->ctrls[0].code, 2);
  // The stop is filled in from the run's configured app_id and sdk_product.
  EXPECT_EQ(notify_->ctrls[0].app_id, "com.example.game");
  EXPECT_EQ(notify_->ctrls[0].source, "wyr");
}

// A stop is applied the moment it arrives, not behind a pause that is
// still taking effect; commands after it are not applied.
TEST_F(InstallerIpcEndToEnd, AStopIsNotHeldBackByAPauseBeingApplied) {
  {
    std::lock_guard<std::mutex> lock(notify_->mutex);
    // Set under the lock before sending, so the first pause is certain to be held.
    notify_->hold_pauses = true;
  }
  const json pause = {{"code", 1}, {"app_id", "com.example.game"}, {"source", "wyr"}};
  ASSERT_EQ(SendToInstaller(50002, pause), 0);
  {
    std::unique_lock<std::mutex> lock(notify_->mutex);
    // Confirms the first pause is inside its slot before anything else is sent.
    ASSERT_TRUE(notify_->cv.wait_for(lock, 30s, [&] { return notify_->pauses_held == 1; }));
  }
  // More pauses wait behind the one in its slot.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(SendToInstaller(50002, pause), 0);
  // The stop must reach the front end while the held pause still sits in its slot, ahead of the
  // three queued pauses.
  ASSERT_EQ(SendToInstaller(50002, {{"code", 2}, {"app_id", "com.example.game"}, {"source", "wyr"}}), 0);
  ASSERT_TRUE(notify_->WaitCtrls(1, 30s));
  {
    std::lock_guard<std::mutex> lock(notify_->mutex);
    EXPECT_EQ(notify_->ctrls[0].code, 2);
    ASSERT_TRUE(notify_->ctrls[0].caller_pid.has_value());
    EXPECT_NE(*notify_->ctrls[0].caller_pid, static_cast<uint64_t>(::getpid()));
  }
  notify_->ReleasePauses();
  // Everything received so far has been through the ordered lane.
  std::promise<void> drained;
  ipc::IpcContext::Instance().PostAfterWaiting([&] { drained.set_value(); });
  ASSERT_EQ(drained.get_future().wait_for(30s), std::future_status::ready);
  std::lock_guard<std::mutex> lock(notify_->mutex);
  // The pause in its slot when the stop came, and none after it.
  ASSERT_EQ(notify_->ctrls.size(), 2u);
  // Index 1 is the held pause recorded after release; the three queued pauses are not delivered.
  EXPECT_EQ(notify_->ctrls[1].code, 1);
}

// The installer's control handlers before its front end exists: the
// IPC layer runs, the front end comes later.
class EarlyControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GConfig& config = GConfig::Instance();
    // install_action 0 selects the plain installer, client type 10008, with no stop query.
    config.install_action = 0;
    config.install_config.app_id = "com.example.game";
    config.sdk_product = "wyr";
    // Control handlers are registered before IPC starts and with no front end attached.
    UserControl::Instance().RegisterIpc();
    ipc::IpcContext::Instance().Init(ipc::ClientType::ZwyzInstaller);
    ASSERT_TRUE(ipc_testing::WaitReady(10008, true));
  }
  void TearDown() override { ipc::IpcContext::Instance().Uninit(false); }

  // Sends the commands `codes` in turn from one caller; true once every one
  // has been through the receiver and the ordered lane.
  bool SendAndDrain(const std::vector<int>& codes) {
    json contents = json::array();
    for (int code : codes) contents.push_back({{"code", code}, {"app_id", "com.example.game"}, {"source", "wyr"}});
    if (testing_support::RunProgram({ipc_testing::IpcTool(), "send", "--to", "10008", "--from", "40001", "--msg",
                                     "50002", "--contents", contents.dump(), "--uac", "1"}) != 0) {
      return false;
    }
    std::promise<void> drained;
    // Posts after the work already waiting, so a ready future within 30s means all sent commands
    // were handled.
    ipc::IpcContext::Instance().PostAfterWaiting([&] { drained.set_value(); });
    return drained.get_future().wait_for(30s) == std::future_status::ready;
  }

  testing_support::TestSysroot sysroot_;
  std::shared_ptr<IpcRecordingNotify> notify_ = std::make_shared<IpcRecordingNotify>();
};

TEST_F(EarlyControlTest, CommandsBeforeTheFrontEndAreAppliedInOrderWhenItComes) {
  ASSERT_TRUE(SendAndDrain({1, 0, 1}));
  {
    std::lock_guard<std::mutex> lock(notify_->mutex);
    EXPECT_TRUE(notify_->ctrls.empty());
  }
  // The checks follow with no wait, so Attach has delivered the stored commands, in order, by the
  // time it returns.
  UserControl::Instance().Attach(notify_);
  {
    std::lock_guard<std::mutex> lock(notify_->mutex);
    ASSERT_EQ(notify_->ctrls.size(), 3u);
    EXPECT_EQ(notify_->ctrls[0].code, 1);
    EXPECT_EQ(notify_->ctrls[1].code, 0);
    EXPECT_EQ(notify_->ctrls[2].code, 1);
    EXPECT_TRUE(notify_->ctrls[2].caller_pid.has_value());
  }
  // Later ones go straight through.
  ASSERT_TRUE(SendAndDrain({0}));
  std::lock_guard<std::mutex> lock(notify_->mutex);
  ASSERT_EQ(notify_->ctrls.size(), 4u);
  EXPECT_EQ(notify_->ctrls[3].code, 0);
}

TEST_F(EarlyControlTest, AStopBeforeTheFrontEndIsKeptAndIsAllItGets) {
  // Once a stop arrives it is kept; the pause before it and the resume after it are not delivered.
  ASSERT_TRUE(SendAndDrain({1, 2, 0}));
  EXPECT_TRUE(UserControl::Instance().stopped());
  UserControl::Instance().Attach(notify_);
  {
    std::lock_guard<std::mutex> lock(notify_->mutex);
    ASSERT_EQ(notify_->ctrls.size(), 1u);
    EXPECT_EQ(notify_->ctrls[0].code, 2);
    EXPECT_EQ(notify_->ctrls[0].app_id, "com.example.game");
  }
  // After a stop, further commands, even another stop, reach the front end no more.
  ASSERT_TRUE(SendAndDrain({1, 2}));
  std::lock_guard<std::mutex> lock(notify_->mutex);
  EXPECT_EQ(notify_->ctrls.size(), 1u);
}

TEST(InstallerIpcRegistration, NoStopQueryOutsideDownloadOnlyRuns) {
  testing_support::TestSysroot sysroot;
  // Without the download-only action the stop query is not registered.
  GConfig::Instance().install_action = 0;
  ipc::IpcContext::Instance().Init(ipc::ClientType::ZwyzInstaller);
  ASSERT_TRUE(ipc_testing::WaitReady(10008, true));
  auto notify = std::make_shared<IpcRecordingNotify>();
  IInstallNotify::InitIpc(notify);
  std::string out;
  testing_support::RunProgram({ipc_testing::IpcTool(), "query", "--to", "10008", "--query", "50001", "--payload",
                               "{}", "--timeout-ms", "1500", "--uac", "1"},
                              &out);
  // The query gets a non-zero code within the 1.5s limit instead of a reply.
  EXPECT_NE(json::parse(out)["code"], 0);
  // Uninitialised here because this plain test has no TearDown.
  ipc::IpcContext::Instance().Uninit(false);
}

}  // namespace
