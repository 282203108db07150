// The install window after the components are installed, without a
// display: how the run ends for each control-bit combination, the store's
// environment-check results, its app-install states and the store-exit
// watcher.
#include "wrapper/install_window.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/core_test_util.h"
#include "foundation/process.h"
#include "foundation/product_env.h"
#include "foundation/registry.h"
#include "global_config/g_config.h"
#include "impl/installer_ipc.h"
#include "platform/ui/clock.h"
#include "platform/winpath.h"
#include "support/test_sysroot.h"
#include "support/ui/ui_test_support.h"
#include "tool/auto_continue_install.h"
#include "tool/cancel_install.h"
#include "tool/check_environment.h"
#include "wrapper/headless_install_window.h"

namespace {

namespace fs = std::filesystem;
using core_testing::CountOf;
using namespace std::chrono_literals;

// The app id configured in SetUp and in from_source; App() sends records for it, and any other id
// counts as a foreign app.
constexpr char kApp[] = "com.example.game";

// PlanCompletion is checked on its own, without a window. Each case gives the facts positionally,
// with the control bits written as 4 | 1 and so on, and expects a path, whether the continue task
// is saved and whether a Run value is added. For example, "third continuation" still takes the
// environment check but saves no task and adds no Run value.
TEST(CompletionPlanTest, PathsPerControlBits) {
  using P = CompletionPath;
  struct Case {
    const char* what;
    CompletionFacts facts;
    P path;
    bool save_task;
    bool run_value;
  } cases[] = {
      {"no target app", {false, 4 | 1, true, false, 0, 1, 0}, P::kLaunchStoreAndExit, false, false},
      {"no bit 4", {true, 1 | 8, true, false, 0, 1, 0}, P::kLaunchStoreAndExit, false, false},
      {"new install, store not auto-started", {true, 4 | 1, true, false, 0, 1, 0}, P::kEnvironmentCheck, true, true},
      {"new install, store auto-started", {true, 4 | 1, true, false, 0, 1, 1}, P::kEnvironmentCheck, true, false},
      {"new install, auto start unset", {true, 4 | 1, true, false, 0, 1, std::nullopt}, P::kEnvironmentCheck, true,
       false},
      {"third continuation", {true, 4 | 1, true, false, 3, 1, 0}, P::kEnvironmentCheck, false, false},
      {"second continuation", {true, 4 | 1 | 8, true, false, 2, 1, 0}, P::kEnvironmentCheck, true, true},
      {"installed, switch off", {true, 4 | 1, true, true, 0, 0, 1}, P::kEnvironmentCheck, true, true},
      {"installed, switch on", {true, 4 | 1, true, true, 0, 1, 0}, P::kEnvironmentCheck, true, false},
      {"installed store too old", {true, 4 | 1, false, true, 0, 0, 0}, P::kStoreInstallsApp, false, false},
      {"bit 4 without the check", {true, 4, true, false, 0, 1, 0}, P::kStoreInstallsApp, false, false},
  };
  for (const auto& c : cases) {
    CompletionPlan plan = PlanCompletion(c.facts);
    EXPECT_EQ(plan.path, c.path) << c.what;
    EXPECT_EQ(plan.save_continue_task, c.save_task) << c.what;
    EXPECT_EQ(plan.add_run_value, c.run_value) << c.what;
  }
}

// The shown percentage is share + fraction × (1 − share). For 0.5 and 0.18 that is 0.18 + 0.41 =
// 59.00%, value 59; for 0.9 it is 91.80%, value 91, so the value is truncated. The fraction is
// clamped: 7.5 shows 100% and −2 shows 18%. Busy turns on somewhere between 91.8% (not busy) and
// 95.9% (busy).
TEST(AppInstallTextsTest, ProgressParsingAndTheDownloadView) {
  struct Case {
    double fraction, share;
    const char* text;
    int value;
    bool busy;
  } cases[] = {
      {0.5, 0.18, "59.00% 正在下载，请稍候...", 59, false},
      {0.0, 0.18, "18.00% 正在下载，请稍候...", 18, false},
      {0.9, 0.18, "91.80% 正在下载，请稍候...", 91, false},
      {0.95, 0.18, "95.90% 正在下载，请稍候...", 95, true},
      {1.0, 1.0, "100.00% 正在下载，请稍候...", 100, true},
      {7.5, 0.18, "100.00% 正在下载，请稍候...", 100, true},
      {-2.0, 0.18, "18.00% 正在下载，请稍候...", 18, false},
  };
  for (const auto& c : cases) {
    AppDownloadView view = AppDownloadViewOf(c.fraction, c.share, "");
    EXPECT_EQ(view.text, c.text);
    EXPECT_EQ(view.value, c.value) << c.text;
    EXPECT_EQ(view.busy, c.busy) << c.text;
  }
  EXPECT_EQ(ParseAppProgress("0.5"), 0.5);
  EXPECT_EQ(ParseAppProgress("1"), 1.0);
  EXPECT_EQ(ParseAppProgress("-0.25"), -0.25);
  // ParseAppProgress accepts only a complete, finite decimal number. Empty text, trailing or
  // leading characters, nan, inf, an out-of-range exponent and a comma as decimal mark all give no
  // value.
  for (const char* bad : {"", "abc", "0.5x", " 0.5", "nan", "inf", "1e999", "0,5"}) {
    EXPECT_FALSE(ParseAppProgress(bad)) << bad;
  }
}

// With no engine being installed the item name is empty. While the engine installs, app types 2
// and 3 map to one component name and types 1 and 0 to the other.
TEST(AppInstallTextsTest, ItemNameWhileTheEngineInstalls) {
  struct Case {
    bool engine;
    int32_t app_type;
    const char* name;
  } cases[] = {{false, 2, ""}, {true, 2, "纳特小程序组件"}, {true, 3, "纳特小程序组件"},
               {true, 1, "虚拟化组件"}, {true, 0, "虚拟化组件"}};
  for (const auto& c : cases) {
    InstallerAppInstallState s;
    s.is_installing_engine = c.engine;
    s.app_type = c.app_type;
    EXPECT_EQ(AppInstallItemName(s), c.name);
  }
}

// With both waits at 1 ms, the probe returns true while the store is still there. It is called
// until its first false, on the third look here, and the function then returns true.
TEST(StoreExitWatcherTest, LooksAfterTheFirstWaitUntilTheStoreIsGone) {
  int looks = 0;
  std::stop_source never;
  EXPECT_TRUE(WaitForStoreExit(never.get_token(), {1ms, 1ms}, [&] { return ++looks < 3; }));
  EXPECT_EQ(looks, 3);
}

// A stop requested after 50 ms must end an hour-long first wait at once. The probe is never called
// and the result is false; the 30 s bound only guards against a hang.
TEST(StoreExitWatcherTest, AStopEndsTheWaitsAtOnce) {
  std::stop_source stop;
  int looks = 0;
  const auto started = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  EXPECT_FALSE(WaitForStoreExit(stop.get_token(), {1h, 1h}, [&] {
    ++looks;
    return true;
  }));
  stopper.join();
  EXPECT_EQ(looks, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

// A headless window whose components are installed, with a recording box,
// a store and an uninstaller that only record how they were started.
class CompletionWindowTest : public HeadlessInstallWindowTest {
 protected:
  // The logger is started so that StopAndReadLog can read this test's lines. The install path is
  // set before the product's installed state is read. Every message box goes to a handler that
  // records its parameters and returns 1, so each box counts as confirmed without any window.
  void SetUp() override {
    HeadlessInstallWindowTest::SetUp();
    base::Logger::Instance().Start("install_window_completion_test", std::ios_base::out);
    MultiInst::Instance().Init("PlayHarbor");
    ASSERT_TRUE(MultiInst::Instance().SetInstallPath("C:\\Program Files\\Corvane\\PlayHarbor"));
    // Read (and kept) before the stand-ins are in place; a first install
    // unless the test says otherwise.
    if (InstalledBefore()) MarkProductInstalled(sysroot_);
    ASSERT_EQ(GConfig::IsProductInstalled(), InstalledBefore());
    GConfig& config = GConfig::Instance();
    config.install_config.app_id = kApp;
    config.install_config.display_name = "Game";
    config.from_source = R"({"app_id":"com.example.game"})";
    SetMessageBoxHandler([this](const TinyMessageBoxParams& p) {
      boxes_.push_back(p);
      return 1;
    });
  }
  // The handler captures this, so it is removed before the fixture is destroyed.
  void TearDown() override { SetMessageBoxHandler(nullptr); }
  // AppErrorBit8Test overrides this. SetUp reads it before the window exists, because the
  // installed state is read only once per process.
  virtual bool InstalledBefore() const { return false; }

  void PutRecorder(const std::string& windows_path) {
    // Copies the record program to the host path behind a Windows path. Lines then reads what it
    // records from standins/<program name>.jsonl, as with PlayHarbor.exe.jsonl and
    // Uninstall.exe.jsonl below.
    const fs::path host = sysroot_.Host(windows_path);
    fs::create_directories(host.parent_path());
    fs::copy_file(testing_support::BuildDir() / "tests/tools/standins/record_standin", host,
                  fs::copy_options::overwrite_existing);
  }
  std::string StorePath() {
    return platform::winpath::Join(
        MultiInst::Instance().GetComponentVersionDirectory(ComponentType::PlayHarborEmulator, true), "PlayHarbor.exe");
  }

  // Opens the window on the installing card (or its start card); the
  // watchdog only waits for its stop unless `watchdog` says otherwise.
  void Open(InstallWindow::WatchdogBody watchdog = {}, bool installing = true) {
    PutRecorder(StorePath());
    PutRecorder(UninstallerPath());
    window_ = std::make_shared<InstallWindow>(loop_);
    // The default watchdog records whether it was told the store is running, then blocks. Its wait
    // predicate is always false, so only a stop request on its token ends it, and the window's
    // env_watchdog_running stays true meanwhile.
    if (!watchdog) {
      watchdog = [this](std::stop_token stop, bool running, std::weak_ptr<IInstallNotify>) {
        watchdog_saw_store_running_ = running ? 1 : 0;
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, stop, [] { return false; });
      };
    }
    window_->SetWatchdogBody(std::move(watchdog));
    ASSERT_TRUE(window_->CreateWindow());
    window_->ShowStartUI();
    // Without installing, the window stays on its start card, which
    // AppStatesBeforeTheHandOverAreIgnored needs.
    if (installing) window_->SwitchCard("install_start_card", "installing_card", false);
    window_->Update();
  }
  void Complete() { State(InstallProgressState::Complete); }
  // The pipeline completes with control bit 4 and no check: the app goes
  // to the store, whose states of it the window follows from then on.
  void HandOver() {
    Complete();
    // A hand-over requires control bit 4 without the check bit; with bit 1 set the window is still
    // checking and following_store_app would be false.
    ASSERT_TRUE(window_->following_store_app());
  }
  // The store's record of the configured app.
  void App(const char* state, const char* progress = "0") {
    InstallerAppInstallState s;
    s.app_id = kApp;
    s.state = state;
    s.progress = progress;
    // Each call sends one store record straight to the window's handler, on the test thread.
    window_->OnAppInstallCtrl(s);
  }
  void State(InstallProgressState state, std::optional<std::string> message = std::nullopt) {
    InstallNotifyRecord r;
    r.state = static_cast<int32_t>(state);
    r.message = std::move(message);
    window_->OnInstallCtrl(r);
  }
  void Pump() {
    // Runs queued loop tasks until none remain, so work the window posted to itself is done before
    // the expectations.
    while (loop_.RunPending()) {
    }
  }
  // The JSON lines a recorder wrote, once `n` are there (10 s at most).
  std::vector<nlohmann::json> Lines(const std::string& file, size_t n = 1) {
    std::vector<nlohmann::json> lines;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
      lines.clear();
      std::ifstream in(sysroot_.path() / "standins" / file);
      for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(nlohmann::json::parse(line, nullptr, false));
      }
      if (lines.size() >= n) break;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return lines;
  }
  // Joins argv from index 1 on, each followed by a space. For example, ["x", "--a", "1"] gives
  // "--a 1 ", which is why expected argument strings end in a space.
  static std::string Args(const nlohmann::json& line) {
    std::string all;
    for (size_t i = 1; i < line["argv"].size(); ++i) all += line["argv"][i].get<std::string>() + " ";
    return all;
  }
  std::string RunValue() { return ReadRegistryString(HKEY_CURRENT_USER, kRunKey, kRunValueName, "<none>"); }

  std::vector<TinyMessageBoxParams> boxes_;
  // Atomic because the watchdog thread writes it while the test thread polls it.
  std::atomic<int> watchdog_saw_store_running_{-1};  // -1 until the watchdog ran
};

template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// The completion for each combination, one process per case (the product's
// installed state is read once per process).
struct CompletionCase {
  const char* name;
  int32_t ctrl_flags;
  bool target_app;
  int32_t continue_count;
  uint32_t auto_start_market;
  bool task_saved;
  bool run_value;
  // Matched as a substring of the store's first arguments, so a short text such as
  // "openDeviceCheck" is enough.
  const char* launched;  // page of the store's first start; "" none
  bool stays_open;
};

void PrintTo(const CompletionCase& c, std::ostream* os) { *os << c.name; }

class CompletionTableTest : public CompletionWindowTest, public ::testing::WithParamInterface<CompletionCase> {};

// For each case: the task is saved with count continue_count + 1, the app id and an empty name and
// time; the Run value exists as the case says; the watchdog runs exactly when the store was
// launched for the device check. For those cases the store's arguments carry the package and
// silent flags, the log holds one "check env require", and the watchdog must have been told the
// store was not running.
TEST_P(CompletionTableTest, EndsTheRunAsItsBitsSay) {
  const CompletionCase& c = GetParam();
  GConfig& config = GConfig::Instance();
  config.ctrl_flags = c.ctrl_flags;
  config.install_config.auto_start_market = c.auto_start_market;
  if (!c.target_app) config.install_config.app_id.reset();
  Open();
  // Set after the start card, which starts a continued install itself.
  config.continue_count = c.continue_count;
  Complete();
  Pump();
  EXPECT_EQ(window_->is_open(), c.stays_open);
  const auto task = TryGetContinueInstallTaskInfo();
  EXPECT_EQ(task.has_value(), c.task_saved);
  if (task) {
    EXPECT_EQ(task->count, c.continue_count + 1);
    EXPECT_EQ(nlohmann::json::parse(task->installer_param).value("app_id", ""), kApp);
    EXPECT_EQ(task->display_name, "");
    EXPECT_EQ(task->timestamp, 0u);
  }
  EXPECT_EQ(RunValue() != "<none>", c.run_value) << RunValue();
  EXPECT_EQ(window_->env_watchdog_running(), std::string(c.launched).find("openDeviceCheck") != std::string::npos);
  auto store = Lines("PlayHarbor.exe.jsonl");
  ASSERT_FALSE(store.empty());
  EXPECT_NE(Args(store[0]).find(c.launched), std::string::npos) << Args(store[0]);
  const std::string log = core_testing::StopAndReadLog();
  if (std::string(c.launched).find("openDeviceCheck") != std::string::npos) {
    EXPECT_NE(Args(store[0]).find("pkgname=com.example.game&silent=1&report_info="), std::string::npos);
    EXPECT_NE(Args(store[0]).find("--silent"), std::string::npos);
    EXPECT_EQ(CountOf(log, "check env require"), 1u) << log;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The watchdog body runs on its own thread, so its flag is awaited for up to 10 s before being
    // compared.
    while (watchdog_saw_store_running_ < 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(watchdog_saw_store_running_.load(), 0);
  }
}

// Bits 4 | 1 with an app take the device check; bit 4 alone hands the app to the store; a run
// without bit 4, or without an app, only starts the store and closes the window. Continuation
// counts 2 and 3 still check but save no task and add no Run value.
INSTANTIATE_TEST_SUITE_P(
    Bits, CompletionTableTest,
    ::testing::Values(
        CompletionCase{"CheckWithRunValue", 4 | 1, true, 0, 0, true, true,
                       "PlayHarbor://client/openDeviceCheck?isSdk=false&source=installer", true},
        CompletionCase{"CheckStoreStartsItself", 4 | 1, true, 0, 1, true, false, "openDeviceCheck", true},
        // The task would be the third continuation, which its store refuses:
        // then no Run value either.
        CompletionCase{"CheckAfterTwoContinuations", 4 | 1, true, 2, 0, false, false, "openDeviceCheck", true},
        CompletionCase{"CheckAtTheContinueLimit", 4 | 1, true, 3, 0, false, false, "openDeviceCheck", true},
        CompletionCase{"AppToTheStoreWithoutCheck", 4, true, 0, 0, false, false,
                       "PlayHarbor://app/installAndNoticeDownloader", true},
        CompletionCase{"NoProgressBitStartsTheStore", 1, true, 0, 0, false, false, "callAppAutoAdaptiveEnv", false},
        CompletionCase{"NoTargetAppStartsTheStore", 4 | 1, false, 0, 0, false, false, "windowActive", false}),
    CaseName<CompletionCase>);

// With bit 4 alone, the store is asked to install the app and told not to show its environment
// check: %22%3A is the URL encoding of ":, so the argument contains show_env_check":false.
TEST_F(CompletionWindowTest, AppWithoutTheCheckAsksTheStoreToShowNoCheck) {
  GConfig::Instance().ctrl_flags = 4;
  Open();
  Complete();
  EXPECT_TRUE(window_->app_install_started());
  auto store = Lines("PlayHarbor.exe.jsonl");
  ASSERT_FALSE(store.empty());
  EXPECT_NE(Args(store[0]).find("show_env_check%22%3Afalse"), std::string::npos) << Args(store[0]);
  EXPECT_NE(core_testing::StopAndReadLog().find("not do env check. true false"), std::string::npos);
}

// A plain file where the data folder belongs makes saving the continue task fail. The window then
// skips the Run value and logs that, but the environment watchdog is still started.
TEST_F(CompletionWindowTest, ContinueTaskThatCannotBeSavedAddsNoRunValue) {
  GConfig& config = GConfig::Instance();
  config.ctrl_flags = 4 | 1;
  config.install_config.auto_start_market = 0;
  // A file where the data folder should be: the task has nowhere to go.
  const fs::path data = sysroot_.Host(ContinueInstallDataDirectory());
  fs::remove_all(data);
  fs::create_directories(data.parent_path());
  std::ofstream(data) << "not a folder";
  Open();
  Complete();
  EXPECT_FALSE(TryGetContinueInstallTaskInfo());
  EXPECT_EQ(RunValue(), "<none>");
  EXPECT_TRUE(window_->env_watchdog_running());
  const std::string log = core_testing::StopAndReadLog();
  EXPECT_EQ(CountOf(log, "set velmars installer auto start"), 0u) << log;
  EXPECT_EQ(CountOf(log, "continue task not saved. no auto start"), 1u) << log;
}

// With install_ui 1 and an SDK product set, completion must set the SDK mark, which was not set
// after Open, and log the end state it sends.
TEST_F(CompletionWindowTest, SdkCallerHearsTheEndAndTheMarkIsSet) {
  GConfig& config = GConfig::Instance();
  config.install_ui = 1;
  config.sdk_product = "sdk-product";
  config.ctrl_flags = 4 | 1;
  Open();
  EXPECT_FALSE(RegistryMark("pcbcc.sdk.mark").IsSet());
  Complete();
  EXPECT_TRUE(RegistryMark("pcbcc.sdk.mark").IsSet());
  EXPECT_NE(core_testing::StopAndReadLog().find("send state:end_install"), std::string::npos);
}

// A passed check stops the watchdog, starts the app install, and removes both the continue task
// and the Run value. A failed result that follows is discarded: no box is shown and the window
// stays open. The log must show the first result handled, the check thread stopped, and the second
// result marked as already handled and discarded.
TEST_F(CompletionWindowTest, PassedCheckHandsTheAppToTheStoreAndASecondResultIsDiscarded) {
  GConfig::Instance().ctrl_flags = 4 | 1;
  GConfig::Instance().install_config.auto_start_market = 0;
  Open();
  Complete();
  ASSERT_TRUE(window_->env_watchdog_running());
  ASSERT_NE(RunValue(), "<none>");
  State(InstallProgressState::EnvCheckPassed);
  EXPECT_FALSE(window_->env_watchdog_running());
  EXPECT_TRUE(window_->app_install_started());
  EXPECT_FALSE(TryGetContinueInstallTaskInfo());
  EXPECT_EQ(RunValue(), "<none>");
  // The two starts may record in either order.
  auto store = Lines("PlayHarbor.exe.jsonl", 2);
  ASSERT_EQ(store.size(), 2u);
  // Whichever recorded start holds installAndNoticeDownloader is taken as the install start, so
  // the checks below do not depend on the order in which the two starts were recorded.
  const std::string install = Args(store[0]).find("installAndNoticeDownloader") != std::string::npos
                                  ? Args(store[0])
                                  : Args(store[1]);
  EXPECT_NE(install.find("installAndNoticeDownloader"), std::string::npos) << install;
  EXPECT_NE(install.find("show_env_check%22%3Afalse"), std::string::npos) << install;
  State(InstallProgressState::EnvCheckFailed, "second");
  EXPECT_TRUE(boxes_.empty());
  EXPECT_TRUE(window_->is_open());
  const std::string log = core_testing::StopAndReadLog();
  EXPECT_EQ(CountOf(log, "[check env] result 9 is_already_handled false is_required_check_env true"), 1u) << log;
  EXPECT_EQ(CountOf(log, "check environ thread stoped"), 1u) << log;
  EXPECT_EQ(CountOf(log, "[check env] result 12 is_already_handled true"), 1u) << log;
  EXPECT_EQ(CountOf(log, "discard check environment result"), 1u) << log;
}

// Without the check bit, an environment result is discarded even on the start card, and the window
// stays open.
TEST_F(CompletionWindowTest, ResultWithoutTheCheckBitIsDiscarded) {
  GConfig::Instance().ctrl_flags = 4;
  Open();
  State(InstallProgressState::EnvCheckCanceled);
  EXPECT_TRUE(window_->is_open());
  EXPECT_NE(core_testing::StopAndReadLog().find("discard check environment result"), std::string::npos);
}

struct EnvResultCase {
  const char* name;
  InstallProgressState state;
  int32_t ctrl_flags;
  std::optional<std::string> message;
  // "" means no box is expected; otherwise the card id the box must carry.
  const char* box_card;  // "" no box
  const char* box_title;
  bool uninstalls;
};

void PrintTo(const EnvResultCase& c, std::ostream* os) { *os << c.name; }

class EnvResultTableTest : public CompletionWindowTest, public ::testing::WithParamInterface<EnvResultCase> {};

// Every result closes the window and stops the watchdog. A box, when expected, carries the fixed
// content and a single confirm button. The uninstaller must run once with the forced cancel flags.
// When no uninstall is expected, only the absence of its record after 200 ms is checked.
TEST_P(EnvResultTableTest, NewInstallEndsWithTheBoxAndTheUninstallItsBitsAskFor) {
  const EnvResultCase& c = GetParam();
  GConfig::Instance().ctrl_flags = c.ctrl_flags;
  Open();
  Complete();
  State(c.state, c.message);
  Pump();
  EXPECT_FALSE(window_->is_open());
  EXPECT_FALSE(window_->env_watchdog_running());
  if (*c.box_card) {
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].card_id, c.box_card);
    EXPECT_EQ(boxes_[0].source_card_id, "installing_card");
    EXPECT_EQ(boxes_[0].title, c.box_title);
    EXPECT_EQ(boxes_[0].content, "当前设备无法运行软件，期待您再次回来");
    EXPECT_EQ(boxes_[0].confirm_text, "取消安装");
    EXPECT_EQ(boxes_[0].cancel_text, "");
  } else {
    EXPECT_TRUE(boxes_.empty());
  }
  if (c.uninstalls) {
    auto runs = Lines("Uninstall.exe.jsonl");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(Args(runs[0]), "--cancel-install 1 --force-uninstall 1 ");
  } else {
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fs::exists(sysroot_.path() / "standins" / "Uninstall.exe.jsonl"));
  }
  const std::string log = core_testing::StopAndReadLog();
  // The "user canceled" line is expected only for uninstalling results other than a cancel. A
  // cancel with bit 8 therefore uninstalls without writing that line.
  EXPECT_EQ(CountOf(log, "this time is new install. check env user canceled. do uninstall"),
            c.uninstalls && c.state != InstallProgressState::EnvCheckCanceled ? 1u : 0u)
      << log;
}

