/*
 * Decodes the JSON payloads of the installer's IPC messages and routes them to the front end.
 * Strict readers check each field's type and range and throw nlohmann type errors, and the
 * from_json overloads build the message structs through these readers. Each handler parses first,
 * then reaches the front end through a weak reference; it catches any parse exception, so a bad
 * payload only logs and returns false. InitIpc binds the handlers to their message ids, and
 * RunEnvironmentWatchdog turns the watchdog's timeout into an EnvCheckTimeout record.
 */
#include "impl/installer_ipc.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <limits>

#include "foundation/log_burst.h"
#include "foundation/logger.h"
#include "global_config/g_config.h"
#include "impl/user_control.h"
#include "ipc/ipc_context.h"
#include "ipc/ipc_msg_handler.h"
#include "ipc/ipc_packet.h"
#include "ipc/ipc_query_responser.h"

namespace {

using nlohmann::json;

// Throws the same exception type and id (302) that nlohmann's own get uses for a type mismatch, so
// handlers catching std::exception treat both alike; no json context is attached.
[[noreturn]] void ThrowType(const std::string& key, const char* expected, const json& value) {
  throw json::type_error::create(302, "type must be " + std::string(expected) + " for key " + key + ", but is " +
                                          value.type_name(),
                                 static_cast<const json*>(nullptr));
}

// Reads a required integer key into Int, refusing values Int cannot hold instead of letting them
// wrap; a missing key throws out_of_range from at().
template <typename Int>
Int ReadInteger(const json& j, const std::string& key) {
  const json& value = j.at(key);
  // nlohmann does not count booleans and strings as numbers, so both are refused here.
  if (!value.is_number()) ThrowType(key, "number", value);
  if (value.is_number_float()) {
    // A float is truncated toward zero before the range check: 3.9 becomes 3 and -2.5 becomes -2;
    // NaN and infinities are refused.
    double d = std::trunc(value.get<double>());
    if (!std::isfinite(d) || d < static_cast<double>(std::numeric_limits<Int>::min()) ||
        d > static_cast<double>(std::numeric_limits<Int>::max())) {
      ThrowType(key, "number in range", value);
    }
    return static_cast<Int>(d);
  }
  // nlohmann stores parsed non-negative integers as unsigned, so they take this branch; for
  // example, 3000000000 is refused for an int32_t.
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) ThrowType(key, "number in range", value);
    return static_cast<Int>(u);
  }
  // Parsed negative values land here; for example, -1 read as uint64_t is below the minimum of 0
  // and is refused.
  int64_t i = value.get<int64_t>();
  if (i < static_cast<int64_t>(std::numeric_limits<Int>::min())) ThrowType(key, "number in range", value);
  // A positive signed value is compared as unsigned, so the check against an unsigned Int's
  // maximum is not thrown off by sign conversion.
  if (i > 0 && static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
    ThrowType(key, "number in range", value);
  }
  return static_cast<Int>(i);
}

// A missing key and a non-string value both throw; an empty string is accepted.
std::string ReadText(const json& j, const std::string& key) {
  const json& value = j.at(key);
  if (!value.is_string()) ThrowType(key, "string", value);
  return value.get<std::string>();
}

bool ReadBool(const json& j, const std::string& key) {
  const json& value = j.at(key);
  if (!value.is_boolean()) ThrowType(key, "boolean", value);
  return value.get<bool>();
}

// Refuses arrays, null and scalars before any key lookup, so the error names the record rather
// than a key.
void RequireObject(const json& j) {
  if (!j.is_object()) ThrowType("(record)", "object", j);
}

// Peer data, shortened for the log.
std::string DataText(const json& data) { return ipc::ShortForLog(ipc::DumpCompact(data)); }

// Each message a peer sends may log: at most a line per window each.
base::LogBurst g_app_state_errors("InstallerAppInstallState parse errors");
base::LogBurst g_ctrl_errors("InstallCtrl parse errors");
base::LogBurst g_params_lines("InstallParamsChange");
base::LogBurst g_params_errors("InstallerParams parse errors");
base::LogBurst g_env_lines("check envrionment");
base::LogBurst g_env_errors("CheckEnvironmentResultMessage parse errors");

}  // namespace

