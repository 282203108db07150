// The installer's side of the store dialogue: the records it receives over
// IPC, their JSON readers, the time of the last environment-check heartbeat
// and the environment-check watchdog that reports to a front end. The
// handlers themselves are registered by IInstallNotify::InitIpc and, for
// the control commands, by UserControl.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "impl/install_interface.h"
#include "tool/check_environment.h"
#include "tool/env_check_heartbeat.h"

inline constexpr int32_t kMsgAppInstallState = 50001;
inline constexpr int32_t kMsgInstallCtrl = 50002;
inline constexpr int32_t kMsgInstallerParams = 50004;
inline constexpr int32_t kMsgCheckEnvironmentResult = 50005;
inline constexpr int32_t kQueryStopDownload = 50001;

// Result of the store's environment check (message 50005): 1 heartbeat,
// 2 cancelled by the user, 3 passed, 4 failed.
struct CheckEnvironmentResultMessage {
  int32_t result = 0;
  std::optional<std::string> msg;
};

// Payload of the stop query.
struct QueryStopDownload {
  std::optional<uint64_t> channel_id;
};

// Readers: a missing required key or a value of the wrong JSON type throws
// nlohmann::json::exception. Integer fields take any JSON number (a
// fraction is dropped; a value outside the field's range is an error),
// text only strings, booleans only booleans. Absent optional keys keep
// their defaults.
void from_json(const nlohmann::json& j, InstallerAppInstallState& state);
void from_json(const nlohmann::json& j, InstallCtrl& ctrl);
void from_json(const nlohmann::json& j, InstallerParams& params);
void from_json(const nlohmann::json& j, CheckEnvironmentResultMessage& message);
void from_json(const nlohmann::json& j, QueryStopDownload& query);

// The body of the environment-check watchdog thread (platform::JThread
// passes `stop` first): the watch of tool/check_environment.h, whose
// time-out reaches `notify` as one record of state 11 (a front end that is
// gone misses it).
void RunEnvironmentWatchdog(std::stop_token stop, bool store_was_running, std::weak_ptr<IInstallNotify> notify);
void RunEnvironmentWatchdog(const std::stop_token& stop, bool store_was_running,
                            const std::weak_ptr<IInstallNotify>& notify, StoreStateSource& source,
                            WatchdogClock& clock, const EnvironmentWatchdogPolicy& policy);

// The handlers' bodies, exposed for IInstallNotify::InitIpc and tests. Each
// reads its record from `data`, calls one slot of `target` when it still
// exists and returns true; a read or slot error is logged and gives false.
bool HandleAppInstallState(const std::weak_ptr<IInstallNotify>& target, const nlohmann::json& data);
bool HandleInstallerParams(const std::weak_ptr<IInstallNotify>& target, const nlohmann::json& data);
bool HandleCheckEnvironmentResult(const std::weak_ptr<IInstallNotify>& target, const nlohmann::json& data);
// The control command in `data`, credited to `sender` (the sending process
// as the kernel named it for the packet's connection); a read error is
// logged and gives nullopt.
std::optional<InstallCtrl> ReadInstallCtrl(const nlohmann::json& data, std::optional<uint64_t> sender);
// Whether a stop query's payload names this run's channel (both absent
// counts as a match; a channel id that is not a number matches nothing).
bool StopQueryMatches(const nlohmann::json& data);
// The stop a matching stop query stands for: code 2 with the
// configuration's app id and SDK product.
InstallCtrl StopOfThisRun();