// A cancel shows no box and uninstalls only with bit 8. A timeout, or a failure without a message,
// uses the default title; a failure with the store's message uses that message as the title.
INSTANTIATE_TEST_SUITE_P(
    States, EnvResultTableTest,
    ::testing::Values(
        EnvResultCase{"CancelledWithBit8", InstallProgressState::EnvCheckCanceled, 4 | 1 | 8, std::nullopt, "", "",
                      true},
        EnvResultCase{"CancelledWithoutBit8", InstallProgressState::EnvCheckCanceled, 4 | 1, std::nullopt, "", "",
                      false},
        EnvResultCase{"TimedOutWithBit8", InstallProgressState::EnvCheckTimeout, 4 | 1 | 8, std::nullopt,
                      "check_env_failed_card", "环境检测不支持", true},
        EnvResultCase{"FailedWithTheStoresMessage", InstallProgressState::EnvCheckFailed, 4 | 1,
                      std::string("显卡驱动过旧"), "check_env_failed_card", "显卡驱动过旧", false},
        EnvResultCase{"FailedWithoutMessage", InstallProgressState::EnvCheckFailed, 4 | 1 | 8, std::nullopt,
                      "check_env_failed_card", "环境检测不支持", true}),
    CaseName<EnvResultCase>);

TEST_F(CompletionWindowTest, WatchdogTimeOutReachesTheWindowThroughItsQueue) {
  GConfig::Instance().ctrl_flags = 4 | 1;
  // This watchdog delivers a timeout at once through DeliverInstallState. The loop is then pumped
  // for up to 20 s until the box appears, because the result reaches the window only through its
  // queue.
  Open([](std::stop_token, bool, std::weak_ptr<IInstallNotify> notify) {
    InstallNotifyRecord r;
    r.state = static_cast<int32_t>(InstallProgressState::EnvCheckTimeout);
    DeliverInstallState(notify, r);
  });
  Complete();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (boxes_.empty() && std::chrono::steady_clock::now() < deadline) {
    Pump();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].title, "环境检测不支持");
  EXPECT_FALSE(window_->is_open());
}

