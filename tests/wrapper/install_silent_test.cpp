// The silent front end around an install object: how it waits, how a stop
// command from another process reaches the run, and how it leaves when the
// run does not react.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "foundation/product_env.h"
#include "global_config/g_config.h"
#include "impl/user_control.h"
#include "support/child_process.h"
#include "support/test_sysroot.h"
#include "telemetry/reporter.h"
#include "wrapper/install_silent.h"
#include "wrapper/waiting_install.h"

namespace {

using namespace std::chrono_literals;

// Stopping ends the run (cancelled) when it `reacts`; otherwise it goes on
// until Release.
using FakeInstall = WaitingInstall;

size_t CountEvents(const std::string& name) {
  size_t n = 0;
  for (const auto& e : velmars_report::Reporter::GetInstance().RecentEvents()) n += e.name == name;
  return n;
}

class InstallSilentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MultiInst::Instance().ResetForTesting();
    MultiInst::Instance().Init("PlayHarbor");
    GConfig& config = GConfig::Instance();
    config.install_config.app_id = "com.example.game";
    config.sdk_product = "Toolbay";
    config.install_config.create_desktop_link = 0;
    config.install_config.create_start_menu_link = 0;
    config.error_code = 0;
  }

  InstallCtrl Ctrl(int32_t code) {
    InstallCtrl ctrl;
    ctrl.code = code;
    ctrl.app_id = "com.example.game";
    ctrl.source = "Toolbay";
    return ctrl;
  }

  testing_support::TestSysroot sysroot_;
};

TEST_F(InstallSilentTest, StopCommandCancelsTheRunAndExecReturns) {
  auto front_end = std::make_shared<InstallSilent>();
  auto install = std::make_shared<FakeInstall>(front_end, /*reacts=*/true);
  front_end->SetInstallObject(install);
  std::thread ipc([&] {
    install->WaitStarted();
    front_end->OnUserInstallCtrl(Ctrl(2));
  });
  front_end->Exec();
  ipc.join();
  EXPECT_EQ(install->state(), static_cast<int32_t>(InstallProgressState::Canceled));
  EXPECT_EQ(GConfig::Instance().error_code, 102);
  EXPECT_EQ(CountEvents("tl_error"), 1u);  // the front end's error event, once
}

TEST_F(InstallSilentTest, RunThatIgnoresTheStopIsAbandonedWith103) {
  auto front_end = std::make_shared<InstallSilent>();
  auto install = std::make_shared<FakeInstall>(front_end, /*reacts=*/false);
  front_end->SetInstallObject(install);
  std::thread ipc([&] {
    install->WaitStarted();
    front_end->OnUserInstallCtrl(Ctrl(2));
  });
  auto start = std::chrono::steady_clock::now();
  front_end->Exec();  // woken by the stop, not by the run
  ipc.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(GConfig::Instance().error_code, 103);
  EXPECT_EQ(CountEvents("tl_error"), 1u);
  // A second exit does nothing more.
  front_end->Exit();
  EXPECT_EQ(CountEvents("tl_error"), 1u);
  EXPECT_EQ(install->stops.load(), 1);
  // The abandoned run still has its object: let it end.
  std::weak_ptr<FakeInstall> weak = install;
  install->Release();
  install.reset();
  front_end.reset();
  for (int i = 0; i < 3000 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(weak.expired());
}

TEST_F(InstallSilentTest, CommandsForAnotherRunAreIgnored) {
  auto front_end = std::make_shared<InstallSilent>();
  auto install = std::make_shared<FakeInstall>(front_end, true);
  front_end->SetInstallObject(install);
  struct Case {
    std::optional<std::string> app_id;
    std::optional<std::string> source;
    bool applies;
  } cases[] = {{"com.example.game", "Toolbay", true},
               {"com.example.game", std::nullopt, false},
               {std::nullopt, "Toolbay", false},
               {"com.other", "Toolbay", false},
               {"com.example.game", "toolbay", false}};
  int expected = 0;
  for (const auto& c : cases) {
    InstallCtrl ctrl;
    ctrl.code = 1;
    ctrl.app_id = c.app_id;
    ctrl.source = c.source;
    front_end->OnUserInstallCtrl(ctrl);
    expected += c.applies;
    EXPECT_EQ(install->pauses.load(), expected);
  }
  front_end->OnUserInstallCtrl(Ctrl(0));
  EXPECT_EQ(install->resumes.load(), 1);
  front_end->OnUserInstallCtrl(Ctrl(7));
  EXPECT_EQ(install->stops.load(), 0);
}

// An install object that keeps the control value as the real one does: a
// pause is in force until a resume, and a stop is final.
class PausingInstall : public WaitingInstall {
 public:
  using WaitingInstall::WaitingInstall;
  void Stop() override {
    control_ = static_cast<int32_t>(InstallControl::Stopped);
    WaitingInstall::Stop();
  }
  void Pause() override {
    int32_t running = static_cast<int32_t>(InstallControl::Running);
    control_.compare_exchange_strong(running, static_cast<int32_t>(InstallControl::Paused));
    WaitingInstall::Pause();
  }
};

// A pause whose caller has already gone, or goes while the run is paused,
// ends the run as that caller's stop would. (Exit runs once per process:
// one case per test.)
class PauseCallerTest : public InstallSilentTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PauseCallerTest, APauseWhoseCallerIsGoneEndsTheRun) {
  const bool gone_before = GetParam();
  auto front_end = std::make_shared<InstallSilent>();
  auto install = std::make_shared<PausingInstall>(front_end, /*reacts=*/true);
  front_end->SetInstallObject(install);
  auto caller =
      std::make_unique<testing_support::ChildProcess>(std::vector<std::string>{"/bin/sleep", gone_before ? "0" : "600"});
  const pid_t pid = caller->pid();
  if (gone_before) {
    ASSERT_EQ(caller->Wait(30s), 0);
  }
  std::thread ipc([&] {
    install->WaitStarted();
    InstallCtrl ctrl = Ctrl(1);
    ctrl.caller_pid = static_cast<uint64_t>(pid);
    front_end->OnUserInstallCtrl(ctrl);
    caller.reset();  // a live caller goes away while the run is paused
  });
  front_end->Exec();
  ipc.join();
  EXPECT_EQ(install->pauses.load(), 1);
  EXPECT_EQ(install->stops.load(), 1);
  EXPECT_EQ(install->state(), static_cast<int32_t>(InstallProgressState::Canceled));
  EXPECT_EQ(GConfig::Instance().error_code, 102);
}

