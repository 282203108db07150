/*
 * Decides whether the store client's environment check is alive and runs the watchdog loop that
 * acts on that answer. Both checks go through a StoreStateSource (process lookup, then an IPC
 * query), and time comes from a WatchdogClock, so tests can swap either one. LastEnvCheckHeartbeat
 * holds the last heartbeat, and the heartbeat check compares it with the clock's nanoseconds.
 * RunEnvironmentWatchdog first polls web-view readiness, then heartbeats, pausing between attempts
 * with a wait that a stop request ends.
 */
#include "tool/check_environment.h"

#include <condition_variable>
#include <mutex>

#include "foundation/logger.h"
#include "foundation/process.h"
#include "ipc/client_type.h"
#include "ipc/ipc_querier.h"
#include "platform/settings.h"
#include "tool/launch_market.h"

// Steady-clock nanoseconds of the last heartbeat. It starts at 0, so before any heartbeat the
// check fails once the clock reading exceeds the maximum age.
std::atomic<int64_t> LastEnvCheckHeartbeat{0};

namespace {

constexpr uint64_t kStoreStateQueryTimeoutMs = 1000;

class IpcStoreStateSource : public StoreStateSource {
 public:
  bool StoreRunning() override { return FindProcessIdByName(kStoreProcessName) != 0; }
  std::optional<nlohmann::json> QueryStoreState() override {
    return ipc::IpcQuerier::Query(ipc::ClientType::AppStore, ipc::kQueryStoreState, nullptr,
                                  kStoreStateQueryTimeoutMs, true)
        .get();
  }
};

class SteadyClock : public WatchdogClock {
 public:
  int64_t NowNs() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  bool SleepUntil(int64_t deadline_ns, const std::stop_token& stop) override {
    // Rebuilds a time point from the raw count, on the same epoch as NowNs.
    const std::chrono::steady_clock::time_point deadline{std::chrono::nanoseconds(deadline_ns)};
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is always false, so the wait ends only at the deadline or on a stop request,
    // and spurious wakeups go back to waiting.
    wake.wait_until(lock, stop, deadline, [] { return false; });
    return stop.stop_requested();
  }
};

// The store's answer, or nothing (logged) when the store is not there.
std::optional<nlohmann::json> AskStore(StoreStateSource& source) {
  if (!source.StoreRunning()) {
    LOG("process not exist");
    return std::nullopt;
  }
  std::optional<nlohmann::json> answer = source.QueryStoreState();
  if (!answer) LOG("query store state failed. not get value");
  return answer;
}

}  // namespace

void from_json(const nlohmann::json& j, StoreStateReply& reply) {
  j.at("state").get_to(reply.state);
  reply.webview_loaded.reset();
  if (j.contains("webview_loaded")) reply.webview_loaded = j.at("webview_loaded").get<bool>();
}

StoreStateSource& DefaultStoreStateSource() {
  static IpcStoreStateSource source;
  return source;
}

WatchdogClock& SteadyWatchdogClock() {
  static SteadyClock clock;
  return clock;
}

EnvironmentWatchdogPolicy DefaultEnvironmentWatchdogPolicy() {
  EnvironmentWatchdogPolicy policy;
  // The pause is cast to milliseconds before scaling, so any sub-millisecond part of it is
  // dropped.
  policy.pause = platform::ScaledDuration(std::chrono::duration_cast<std::chrono::milliseconds>(policy.pause));
  return policy;
}

bool IsWebviewReady(StoreStateSource& source) {
  std::optional<nlohmann::json> answer = AskStore(source);
  if (!answer) return false;
  StoreStateReply reply;
  try {
    reply = answer->get<StoreStateReply>();
  } catch (const nlohmann::json::exception&) {
    LOG("query store json failed");
    return false;
  }
  // A missing webview_loaded counts as false.
  if (reply.state && reply.webview_loaded.value_or(false)) return true;
  LOG("query store state failed. value invalid");
  return false;
}

bool IsWebviewReady() { return IsWebviewReady(DefaultStoreStateSource()); }

bool IsEnvironmentCheckWorking(StoreStateSource& source, WatchdogClock& clock, int64_t max_age_ns) {
  std::optional<nlohmann::json> answer = AskStore(source);
  if (!answer) return false;
  // Read by hand rather than through StoreStateReply, so webview_loaded plays no part and a
  // non-object answer or a non-boolean state fails without throwing.
  const bool state_true = answer->is_object() && answer->contains("state") && (*answer)["state"].is_boolean() &&
                          (*answer)["state"].get<bool>();
  if (!state_true) {
    LOG("query store state failed. value invalid");
    return false;
  }
  // Example: with a maximum age of 3e9 ns and a heartbeat at 10.0 s, the check passes at 12.9 s
  // and fails at 13.1 s.
  if (clock.NowNs() - LastEnvCheckHeartbeat.load() > max_age_ns) {
    LOG("query store state failed. timestamp not match");
    return false;
  }
  return true;
}

bool IsEnvironmentCheckWorking() {
  return IsEnvironmentCheckWorking(DefaultStoreStateSource(), SteadyWatchdogClock(),
                                   EnvironmentWatchdogPolicy().heartbeat_max_age_ns);
}

void RunEnvironmentWatchdog(const std::stop_token& stop, bool store_was_running,
                            const std::function<void()>& report_timeout, StoreStateSource& source,
                            WatchdogClock& clock, const EnvironmentWatchdogPolicy& policy) {
  const int64_t pause_ns = policy.pause.count();
  if (!store_was_running) {
    // If every web-view try fails, the loop still goes on to the heartbeat watch; this phase never
    // reports a timeout.
    for (int i = 0; i < policy.webview_tries; ++i) {
      if (stop.stop_requested()) return;
      if (IsWebviewReady(source)) {
        LOG("app store process exist");
        break;
      }
      LOG("check webview failed");
      if (clock.SleepUntil(clock.NowNs() + pause_ns, stop)) return;
    }
  }
  int failures = 0;
  for (;;) {
    if (stop.stop_requested()) return;
    if (IsEnvironmentCheckWorking(source, clock, policy.heartbeat_max_age_ns)) {
      LOG("check env working success");
      failures = 0;
    } else {
      LOG("check env working failed");
      ++failures;
    }
    // With a maximum of 15, the 16th failed check in a row reports, and any success resets the
    // count to 0.
    if (failures > policy.max_failures_in_a_row) {
      // A stop that came during the last query means the result was handled.
      if (stop.stop_requested()) return;
      LOG("check env working failed to many times. notify time out");
      report_timeout();
      return;
    }
    // SleepUntil returns true on a stop, which ends the watch without a report.
    if (clock.SleepUntil(clock.NowNs() + pause_ns, stop)) return;
  }
}