TEST_F(CompletionWindowTest, ClosingWithARunningWatchdogDoesNotWaitForItsPauses) {
  // The real watchdog with its full pauses: no store, 2 s between looks.
  sysroot_.WriteJson("settings.json", {{"timing_scale", 1.0}});
  GConfig::Instance().ctrl_flags = 4 | 1;
  Open([](std::stop_token stop, bool running, std::weak_ptr<IInstallNotify> notify) {
    RunEnvironmentWatchdog(std::move(stop), running, std::move(notify));
  });
  Complete();
  ASSERT_TRUE(window_->env_watchdog_running());
  std::this_thread::sleep_for(100ms);
  const auto started = std::chrono::steady_clock::now();
  // Closing and destroying the window must stop the watchdog without waiting out its pauses, which
  // would take about 30 s; the limit is 10 s.
  window_->Close(1);
  window_.reset();
  // 15 looks 2 s apart would take half a minute.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(CompletionWindowTest, AppInstallStatesDriveTheInstallingCard) {
  GConfig& config = GConfig::Instance();
  config.ctrl_flags = 4;
  Open();
  // 0.18 is the share the app download starts from, as in the AppDownloadViewOf table.
  ASSERT_DOUBLE_EQ(window_->progress_share(), 0.18);
  auto* label = Get<ui::Label>("installing_precent_label");
  auto* bar = Get<ui::Progress>("installing_progress");
  auto* close = Get<ui::Button>("close_btn");
  // Before the hand-over: pauses and store exits are ignored.
  App("app_download_pause");
  App("velmars_store_exit");
  EXPECT_TRUE(window_->is_open());
  EXPECT_FALSE(window_->app_install_started());
  HandOver();

  // The steps run in order against one window. Unparsable progress and nan keep the last shown
  // text and bar. A complete download shows 100% in the text but leaves the bar at 34. An install
  // start, and any state not known here, show the install text with the bar at 100. The close
  // button is visible exactly when the window is not busy.
  struct Step {
    const char* state;
    const char* progress;
    const char* text;
    int bar;
    bool busy;
  } steps[] = {
      {"app_downloading", "0.5", "59.00% 正在下载，请稍候...", 59, false},
      {"app_downloading", "not a number", "59.00% 正在下载，请稍候...", 59, false},
      {"app_downloading", "nan", "59.00% 正在下载，请稍候...", 59, false},
      {"app_downloading", "0.95", "95.90% 正在下载，请稍候...", 95, true},
      {"app_downloading", "0.2", "34.40% 正在下载，请稍候...", 34, false},
      {"app_download_complete", "1", "100.00% 正在下载，请稍候...", 34, true},
      {"app_install_start", "1", "正在安装，请稍候...", 100, true},
      {"app_installing", "1", "正在安装，请稍候...", 100, true},
      {"something_new", "1", "正在安装，请稍候...", 100, true},
  };
  for (const auto& s : steps) {
    App(s.state, s.progress);
    EXPECT_EQ(label->text(), s.text) << s.state << " " << s.progress;
    EXPECT_EQ(bar->value(), s.bar) << s.state << " " << s.progress;
    EXPECT_EQ(window_->busy(), s.busy) << s.state << " " << s.progress;
    EXPECT_EQ(close->visible(), !s.busy) << s.state << " " << s.progress;
    EXPECT_TRUE(window_->app_install_started());
  }
  // Another app's record changes nothing and is not logged.
  InstallerAppInstallState foreign;
  foreign.app_id = "com.other.app";
  foreign.state = "app_install_complete";
  window_->OnAppInstallCtrl(foreign);
  EXPECT_TRUE(window_->is_open());
  EXPECT_TRUE(window_->app_install_started());

  App("app_install_complete");
  EXPECT_FALSE(window_->is_open());
  EXPECT_FALSE(window_->app_install_started());
  EXPECT_FALSE(window_->following_store_app());
  // The hand-over's start of the store and the one after the app; the two
  // may record in either order.
  auto store = Lines("PlayHarbor.exe.jsonl", 2);
  ASSERT_EQ(store.size(), 2u);
  // Works out which recorded start came first, so the hand-over and the final start are checked
  // whatever order they were recorded in.
  const bool handover_first = Args(store[0]).find("installAndNoticeDownloader") != std::string::npos;
  EXPECT_NE(Args(store[handover_first ? 0 : 1]).find("installAndNoticeDownloader"), std::string::npos);
  EXPECT_NE(Args(store[handover_first ? 1 : 0]).find("callAppAutoAdaptiveEnv"), std::string::npos);
  const std::string log = core_testing::StopAndReadLog();
  // Both early states were ignored; once in the log.
  EXPECT_EQ(CountOf(log, "app state app_download_pause ignored: the store does not install this run's app"), 1u)
      << log;
  // Counting the shared wording as well proves both early states produced one log line in all.
  EXPECT_EQ(CountOf(log, "ignored: the store does not install"), 1u) << log;
  EXPECT_EQ(CountOf(log, "app install state: app_install_start, set progress max"), 1u) << log;
  EXPECT_EQ(CountOf(log, "app install complete"), 1u) << log;
  EXPECT_EQ(CountOf(log, "com.other.app"), 0u) << log;
}