INSTANTIATE_TEST_SUITE_P(Callers, PauseCallerTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("GoneBefore") : std::string("GoesWhilePaused");
                         });

// A stop that came before the front end had its install (held for it) ends
// the run cancelled, and the install never begins.
TEST_F(InstallSilentTest, AStopHeldForTheFrontEndCancelsBeforeTheInstallBegins) {
  auto front_end = std::make_shared<InstallSilent>();
  auto install = std::make_shared<FakeInstall>(front_end, /*reacts=*/true);
  front_end->SetInstallObject(install);
  UserControl::Instance().Stop(Ctrl(2));
  front_end->Exec();
  EXPECT_FALSE(front_end->install_running());
  EXPECT_EQ(install->stops.load(), 1);
  EXPECT_EQ(install->state(), 0);  // Main never ran
  EXPECT_EQ(GConfig::Instance().error_code, 102);
  EXPECT_EQ(CountEvents("tl_error"), 1u);
}

size_t ThreadsOfThisProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Process handles (pidfds) this process holds.
size_t ProcessHandlesOfThisProcess() {
  size_t n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    n += std::filesystem::read_symlink(entry.path(), ec).string() == "anon_inode:[pidfd]";
  }
  return n;
}

// Thousands of pauses from live callers: one watcher thread and a process
// handle or two, whatever their number; the watch still ends the run when
// the last pausing caller goes.
struct PauseFloodCase {
  std::string name;
  int callers;  // the pauses come from them in turn
};

void PrintTo(const PauseFloodCase& c, std::ostream* os) { *os << c.name; }

class PauseFloodTest : public InstallSilentTest, public ::testing::WithParamInterface<PauseFloodCase> {};

TEST_P(PauseFloodTest, PausesFromLiveCallersCostOneWatcher) {
  auto front_end = std::make_shared<InstallSilent>();
  auto install = std::make_shared<PausingInstall>(front_end, /*reacts=*/true);
  front_end->SetInstallObject(install);
  std::vector<std::unique_ptr<testing_support::ChildProcess>> callers;
  for (int i = 0; i < GetParam().callers; ++i) {
    callers.push_back(std::make_unique<testing_support::ChildProcess>(std::vector<std::string>{"/bin/sleep", "600"}));
  }
  constexpr int kPauses = 4000;
  size_t threads_before = 0, threads_peak = 0, handles_peak = 0;
  std::thread ipc([&] {
    install->WaitStarted();
    for (int i = 0; i < kPauses; ++i) {
      InstallCtrl ctrl = Ctrl(1);
      ctrl.caller_pid = static_cast<uint64_t>(callers[static_cast<size_t>(i) % callers.size()]->pid());
      front_end->OnUserInstallCtrl(ctrl);
      if (i == 16) {
        // The watcher of the first pauses runs, and the log has written and
        // left lines out.
        threads_before = ThreadsOfThisProcess();
      } else if (i > 16 && i % 16 == 0) {
        threads_peak = std::max(threads_peak, ThreadsOfThisProcess());
        handles_peak = std::max(handles_peak, ProcessHandlesOfThisProcess());
      }
    }
    callers.clear();  // the last pausing caller goes: the run ends
  });
  front_end->Exec();
  ipc.join();
  EXPECT_EQ(install->pauses.load(), kPauses);
  EXPECT_EQ(GConfig::Instance().error_code, 102);
  // Beside the watcher of the first pauses: no thread per pause (a spare
  // one for anything else the process does meanwhile), and the handle in
  // force with at most one being let go.
  EXPECT_LE(threads_peak, threads_before + 1);
  EXPECT_LE(handles_peak, 2u);
}

INSTANTIATE_TEST_SUITE_P(Callers, PauseFloodTest,
                         ::testing::Values(PauseFloodCase{"OneCaller", 1}, PauseFloodCase{"TwoCallersInTurn", 2}),
                         [](const ::testing::TestParamInfo<PauseFloodCase>& info) { return info.param.name; });

}  // namespace