// Found by get<InstallerAppInstallState>() through argument-dependent lookup. The first seven keys
// are required; app_type and engine_name default to 0 and empty when absent, but a present key of
// the wrong type still throws.
void from_json(const json& j, InstallerAppInstallState& s) {
  RequireObject(j);
  s.app_id = ReadText(j, "app_id");
  s.state = ReadText(j, "state");
  s.progress = ReadText(j, "progress");
  s.completed_size = ReadText(j, "completed_size");
  s.total_size = ReadText(j, "total_size");
  s.download_speed = ReadText(j, "download_speed");
  s.is_installing_engine = ReadBool(j, "is_installing_engine");
  s.app_type = j.contains("app_type") ? ReadInteger<int32_t>(j, "app_type") : 0;
  s.engine_name = j.contains("engine_name") ? ReadText(j, "engine_name") : std::string();
}

// code is required; app_id and source stay disengaged when absent, and caller_pid is not read from
// the payload.
void from_json(const json& j, InstallCtrl& c) {
  RequireObject(j);
  c.code = ReadInteger<int32_t>(j, "code");
  c.app_id = j.contains("app_id") ? std::optional<std::string>(ReadText(j, "app_id")) : std::nullopt;
  c.source = j.contains("source") ? std::optional<std::string>(ReadText(j, "source")) : std::nullopt;
}

// show stays disengaged when absent, so a receiver can tell an omitted flag from false.
void from_json(const json& j, InstallerParams& p) {
  RequireObject(j);
  p.app_id = ReadText(j, "app_id");
  p.pseudo_protocol = ReadText(j, "pseudo_protocol");
  p.show = j.contains("show") ? std::optional<bool>(ReadBool(j, "show")) : std::nullopt;
}

void from_json(const json& j, CheckEnvironmentResultMessage& m) {
  RequireObject(j);
  m.result = ReadInteger<int32_t>(j, "result");
  m.msg = j.contains("msg") ? std::optional<std::string>(ReadText(j, "msg")) : std::nullopt;
}

// An absent channel_id stays disengaged, which StopQueryMatches treats differently from any
// number.
void from_json(const json& j, QueryStopDownload& q) {
  RequireObject(j);
  q.channel_id = j.contains("channel_id") ? std::optional<uint64_t>(ReadInteger<uint64_t>(j, "channel_id"))
                                          : std::nullopt;
}

// Parsing happens before the front end is looked up. A malformed payload returns false even when
// there is no front end, and a well-formed one for a front end that is gone is dropped yet still
// returns true.
bool HandleAppInstallState(const std::weak_ptr<IInstallNotify>& target, const json& data) {
  try {
    InstallerAppInstallState state = data.get<InstallerAppInstallState>();
    if (auto notify = target.lock()) notify->OnAppInstallState(state);
    return true;
  } catch (const std::exception& e) {
    LOG_BURST(g_app_state_errors, "Json parse error, please check InstallerAppInstallState, {}", e.what());
    return false;
  }
}

// Returns nullopt, after a rate-limited log, when the payload does not parse; sender is attached
// only to a command that parsed.
std::optional<InstallCtrl> ReadInstallCtrl(const json& data, std::optional<uint64_t> sender) {
  try {
    InstallCtrl ctrl = data.get<InstallCtrl>();
    ctrl.caller_pid = sender;
    return ctrl;
  } catch (const std::exception& e) {
    LOG_BURST(g_ctrl_errors, "Json parse error, please check InstallCtrl, {}", e.what());
    return std::nullopt;
  }
}

bool HandleInstallerParams(const std::weak_ptr<IInstallNotify>& target, const json& data) {
  try {
    // The raw payload is logged before parsing, so a malformed one shows in the log next to its
    // parse error.
    LOG_BURST(g_params_lines, "InstallParamsChange: {}", DataText(data));
    InstallerParams params = data.get<InstallerParams>();
    if (auto notify = target.lock()) notify->OnInstallParamsChange(params);
    return true;
  } catch (const std::exception& e) {
    LOG_BURST(g_params_errors, "Json parse error, please check InstallerParams, {}", e.what());
    return false;
  }
}

