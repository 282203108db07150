// The environment-check watchdog: while the store client runs its device
// environment check on the target app, it waits for the store's web view,
// then watches the check's heartbeats (message 50005, result 1) and reports
// when they stop (the caller passes it on to the front end as install state
// 11).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>

#include <nlohmann/json.hpp>

#include "platform/thread.h"
#include "tool/env_check_heartbeat.h"

// Answer of the store-state query (query 1 to client type 10001).
struct StoreStateReply {
  bool state = false;                   // required
  std::optional<bool> webview_loaded;
};
// Throws nlohmann::json::exception when "state" is missing or a value has
// the wrong type.
void from_json(const nlohmann::json& j, StoreStateReply& reply);

// What the checks ask of the machine. The default implementation looks for
// a process "PlayHarbor.exe" and asks the store client over IPC.
class StoreStateSource {
 public:
  virtual ~StoreStateSource() = default;
  virtual bool StoreRunning() = 0;
  // The answer of the store-state query (payload null, at most 1000 ms, the
  // store's elevated channel); nothing when none came.
  virtual std::optional<nlohmann::json> QueryStoreState() = 0;
};
StoreStateSource& DefaultStoreStateSource();

// The watchdog's steady clock, in nanoseconds of std::chrono::steady_clock
// (the unit of LastEnvCheckHeartbeat). Tests drive their own time.
class WatchdogClock {
 public:
  virtual ~WatchdogClock() = default;
  virtual int64_t NowNs() = 0;
  // Waits until `deadline_ns` or until `stop` is requested, whichever comes
  // first; true when a stop was requested.
  virtual bool SleepUntil(int64_t deadline_ns, const std::stop_token& stop) = 0;
};
WatchdogClock& SteadyWatchdogClock();

struct EnvironmentWatchdogPolicy {
  int webview_tries = 15;
  std::chrono::nanoseconds pause = std::chrono::seconds(2);  // after a failed try or check
  int64_t heartbeat_max_age_ns = 3'000'000'000;              // an older heartbeat fails the check
  int max_failures_in_a_row = 15;                            // one more ends the watch
};
// The policy with the pause scaled by the settings' timing_scale.
EnvironmentWatchdogPolicy DefaultEnvironmentWatchdogPolicy();

// True when "PlayHarbor.exe" runs and answers the store-state query with
// "state" true and "webview_loaded" true. Every failure is logged.
bool IsWebviewReady(StoreStateSource& source);
bool IsWebviewReady();

// True when "PlayHarbor.exe" runs, answers "state" true (a boolean) and the
// last heartbeat is at most `max_age_ns` old on `clock`. Every failure is
// logged.
bool IsEnvironmentCheckWorking(StoreStateSource& source, WatchdogClock& clock, int64_t max_age_ns);
bool IsEnvironmentCheckWorking();

// The watch itself. Unless `store_was_running`, first waits for the store's
// web view (up to webview_tries, a pause after each failed one); then checks
// the heartbeat every pause until more than max_failures_in_a_row checks in
// a row have failed, which it reports by calling `report_timeout` once.
// Every pause ends at once on a stop, and after a stop nothing is reported.
// The front end's thread body is RunEnvironmentWatchdog of
// impl/installer_ipc.h.
void RunEnvironmentWatchdog(const std::stop_token& stop, bool store_was_running,
                            const std::function<void()>& report_timeout, StoreStateSource& source,
                            WatchdogClock& clock, const EnvironmentWatchdogPolicy& policy);
