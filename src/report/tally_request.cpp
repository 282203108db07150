/*
 * Builds analytics requests and carries out each upload attempt. MakeTallyRequest copies the
 * parameters, picks an uploader and encodes the body. RefreshBody encodes again later if the app
 * key changed or the pending counter values arrived. Run counts an attempt, uploads the body and
 * hands the reply to CheckResponse. Test hooks can replace encoding, uploader creation and reply
 * parsing; each use reads a copy taken under a mutex.
 */
#include "report/tally_request.h"

#include <mutex>

#include "report/pipeline/request_body.h"
#include "report/tally_client.h"
#include "report/transport_mgr.h"
#include "report/uploader/http_uploader.h"
#include "report/uploader/tcp_uploader.h"
#include "report/utils/ini_cache.h"
#include "report/utils/log_request.h"

namespace {

std::mutex& HooksMutex() {
  static auto* m = new std::mutex();
  return *m;
}
TallyRequestHooks& Hooks() {
  static auto* hooks = new TallyRequestHooks();
  return *hooks;
}
// Returns a copy, so a caller uses one whole set even while the hooks are swapped, and no hook
// runs under the lock.
TallyRequestHooks CurrentHooks() {
  std::lock_guard<std::mutex> lock(HooksMutex());
  return Hooks();
}

constexpr int kPackTries = 3;

// The service's verdict in a reply; nothing when the reply does not unpack.
std::optional<int32_t> Verdict(const std::string& reply) {
  std::optional<ResponsePackage> response = UnpackResponse(reply);
  if (!response) return std::nullopt;
  return response->verdict;
}

}  // namespace

void SetTallyRequestHooksForTesting(const TallyRequestHooks* hooks) {
  std::lock_guard<std::mutex> lock(HooksMutex());
  Hooks() = hooks ? *hooks : TallyRequestHooks{};
}

std::shared_ptr<TallyRequest> MakeTallyRequest(const std::string& event_code, const ParamMap& params) {
  auto request = std::make_shared<TallyRequest>();
  request->event_code = event_code;
  request->params = params;
  TallyRequestHooks hooks = CurrentHooks();
  // A hook uploader wins over the configured transport; transport type 1 gets the TCP uploader,
  // any other value the HttpUploader.
  if (hooks.make_uploader) {
    request->uploader = hooks.make_uploader();
  } else if (TallyClient::config().transport_type == 1) {
    TcpUploader::Options options;
    // Once the SDK stops, uploads give up after the short time-outs.
    options.running = [] { return TransportMgr::Instance().running(); };
    request->uploader = std::make_shared<TcpUploader>(options);
  } else {
    request->uploader = std::make_shared<HttpUploader>();
  }
  request->BuildBody();
  return request;
}

void TallyRequest::BuildBody() {
  // Recorded before packing, even when every try fails, so RefreshBody can tell whether the key
  // changed since.
  body_app_key = RequestAppKey();
  TallyRequestHooks hooks = CurrentHooks();
  for (int i = 0; i < kPackTries; ++i) {
    std::string packed;
    bool ok = hooks.pack ? hooks.pack(event_code, params, packed) : PackRequestBody(event_code, params, packed);
    if (ok) {
      body = std::move(packed);
      return;
    }
  }
  body.clear();
}

void TallyRequest::RefreshBody() {
  // The slot is cleared once its counters are taken, so later refreshes encode again only on a key
  // change.
  bool stale = body_app_key != RequestAppKey();
  EventCounters counters;
  if (pending_counters.slot && FilledCounters(*pending_counters.slot, &counters)) {
    if (pending_counters.log_id) params["A100"] = counters.log_id;
    if (pending_counters.seq_timestamp) params["A88"] = counters.seq_timestamp;
    pending_counters = {};
    stale = true;
  }
  if (stale) BuildBody();
}

bool TallyRequest::Run() {
  // Counted before the empty-body check, so a request that failed to encode still uses up
  // attempts.
  ++report_count;
  if (body.empty()) {
    utils::LogRequest("Run_Request: [valid]", *this);
    return false;
  }
  utils::LogRequest("Run_Request", *this);
  AnalyticsEndpoint endpoint = GetAnalyticsEndpoint();
  std::string reply;
  if (!uploader || !uploader->Upload(endpoint.host, endpoint.port, body, reply)) {
    utils::LogRequest("DoRequest_Failed", *this);
    return false;
  }
  return CheckResponse(reply);
}

bool TallyRequest::CheckResponse(const std::string& reply) {
  if (reply.empty()) {
    utils::LogRequest("Reponse_Empty_As_Success", *this);
    return true;
  }
  TallyRequestHooks hooks = CurrentHooks();
  std::optional<int32_t> verdict = hooks.verdict ? hooks.verdict(reply) : Verdict(reply);
  if (!verdict) {
    utils::LogRequest("Reponse_Parse_Failed_As_Success", *this);
    return true;
  }
  // Only -1 fails; a verdict of 0 or 5, for example, returns true and the request counts as
  // delivered.
  return *verdict != -1;
}
