// The environment-check watchdog on a scripted store and a clock of the
// test's own: the web-view phase, the heartbeat age, the count of failed
// checks that ends the watch, and stops.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/core_test_util.h"
#include "impl/installer_ipc.h"
#include "support/test_sysroot.h"
#include "tool/check_environment.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using core_testing::CountOf;
using core_testing::RecordingNotify;
using core_testing::StopAndReadLog;

// The scripted clock and the heartbeat ages are in nanoseconds.
constexpr int64_t kSecond = 1'000'000'000;
// Only kReady carries webview_loaded. kChecking has state true alone, which passes the heartbeat
// check but not the web-view check.
const json kReady = {{"state", true}, {"webview_loaded", true}};
const json kChecking = {{"state", true}};

// What the store does at one check: whether it runs, what it answers and
// how old the last heartbeat is then.
struct StoreAt {
  bool running = true;
  std::optional<json> answer;
  int64_t heartbeat_age_ns = 0;
};

// A store that follows a script (by the number of the check) and a clock
// that jumps to the end of every pause.
class ScriptedMachine : public StoreStateSource, public WatchdogClock {
 public:
  explicit ScriptedMachine(std::function<StoreAt(int check)> script) : script_(std::move(script)) {}

  // Runs the script for the current check number and stores now - age as LastEnvCheckHeartbeat, so
  // the watchdog sees exactly the scripted age. A check whose store is not running is counted
  // here; a running store's check is counted in QueryStoreState instead.
  bool StoreRunning() override {
    current_ = script_(checks_);
    LastEnvCheckHeartbeat.store(now_ - current_.heartbeat_age_ns);
    if (!current_.running) ++checks_;
    return current_.running;
  }
  // Counts the check before calling the hook, so the hook sees the 1-based number of the check in
  // progress. The answer is the one StoreRunning chose, so StoreRunning must come first in each
  // check.
  std::optional<json> QueryStoreState() override {
    ++checks_;
    if (on_query_) on_query_(checks_);
    return current_.answer;
  }
  int64_t NowNs() override { return now_; }
  // Records the pause length and may request the scripted stop. When stopped it returns true
  // without moving the clock. Otherwise it jumps the clock to the deadline, so no real time
  // passes.
  bool SleepUntil(int64_t deadline_ns, const std::stop_token& stop) override {
    pauses_.push_back(deadline_ns - now_);
    if (stop_at_pause_ && static_cast<int>(pauses_.size()) == stop_at_pause_) stop_source_->request_stop();
    if (stop.stop_requested()) return true;
    now_ = deadline_ns;
    return false;
  }

  // Requests a stop through `source` during the pause number `n` (1-based).
  void StopAtPause(int n, std::stop_source* source) {
    stop_at_pause_ = n;
    stop_source_ = source;
  }
  void OnQuery(std::function<void(int check)> f) { on_query_ = std::move(f); }

  int checks() const { return checks_; }
  const std::vector<int64_t>& pauses() const { return pauses_; }

 private:
  std::function<StoreAt(int)> script_;
  StoreAt current_;
  int checks_ = 0;
  // Starting at 1000 s keeps now - age well above zero for the ages used here (up to 10 s); a
  // stored 0 means no heartbeat yet.
  int64_t now_ = 1000 * kSecond;
  std::vector<int64_t> pauses_;
  int stop_at_pause_ = 0;
  std::stop_source* stop_source_ = nullptr;
  std::function<void(int)> on_query_;
};

StoreAt NotRunning() { return {false, std::nullopt, 0}; }
StoreAt Answering(json answer, int64_t age = 0) { return {true, std::move(answer), age}; }

