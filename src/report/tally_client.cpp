#include "report/tally_client.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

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

// The state is never changed in place: a change publishes a new version and
// every version stays alive, so a report that runs while the SDK is set up
// reads one consistent state and the references handed out stay valid. It
// changes a few times per process.
struct ClientStates {
  std::mutex change_lock;
  std::vector<std::unique_ptr<ClientState>> versions;
  std::atomic<const ClientState*> current{nullptr};

  ClientStates() {
    versions.push_back(std::make_unique<ClientState>());
    current.store(versions.back().get());
  }
};

ClientStates& States() {
  static auto* states = new ClientStates();
  return *states;
}

const ClientState& State() { return *States().current.load(std::memory_order_acquire); }

template <typename Change>
void ChangeState(Change change) {
  ClientStates& states = States();
  std::lock_guard<std::mutex> lock(states.change_lock);
  auto next = std::make_unique<ClientState>(*states.current.load(std::memory_order_relaxed));
  change(*next);
  states.current.store(next.get(), std::memory_order_release);
  states.versions.push_back(std::move(next));
}

std::atomic<int64_t> g_sequence{0};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The full parameter map of one event. Before the INI paths are resolved
// the counter keys are left empty; *pending names the slot that receives
// their values and the keys to fill.
ParamMap PrepareEvent(const std::string& event_name, const ParamMap& params, int64_t event_time_ms,
                      PendingCounters* pending) {
  const ClientState& state = State();
  ParamMap map;
  MergeParams(map, params, true);
  MergeParams(map, state.common, false);
  std::string time = std::to_string(event_time_ms);
  map["event_time"] = time;
  map["event_code"] = event_name;
  map["seq"] = std::to_string(g_sequence.fetch_add(1));
  map["log_version"] = kTallyLogVersion;
  map["log_id"] = NewLogId();
  map["report_count"] = "0";
  map["platform"] = "win";
  map["A3"] = TallyClient::TallyDeviceId();
  map["A34"] = time;
  map["A99"] = "Y";
  EventCounters counters;
  std::shared_ptr<CounterSlot> slot = NextEventCounters(&counters);
  map["A100"] = counters.log_id;
  map["A50"] = map["A3"];
  map["A67"] = utils::GetExeFileName();
  map["A88"] = counters.seq_timestamp;
  for (const auto& [name, getter] : state.getters) {
    if (getter) map[name] = EnsureUtf8(getter());
  }
  if (slot && pending) {
    pending->slot = std::move(slot);
    // A getter of the same name keeps the last word.
    pending->log_id = state.getters.count("A100") == 0;
    pending->seq_timestamp = state.getters.count("A88") == 0;
  }
  return map;
}

}  // namespace

void TallyClient::InitSDK(const TallyConfig& config) {
  TallyConfig stored = config;  // `config` may be the stored configuration itself
  if (stored.debug) {
    stored.app_key = kTallyDebugAppKey;
  } else {
    Tally::SetLogSwitch(false);
  }
  ChangeState([&](ClientState& state) { state.config = stored; });
  SetRequestAppKey(stored.app_key);
  // Events reported until now take their counter values here, before any
  // later one.
  ResolveIniPaths(stored.app_key);
  TransportMgr::Instance().Start(stored);
  TALLY_LOG(Tally::kLogInfo, "TallyClient::InitSDK")
      << "sdk init debug:" << (config.debug ? "true" : "false") << ", db path:" << config.db_path;
}

void TallyClient::UninitSDK() { TransportMgr::Instance().Stop(); }

void TallyClient::set_common_params(const ParamMap& params) {
  std::string device_id;
  ChangeState([&](ClientState& state) {
    ParamMap& common = state.common;
    for (const auto& [name, value] : params) common[name] = EnsureUtf8(value);
    if (common.find("A3") == common.end()) common["A3"] = TallyDeviceId();
    device_id = common["A3"];
  });
  TALLY_LOG(Tally::kLogInfo, "TallyClient::set_common_params") << "Live Debug Device Id: " << device_id;
}

std::shared_ptr<TallyRequest> TallyClient::MakeRequest(const std::string& event_name, const ParamMap& params,
                                                       Tally::RequestPriority priority) {
  int64_t now = NowMs();
  PendingCounters pending;
  ParamMap prepared = PrepareEvent(event_name, params, now, &pending);
  std::shared_ptr<TallyRequest> request = MakeTallyRequest(event_name, prepared);
  if (request->body.empty()) {
    TALLY_LOG(Tally::kLogError, "TallyClient::Report") << "MakeTallyRequest FAILED. event_code: " << event_name;
    return nullptr;
  }
  request->priority = priority;
  request->event_time = now;
  request->pending_counters = std::move(pending);
  return request;
}

void TallyClient::Report(const std::string& event_name, const ParamMap& params, Tally::RequestPriority priority) {
  if (auto request = MakeRequest(event_name, params, priority)) TransportMgr::Instance().AddNewRequest(std::move(request));
}

const TallyConfig& TallyClient::config() { return State().config; }
const ParamMap& TallyClient::common_params() { return State().common; }
void TallyClient::set_common_param_getters(const ParamGetterMap& getters) {
  ChangeState([&](ClientState& state) { state.getters = getters; });
}
const ParamGetterMap& TallyClient::common_param_getters() { return State().getters; }

const std::string& TallyClient::TallyDeviceId() {
  static const std::string id = ZPMacID::GetGuid();
  return id;
}

ParamMap TallyClient::PrepareParams(const std::string& event_name, const ParamMap& params, int64_t event_time_ms) {
  return PrepareEvent(event_name, params, event_time_ms, nullptr);
}