bool HandleCheckEnvironmentResult(const std::weak_ptr<IInstallNotify>& target, const json& data) {
  try {
    LOG_BURST(g_env_lines, "check envrionment: {}", DataText(data));
    CheckEnvironmentResultMessage message = data.get<CheckEnvironmentResultMessage>();
    InstallNotifyRecord record;
    // Results map to states: 2 to 10, 3 to 9, and 4 to 12 with the peer's msg. Result 1 is a
    // heartbeat, and any other value is ignored; neither produces a record.
    switch (message.result) {
      case 1:
        // Stores the heartbeat time as steady-clock nanoseconds, a clock that does not jump when
        // the wall time changes.
        LastEnvCheckHeartbeat.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
        return true;
      case 2:
        record.state = static_cast<int32_t>(InstallProgressState::EnvCheckCanceled);
        break;
      case 3:
        record.state = static_cast<int32_t>(InstallProgressState::EnvCheckPassed);
        break;
      case 4:
        record.state = static_cast<int32_t>(InstallProgressState::EnvCheckFailed);
        record.message = message.msg;
        break;
      default:
        // Unknown results return true, as handled, unlike a payload that fails to parse.
        return true;
    }
    // A front end that is gone misses the record, but the message still counts as handled.
    DeliverInstallState(target, record);
    return true;
  } catch (const std::exception& e) {
    LOG_BURST(g_env_errors, "Json parse error, please check CheckEnvironmentResultMessage, {}", e.what());
    return false;
  }
}

bool StopQueryMatches(const json& data) {
  try {
    QueryStopDownload query = data.get<QueryStopDownload>();
    const std::optional<uint64_t>& own = GConfig::Instance().install_config.channel_id;
    // Matches when both ids are absent, or both are present and equal. Query 7 against own 7
    // matches; an absent query id against own 7 does not, and neither does query 7 when there is
    // no own id.
    return query.channel_id.has_value() == own.has_value() && (!query.channel_id || *query.channel_id == *own);
  } catch (const std::exception&) {
    // A channel id that is not a number matches nothing.
    return false;
  }
}

// Builds the stop command (code 2) for this run's own app and product; an unset app_id becomes
// empty, and caller_pid stays disengaged.
InstallCtrl StopOfThisRun() {
  const GConfig& config = GConfig::Instance();
  InstallCtrl ctrl;
  ctrl.code = 2;
  ctrl.app_id = config.install_config.app_id.value_or("");
  ctrl.source = config.sdk_product;
  return ctrl;
}

// Each registration copies the weak reference and the handler pointer into its closure, so the
// handler stays usable after this call returns; a null packet is refused with false.
void IInstallNotify::InitIpc(const std::weak_ptr<IInstallNotify>& target) {
  ipc::IpcContext& context = ipc::IpcContext::Instance();
  auto on = [&context](int32_t id, bool (*handle)(const std::weak_ptr<IInstallNotify>&, const json&),
                       const std::weak_ptr<IInstallNotify>& weak) {
    context.handler()->Register({id, [weak, handle](ipc::IpcPacketPtr packet) {
                                   return packet && handle(weak, packet->data);
                                 }});
  };
  // Registered ahead of UserControl's handlers: where both claim an id, the first registration
  // keeps it.
  on(kMsgAppInstallState, HandleAppInstallState, target);
  // Control commands have their handlers from the start; the front end
  // takes them once it holds its install.
  UserControl::Instance().RegisterIpc();
  on(kMsgInstallerParams, HandleInstallerParams, target);
  on(kMsgCheckEnvironmentResult, HandleCheckEnvironmentResult, target);
}

// Takes the stop token and the weak reference by value, as a thread entry can, and runs the
// watchdog with the default store source, steady clock and policy.
void RunEnvironmentWatchdog(std::stop_token stop, bool store_was_running, std::weak_ptr<IInstallNotify> notify) {
  RunEnvironmentWatchdog(stop, store_was_running, notify, DefaultStoreStateSource(), SteadyWatchdogClock(),
                         DefaultEnvironmentWatchdogPolicy());
}

void RunEnvironmentWatchdog(const std::stop_token& stop, bool store_was_running,
                            const std::weak_ptr<IInstallNotify>& notify, StoreStateSource& source,
                            WatchdogClock& clock, const EnvironmentWatchdogPolicy& policy) {
  // The callback holds notify by reference, so it is valid only while this call runs. Each call
  // sends an EnvCheckTimeout record, which is dropped if the front end is gone.
  const std::function<void()> report_timeout = [&notify] {
    InstallNotifyRecord record;
    record.state = static_cast<int32_t>(InstallProgressState::EnvCheckTimeout);
    DeliverInstallState(notify, record);
  };
  RunEnvironmentWatchdog(stop, store_was_running, report_timeout, source, clock, policy);
}