// Ready only when the answer is an object whose state and webview_loaded are both the boolean
// true; any other type, value or shape is not ready.
TEST(CheckEnvironmentTest, WebviewReadyOnlyWithStateAndWebviewLoaded) {
  struct Case {
    const char* name;
    StoreAt store;
    bool ready;
  } cases[] = {
      {"not running", NotRunning(), false},
      {"no answer", {true, std::nullopt, 0}, false},
      {"ready", Answering(kReady), true},
      {"webview not reported", Answering(kChecking), false},
      {"webview not loaded", Answering({{"state", true}, {"webview_loaded", false}}), false},
      {"state false", Answering({{"state", false}, {"webview_loaded", true}}), false},
      {"state not a boolean", Answering({{"state", 1}, {"webview_loaded", true}}), false},
      {"webview not a boolean", Answering({{"state", true}, {"webview_loaded", "yes"}}), false},
      {"state missing", Answering({{"webview_loaded", true}}), false},
      {"not an object", Answering(json("ready")), false},
      {"null", Answering(json(nullptr)), false},
  };
  for (const auto& c : cases) {
    // The script ignores the check number, so every call answers with this case's store.
    ScriptedMachine machine([&](int) { return c.store; });
    EXPECT_EQ(IsWebviewReady(machine), c.ready) << c.name;
  }
}

TEST(CheckEnvironmentTest, CheckWorksWhileTheHeartbeatIsAtMostThreeSecondsOld) {
  // The age limit is inclusive: 3 s exactly still works, and 3 s + 1 ns fails. The web-view flag
  // plays no part in this check.
  const int64_t limit = EnvironmentWatchdogPolicy().heartbeat_max_age_ns;
  EXPECT_EQ(limit, 3 * kSecond);
  struct Case {
    const char* name;
    StoreAt store;
    bool working;
  } cases[] = {
      {"not running", NotRunning(), false},
      {"no answer", {true, std::nullopt, 0}, false},
      {"fresh heartbeat", Answering(kChecking, 0), true},
      {"exactly three seconds", Answering(kChecking, 3 * kSecond), true},
      {"one nanosecond more", Answering(kChecking, 3 * kSecond + 1), false},
      {"webview not looked at", Answering({{"state", true}, {"webview_loaded", false}}, kSecond), true},
      {"state false", Answering({{"state", false}}, 0), false},
      {"state not a boolean", Answering({{"state", "true"}}, 0), false},
      {"no state", Answering(json::object(), 0), false},
      {"array", Answering(json::array({true}), 0), false},
      {"null", Answering(json(nullptr), 0), false},
  };
  for (const auto& c : cases) {
    ScriptedMachine machine([&](int) { return c.store; });
    EXPECT_EQ(IsEnvironmentCheckWorking(machine, machine, limit), c.working) << c.name;
  }
}

TEST(CheckEnvironmentTest, NoHeartbeatYetFailsTheCheck) {
  // A heartbeat of 0 counts as none yet. Even with a store answering state true, the check fails
  // on the real steady clock.
  LastEnvCheckHeartbeat.store(0);
  struct : StoreStateSource {
    bool StoreRunning() override { return true; }
    std::optional<json> QueryStoreState() override { return kChecking; }
  } store;
  EXPECT_FALSE(IsEnvironmentCheckWorking(store, SteadyWatchdogClock(), 3 * kSecond));
}

// One watch on the scripted machine.
struct WatchCase {
  const char* name;
  bool store_was_running;
  std::function<StoreAt(int)> script;
  int stop_at_pause;         // 0: never
  int expected_checks;       // store queries and process probes together
  int expected_pauses;
  std::vector<int32_t> expected_states;
};