// A store that follows the same app, or another installer's window, sends
// the app's states at any time: before this run hands the app over (on the
// start card, while installing, while the store checks the device) none of
// them moves the window, and the log says so once.
TEST_F(CompletionWindowTest, AppStatesBeforeTheHandOverAreIgnored) {
  GConfig::Instance().ctrl_flags = 4 | 1;
  // {} keeps the default watchdog and false stays on the start card, so the states are sent on the
  // start card, on the installing card, and while the device is checked.
  Open({}, false);
  auto* label = Get<ui::Label>("installing_precent_label");
  const char* const kStates[] = {"app_install_complete", "app_download_error", "app_install_error",
                                 "app_downloading",      "app_install_start",  "velmars_store_exit",
                                 "app_download_pause",   "app_download_complete"};
  // The label text is captured before each round, and every state must leave it, the card, busy,
  // the app install flag and the open window unchanged.
  auto send_all = [&](const std::string& card) {
    const std::string text = label->text();
    for (const char* state : kStates) {
      App(state, "0.5");
      Pump();
      EXPECT_TRUE(window_->is_open()) << card << " " << state;
      EXPECT_EQ(window_->current_card(), card) << state;
      EXPECT_EQ(label->text(), text) << card << " " << state;
      EXPECT_FALSE(window_->busy()) << card << " " << state;
      EXPECT_FALSE(window_->app_install_started()) << card << " " << state;
    }
  };
  send_all("install_start_card");
  window_->SwitchCard("install_start_card", "installing_card", false);
  send_all("installing_card");
  Complete();  // the store checks the device first
  ASSERT_TRUE(window_->env_watchdog_running());
  send_all("installing_card");
  EXPECT_TRUE(boxes_.empty());
  // No box and no uninstaller run: even the error states sent before the hand-over had no effect.
  EXPECT_FALSE(fs::exists(sysroot_.path() / "standins" / "Uninstall.exe.jsonl"));
  // The device passes: the app goes to the store, and its states count.
  State(InstallProgressState::EnvCheckPassed);
  EXPECT_TRUE(window_->following_store_app());
  App("app_install_complete");
  EXPECT_FALSE(window_->is_open());
  const std::string log = core_testing::StopAndReadLog();
  EXPECT_EQ(CountOf(log, "app state app_install_complete ignored: the store does not install this run's app"), 1u)
      << log;
  EXPECT_EQ(CountOf(log, "ignored: the store does not install"), 1u) << log;
  EXPECT_EQ(CountOf(log, "app install complete"), 1u) << log;
}

