/*
 * Asks the gateway's client-update path for this machine's component list. The body is built from
 * the channel and the environment record and posted with libcurl under the caller's retry policy.
 * When every libcurl attempt failed it is posted once more through WinHTTP, and the reply is
 * checked by ParseClientUpdateReply. The caller's UpdateErrorRecord collects codes along the way,
 * and a stop callback can end the retries with no result.
 */
#include "network/client_update_fetcher.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "foundation/bounded_json.h"
#include "foundation/logger.h"
#include "network/env_info.h"
#include "network/gateway_headers.h"
#include "network/gateway_identity.h"
#include "network/winhttp_client.h"
#include "platform/settings.h"

namespace network {
namespace {

constexpr const char* kPath = "/v3/zwyz_client_update";

void LogCheckFailure(const std::string& url, const HttpResponse& response) {
  LOG("response check fail, url:{}", url);
  LOG("response check fail, http header:{}", response.header);
  LOG("response check fail, http response:{}", response.body);
}

}  // namespace

std::string MakeClientUpdateBody(uint32_t channel_id) {
  nlohmann::json request = {
      {"guid", GatewayMachineId()},
      {"scene", 2},
      {"supply_channel", channel_id},
      {"oem_type", 0},
      {"env_info", GetEnvInfo()},
  };
  return request.dump();
}

std::optional<data::ClientUpdateInfo> RequestClientUpdateInfo(uint64_t channel_id, UpdateErrorRecord& errors,
                                                              const ClientUpdateRetry& retry) {
  std::string body;
  try {
    // A channel id above 32 bits loses its high bits in this cast.
    body = MakeClientUpdateBody(static_cast<uint32_t>(channel_id));
  } catch (const std::exception& e) {
    LOG("post data json dump fail, message: {}", e.what());
    errors.error_code = kRequestDumpFailed;
    return std::nullopt;
  }
  const std::string url = GatewayUrl(kPath);

  HttpResponse response;
  bool stopped = false;
  // The wait is scaled once, before the first attempt, so a change of timing scale during the
  // retries does not apply to them.
  int wait_ms = static_cast<int>(platform::ScaledDuration(std::chrono::milliseconds(retry.wait_ms)).count());
  RetryN(
      [&]() {
        // Returning true, as a successful attempt does, ends the retries; the stopped flag then
        // keeps the leftover response from being read as a reply.
        if (retry.stop_requested && retry.stop_requested()) {
          stopped = true;
          return true;
        }
        response = CurlGatewayPost(url, body, 0, 0);
        LOG("retry update api, http code: {} error code: {} url: {}", response.http_code, response.error_code, url);
        return !GatewayRequestFailed(response);
      },
      retry.attempts, wait_ms, retry.sleeper);
  // A stop leaves the error record exactly as the caller passed it in.
  if (stopped) return std::nullopt;

  if (GatewayRequestFailed(response)) {
    // Saved so that a WinHTTP rescue can put back whatever the caller had before this request
    // wrote code 1.
    int32_t previous_error = errors.error_code;
    errors.error_code = kUpdateInfoRequestFailed;
    errors.detail_code_0 = response.http_code;
    errors.detail_code_1 = response.error_code;
    LOG("curl post error, httpcode {}, errorcode {}", response.http_code, response.error_code);
    response = WinHttpGatewayPost(url, body);
    if (GatewayRequestFailed(response)) {
      errors.detail_code_2 = response.http_code;
      errors.detail_code_3 = response.error_code;
      LOG("winhttp post error, httpcode {}, errorcode {}", response.http_code, response.error_code);
      LogCheckFailure(url, response);
      return std::nullopt;
    }
    // Rescued: the detail codes tell the story; the error code must not
    // become the exit code of a run that goes on to succeed.
    errors.error_code = previous_error;
  }

  std::string parse_error;
  std::optional<data::ClientUpdateInfo> info = ParseClientUpdateReply(response.body, &parse_error);
  if (info) return info;
  // Code 6 covers both unreadable text and a readable reply that refused or held no components.
  errors.error_code = kUpdateInfoInvalid;
  if (parse_error.empty()) {
    LogCheckFailure(url, response);
  } else {
    LOG("json parse fail, {}", parse_error);
  }
  return std::nullopt;
}

std::optional<data::ClientUpdateInfo> ParseClientUpdateReply(const std::string& body, std::string* parse_error) {
  try {
    nlohmann::json reply = ParseBoundedJson(body);
    // The code is copied out, and a reply that is not an object or lacks "code" gets a null value,
    // which fails the number check instead of throwing.
    const nlohmann::json code = reply.is_object() && reply.contains("code") ? reply["code"] : nlohmann::json();
    if (code.is_number() && code == 0) {
      // at() throws when "data" is missing, so a code-0 reply without data is reported as
      // unreadable, with a message, rather than as a refusal.
      data::ClientUpdateInfo info = reply.at("data").get<data::ClientUpdateInfo>();
      // An empty component list counts as no answer and leaves parse_error empty, which sends the
      // caller to the full-reply log.
      if (!info.components.empty()) return info;
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    *parse_error = e.what();
    return std::nullopt;
  }
}

}  // namespace network