TEST(CheckEnvironmentTest, WatchTable) {
  const StoreAt stale = Answering(kChecking, 10 * kSecond);
  const StoreAt fresh = Answering(kChecking, 0);
  // The counts are traced by hand. For the second case, 15 web-view tries each end in a 2 s pause,
  // then 16 failed heartbeat checks have 15 pauses between them: 31 checks and 30 pauses. For the
  // third case, ready at check 2 gives 3 checks and 2 pauses before the same 16 and 15. A success
  // resets the failure count, so 15 failures never report.
  const std::vector<WatchCase> cases = {
      {"store was running: heartbeat checks at once, 16 failures report 11", true,
       [](int) { return NotRunning(); }, 0, 16, 15, {11}},
      {"store never runs: 15 web-view tries, then 16 failed checks", false, [](int) { return NotRunning(); }, 0,
       31, 30, {11}},
      {"web view ready at the third try", false,
       [&](int n) { return n < 2 ? NotRunning() : n == 2 ? Answering(kReady) : stale; }, 0, 3 + 16, 2 + 15, {11}},
      {"stale heartbeat with the store answering state true", true, [&](int) { return stale; }, 0, 16, 15, {11}},
      {"15 failures, a success, 15 failures: no report", true,
       [&](int n) { return n == 15 ? fresh : stale; }, 31, 31, 31, {}},
      {"a success after every 15 failures keeps the watch going", true,
       [&](int n) { return n % 16 == 15 ? fresh : stale; }, 100, 100, 100, {}},
      {"heartbeats keep coming", true, [&](int) { return fresh; }, 40, 40, 40, {}},
      {"stop during the web-view phase: no heartbeat check", false, [](int) { return NotRunning(); }, 1, 1, 1, {}},
      {"stop at the last web-view pause: no heartbeat check", false, [](int) { return NotRunning(); }, 15, 15, 15,
       {}},
      {"stop after one heartbeat check", false, [](int) { return NotRunning(); }, 16, 16, 16, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto notify = std::make_shared<RecordingNotify>();
    ScriptedMachine machine(c.script);
    std::stop_source stop;
    if (c.stop_at_pause) machine.StopAtPause(c.stop_at_pause, &stop);
    EnvironmentWatchdogPolicy policy;
    RunEnvironmentWatchdog(stop.get_token(), c.store_was_running, notify, machine, machine, policy);
    EXPECT_EQ(notify->States(), c.expected_states);
    EXPECT_EQ(machine.checks(), c.expected_checks);
    ASSERT_EQ(static_cast<int>(machine.pauses().size()), c.expected_pauses);
    // Every pause is the default 2 s, measured on the scripted clock.
    for (int64_t pause : machine.pauses()) EXPECT_EQ(pause, 2 * kSecond);
    if (!c.expected_states.empty()) {
      // Only the state is set in the record.
      const InstallNotifyRecord& record = notify->records[0];
      EXPECT_FALSE(record.component_type || record.percent || record.count || record.message);
    }
  }
}

TEST(CheckEnvironmentTest, StopDuringTheLastFailedQueryReportsNothing) {
  auto notify = std::make_shared<RecordingNotify>();
  // The store runs but never answers. The stop comes inside the 16th query, the one whose failure
  // would end the watch, and no report follows, so the stop is looked at before notifying.
  ScriptedMachine machine([](int) { return StoreAt{true, std::nullopt, 0}; });
  std::stop_source stop;
  machine.OnQuery([&](int check) {
    if (check == 16) stop.request_stop();
  });
  RunEnvironmentWatchdog(stop.get_token(), true, notify, machine, machine, EnvironmentWatchdogPolicy());
  EXPECT_EQ(machine.checks(), 16);
  EXPECT_TRUE(notify->States().empty());
}

TEST(CheckEnvironmentTest, StopBeforeTheStartChecksNothing) {
  auto notify = std::make_shared<RecordingNotify>();
  ScriptedMachine machine([](int) { return NotRunning(); });
  std::stop_source stop;
  // The stop is requested before either run, so neither start (store running or not) probes the
  // store.
  stop.request_stop();
  for (bool was_running : {false, true}) {
    RunEnvironmentWatchdog(stop.get_token(), was_running, notify, machine, machine, EnvironmentWatchdogPolicy());
  }
  EXPECT_EQ(machine.checks(), 0);
  EXPECT_TRUE(notify->States().empty());
}

TEST(CheckEnvironmentTest, GoneFrontEndMissesTheReport) {
  auto notify = std::make_shared<RecordingNotify>();
  // Only a weak pointer is handed over, and its object is already gone. The watch still runs all
  // 16 checks; the report has no receiver.
  std::weak_ptr<IInstallNotify> weak = notify;
  notify.reset();
  ScriptedMachine machine([](int) { return NotRunning(); });
  // A default-constructed stop_token has no stop state and can never be stopped.
  RunEnvironmentWatchdog(std::stop_token(), true, weak, machine, machine, EnvironmentWatchdogPolicy());
  EXPECT_EQ(machine.checks(), 16);
}

TEST(CheckEnvironmentTest, PauseIsScaledByTimingScale) {
  testing_support::TestSysroot sysroot;
  EXPECT_EQ(DefaultEnvironmentWatchdogPolicy().pause, 2s);
  // A timing_scale of 0.01 turns the 2 s pause into 20 ms. The try counts, the failure limit and
  // the heartbeat age stay unscaled.
  sysroot.WriteJson("settings.json", {{"timing_scale", 0.01}});
  const EnvironmentWatchdogPolicy policy = DefaultEnvironmentWatchdogPolicy();
  EXPECT_EQ(policy.pause, 20ms);
  EXPECT_EQ(policy.webview_tries, 15);
  EXPECT_EQ(policy.max_failures_in_a_row, 15);
  EXPECT_EQ(policy.heartbeat_max_age_ns, 3 * kSecond);
}

TEST(CheckEnvironmentTest, StopEndsAPauseOfTheSteadyClockAtOnce) {
  // An hour-long pause: the watch only ends because the stop cuts it short.
  EnvironmentWatchdogPolicy policy;
  // An hour-long pause on the real clock means the watch can only end within the 10 s wait below
  // if the stop interrupts the pause.
  policy.pause = std::chrono::hours(1);
  struct : StoreStateSource {
    bool StoreRunning() override { return false; }
    std::optional<json> QueryStoreState() override { return std::nullopt; }
  } store;
  auto notify = std::make_shared<RecordingNotify>();
  std::promise<void> ended;
  std::future<void> ended_future = ended.get_future();
  std::jthread watchdog([&](std::stop_token stop) {
    RunEnvironmentWatchdog(stop, false, notify, store, SteadyWatchdogClock(), policy);
    ended.set_value();
  });
  // Gives the thread time to get into its first pause before the stop.
  std::this_thread::sleep_for(50ms);
  watchdog.request_stop();
  EXPECT_EQ(ended_future.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(notify->States().empty());
}

TEST(CheckEnvironmentTest, LogLinesOfAWatch) {
  testing_support::TestSysroot sysroot;
  base::Logger::Instance().Start("check_environment_test", std::ios_base::out);
  auto notify = std::make_shared<RecordingNotify>();
  // Not running, no answer, bad JSON, then ready; then a success, a stale
  // heartbeat, an invalid value and failures to the end.
  ScriptedMachine machine([&](int n) -> StoreAt {
    switch (n) {
      case 0: return NotRunning();
      case 1: return {true, std::nullopt, 0};
      case 2: return Answering({{"state", "x"}});
      case 3: return Answering(kReady);
      case 4: return Answering(kChecking, 0);
      case 5: return Answering(kChecking, 4 * kSecond);
      case 6: return Answering({{"state", false}});
      default: return NotRunning();
    }
  });
  RunEnvironmentWatchdog(std::stop_token(), false, notify, machine, machine, EnvironmentWatchdogPolicy());
  const std::string log = StopAndReadLog();
  EXPECT_EQ(CountOf(log, "check webview failed"), 3u) << log;
  EXPECT_EQ(CountOf(log, "query store json failed"), 1u) << log;
  EXPECT_EQ(CountOf(log, "app store process exist"), 1u) << log;
  EXPECT_EQ(CountOf(log, "check env working success"), 1u) << log;
  EXPECT_EQ(CountOf(log, "query store state failed. timestamp not match"), 1u) << log;
  EXPECT_EQ(CountOf(log, "query store state failed. value invalid"), 1u) << log;
  EXPECT_EQ(CountOf(log, "query store state failed. not get value"), 1u) << log;
  // Matching the line end counts the plain failure lines but not the longer "failed to many times"
  // line. Both line endings are accepted.
  EXPECT_EQ(CountOf(log, "check env working failed\n") + CountOf(log, "check env working failed\r\n"), 16u) << log;
  EXPECT_EQ(CountOf(log, "check env working failed to many times. notify time out"), 1u) << log;
  EXPECT_EQ(notify->States(), std::vector<int32_t>{11});
}

}  // namespace
