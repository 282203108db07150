#include "report/tally_request.h"

#include <mutex>

#include "platform/settings.h"
#include "report/tally_client.h"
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
TallyRequestHooks CurrentHooks() {
  std::lock_guard<std::mutex> lock(HooksMutex());
  return Hooks();
}

constexpr int kPackTries = 3;

}  // namespace

void SetTallyRequestHooksForTesting(const TallyRequestHooks* hooks) {
  std::lock_guard<std::mutex> lock(HooksMutex());
  Hooks() = hooks ? *hooks : TallyRequestHooks{};
}

AnalyticsEndpoint CurrentAnalyticsEndpoint() {
  platform::Settings settings = platform::GetSettings();
  AnalyticsEndpoint endpoint{settings.analytics_host, settings.analytics_port};
  // A host may carry its own port ("127.0.0.1:18081").
  size_t colon = endpoint.host.rfind(':');
  if (colon != std::string::npos && endpoint.host.find(':') == colon) {
    try {
      endpoint.port = std::stoi(endpoint.host.substr(colon + 1));
      endpoint.host.resize(colon);
    } catch (const std::exception&) {
    }
  }
  return endpoint;
}

std::shared_ptr<TallyRequest> MakeTallyRequest(const std::string& event_code, const ParamMap& params) {
  auto request = std::make_shared<TallyRequest>();
  request->event_code = event_code;
  request->params = params;
  TallyRequestHooks hooks = CurrentHooks();
  if (hooks.make_uploader) {
    request->uploader = hooks.make_uploader();
  } else if (TallyClient::config().transport_type == 1) {
    request->uploader = std::make_shared<TcpUploader>();
  } else {
    request->uploader = std::make_shared<HttpUploader>();
  }
  request->BuildBody();
  return request;
}

void TallyRequest::BuildBody() {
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

bool TallyRequest::Run() {
  ++report_count;
  if (body.empty()) {
    utils::LogRequest("Run_Request: [valid]", *this);
    return false;
  }
  utils::LogRequest("Run_Request", *this);
  AnalyticsEndpoint endpoint = CurrentAnalyticsEndpoint();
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
  std::optional<int32_t> verdict = hooks.verdict ? hooks.verdict(reply) : UnpackVerdict(reply);
  if (!verdict) {
    utils::LogRequest("Reponse_Parse_Failed_As_Success", *this);
    return true;
  }
  return *verdict != -1;
}