// Once the app's own run ends it, later states change nothing more.
TEST_F(CompletionWindowTest, AStateThatEndsTheFollowingEndsIt) {
  GConfig::Instance().ctrl_flags = 4 | 8;
  Open();
  HandOver();
  App("app_download_error");
  EXPECT_FALSE(window_->following_store_app());
  ASSERT_EQ(boxes_.size(), 1u);
  App("app_install_error");
  App("app_install_complete");
  EXPECT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(Lines("Uninstall.exe.jsonl").size(), 1u);
  EXPECT_EQ(CountOf(core_testing::StopAndReadLog(), "app install error. state:"), 1u);
}

TEST_F(CompletionWindowTest, EngineDownloadOfAnSdkRunEndsTheSdkInstall) {
  GConfig& config = GConfig::Instance();
  config.ctrl_flags = 4;
  // App type 1 selects the component name used for the engine in the texts below.
  config.install_config.app_type = 1;
  Open();
  HandOver();
  // An SDK run from here on: the end it hears and its mark come from the
  // engine's download alone.
  config.install_ui = 1;
  ASSERT_FALSE(RegistryMark("pcbcc.sdk.mark").IsSet());
  InstallerAppInstallState s;
  s.app_id = kApp;
  s.state = "app_download_complete";
  s.engine_name = "NTApp";
  s.is_installing_engine = true;
  window_->OnAppInstallCtrl(s);
  EXPECT_EQ(Get<ui::Label>("installing_precent_label")->text(), "正在启动虚拟化组件，请稍候...");
  EXPECT_EQ(Get<ui::Progress>("installing_progress")->value(), 100);
  EXPECT_TRUE(RegistryMark("pcbcc.sdk.mark").IsSet());
  EXPECT_TRUE(window_->is_open());
  s.state = "app_installing";
  window_->OnAppInstallCtrl(s);
  EXPECT_EQ(Get<ui::Label>("installing_precent_label")->text(), "正在安装虚拟化组件，请稍候...");
  EXPECT_NE(core_testing::StopAndReadLog().find("send state:end_install"), std::string::npos);
}

