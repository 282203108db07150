#include "report/tally_client.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "foundation/machine_id.h"
#include "report/event_params.h"
#include "report/pipeline/request_body.h"
#include "report/tally_request.h"
#include "report/transport_mgr.h"
#include "report/utils/ini_cache.h"
#include "report/utils/log/tally_log.h"
#include "report/utils/tally_paths.h"

namespace {

struct ClientState {
  TallyConfig config;
  ParamMap common;
  ParamGetterMap getters;
};

ClientState& State() {
  static auto* state = new ClientState();
  return *state;
}

std::atomic<int64_t> g_sequence{0};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void TallyClient::InitSDK(const TallyConfig& config) {
  ClientState& state = State();
  if (&config != &state.config) state.config = config;
  if (state.config.debug) {
    state.config.app_key = kTallyDebugAppKey;
  } else {
    Tally::SetLogSwitch(false);
  }
  SetRequestAppKey(state.config.app_key);
  TallyConfigIniPath();
  TlConfigIniPath();
  TransportMgr::Instance().Start(state.config);
  TALLY_LOG(Tally::kLogInfo, "TallyClient::InitSDK")
      << "sdk init debug:" << (config.debug ? "true" : "false") << ", db path:" << config.db_path;
}

void TallyClient::UninitSDK() { TransportMgr::Instance().Stop(); }

void TallyClient::set_common_params(const ParamMap& params) {
  ParamMap& common = State().common;
  for (const auto& [name, value] : params) common[name] = EnsureUtf8(value);
  if (common.find("A3") == common.end()) common["A3"] = TallyDeviceId();
  TALLY_LOG(Tally::kLogInfo, "TallyClient::set_common_params") << "Live Debug Device Id: " << common["A3"];
}

std::shared_ptr<TallyRequest> TallyClient::MakeRequest(const std::string& event_name, const ParamMap& params,
                                                       Tally::RequestPriority priority) {
  int64_t now = NowMs();
  ParamMap prepared = PrepareParams(event_name, params, now);
  std::shared_ptr<TallyRequest> request = MakeTallyRequest(event_name, prepared);
  if (request->body.empty()) {
    TALLY_LOG(Tally::kLogError, "TallyClient::Report") << "MakeTallyRequest FAILED. event_code: " << event_name;
    return nullptr;
  }
  request->priority = priority;
  request->event_time = now;
  return request;
}

void TallyClient::Report(const std::string& event_name, const ParamMap& params, Tally::RequestPriority priority) {
  if (auto request = MakeRequest(event_name, params, priority)) TransportMgr::Instance().AddNewRequest(std::move(request));
}

const TallyConfig& TallyClient::config() { return State().config; }
const ParamMap& TallyClient::common_params() { return State().common; }
void TallyClient::set_common_param_getters(const ParamGetterMap& getters) { State().getters = getters; }
const ParamGetterMap& TallyClient::common_param_getters() { return State().getters; }

const std::string& TallyClient::TallyDeviceId() {
  static const std::string id = ZPMacID::GetGuid();
  return id;
}

ParamMap TallyClient::PrepareParams(const std::string& event_name, const ParamMap& params, int64_t event_time_ms) {
  ParamMap map;
  MergeParams(map, params, true);
  MergeParams(map, State().common, false);
  std::string time = std::to_string(event_time_ms);
  map["event_time"] = time;
  map["event_code"] = event_name;
  map["seq"] = std::to_string(g_sequence.fetch_add(1));
  map["log_version"] = kTallyLogVersion;
  map["log_id"] = NewLogId();
  map["report_count"] = "0";
  map["platform"] = "win";
  map["A3"] = TallyDeviceId();
  map["A34"] = time;
  map["A99"] = "Y";
  map["A100"] = NextLogId();
  map["A50"] = map["A3"];
  map["A67"] = utils::GetExeFileName();
  map["A88"] = SeqTimestamp();
  for (const auto& [name, getter] : State().getters) {
    if (getter) map[name] = EnsureUtf8(getter());
  }
  return map;
}