// An install error with bit 8 closes the window and stops the app install. The box title joins the
// display name with the failure text, and the content carries the error code, 0 here. The
// uninstaller runs with the forced cancel flags.
TEST_F(CompletionWindowTest, AppErrorWithBit8ShowsTheBoxUninstallsAndExits) {
  GConfig::Instance().ctrl_flags = 4 | 8;
  Open();
  HandOver();
  App("app_downloading", "0.3");
  App("app_install_error");
  EXPECT_FALSE(window_->is_open());
  EXPECT_FALSE(window_->app_install_started());
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].card_id, "install_app_failed_card");
  EXPECT_EQ(boxes_[0].title, "Game安装失败");
  EXPECT_EQ(boxes_[0].content, "请重新安装，错误码0");
  EXPECT_EQ(boxes_[0].confirm_text, "取消安装");
  auto runs = Lines("Uninstall.exe.jsonl");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(Args(runs[0]), "--cancel-install 1 --force-uninstall 1 ");
  EXPECT_NE(core_testing::StopAndReadLog().find("app install error. state: app_install_error"), std::string::npos);
}

// An app that fails to install with control bit 8: the box and the exit;
// the uninstaller only when this run made the first install.
struct AppErrorCase {
  const char* name;
  bool installed_before;
  bool uninstalls;
};

void PrintTo(const AppErrorCase& c, std::ostream* os) { *os << c.name; }

class AppErrorBit8Test : public CompletionWindowTest, public ::testing::WithParamInterface<AppErrorCase> {
 protected:
  // SetUp reads this before the window exists, so the product is marked installed only in the
  // product_installed_before case.
  bool InstalledBefore() const override { return GetParam().installed_before; }
};

TEST_P(AppErrorBit8Test, UninstallsOnlyWhatThisRunInstalled) {
  const AppErrorCase& c = GetParam();
  GConfig::Instance().ctrl_flags = 4 | 8;
  Open();
  HandOver();
  App("app_downloading", "0.3");
  App("app_download_error");
  EXPECT_FALSE(window_->is_open());
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].card_id, "install_app_failed_card");
  if (c.uninstalls) {
    auto runs = Lines("Uninstall.exe.jsonl");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(Args(runs[0]), "--cancel-install 1 --force-uninstall 1 ");
  } else {
    // Absence can only be checked after a wait: 500 ms pass before the uninstaller's record must
    // still be missing.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(fs::exists(sysroot_.path() / "standins" / "Uninstall.exe.jsonl"));
  }
}

INSTANTIATE_TEST_SUITE_P(Machines, AppErrorBit8Test,
                         ::testing::Values(AppErrorCase{"clean_machine", false, true},
                                           AppErrorCase{"product_installed_before", true, false}),
                         CaseName<AppErrorCase>);

// Without bit 8, a download error shows no box and runs no uninstaller. The window moves to the
// complete card and closes.
TEST_F(CompletionWindowTest, AppErrorWithoutBit8CompletesTheWindow) {
  GConfig::Instance().ctrl_flags = 4;
  Open();
  HandOver();
  App("app_download_error");
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(window_->current_card(), "install_complete_card");
  EXPECT_FALSE(window_->is_open());
  EXPECT_FALSE(fs::exists(sysroot_.path() / "standins" / "Uninstall.exe.jsonl"));
}

// With the download at 0.95 the window is busy. The store's exit clears busy and the app install,
// then closes through the quit box, which the handler confirms by returning 1.
TEST_F(CompletionWindowTest, StoreExitAfterTheDownloadStartedAsksToClose) {
  GConfig::Instance().ctrl_flags = 4;
  Open();
  HandOver();
  App("app_downloading", "0.95");
  ASSERT_TRUE(window_->busy());
  App("velmars_store_exit");
  EXPECT_FALSE(window_->busy());
  EXPECT_FALSE(window_->app_install_started());
  // The close goes through the quit box (confirmed here).
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].card_id, "quit_install_card");
  EXPECT_FALSE(window_->is_open());
  EXPECT_NE(core_testing::StopAndReadLog().find("error happended. close. velmars_store_exit"), std::string::npos);
}

TEST_F(CompletionWindowTest, StoreExitWatcherCompletesTheWindowOnItsThread) {
  // timing_scale 0.001 shortens the watcher's pauses. The loop is pumped while waiting, so tasks
  // queued to it run and the window can reach the complete card and close within 30 s.
  sysroot_.WriteJson("settings.json", {{"timing_scale", 0.001}});
  GConfig::Instance().ctrl_flags = 4;
  Open();
  Complete();  // the app goes to the store; the watcher starts
  ASSERT_TRUE(window_->app_install_started());
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (window_->is_open() && std::chrono::steady_clock::now() < deadline) {
    Pump();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(window_->is_open());
  EXPECT_EQ(window_->current_card(), "install_complete_card");
  EXPECT_NE(core_testing::StopAndReadLog().find("store process exited"), std::string::npos);
}

}  // namespace
