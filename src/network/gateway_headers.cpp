/*
 * Signs gateway requests and posts them with libcurl. MakeGatewayHeaders turns the body, a
 * millisecond timestamp, a nonce seeded from seconds, the machine id and the signing key into a
 * fixed header set. CurlGatewayPost turns that set into a libcurl header list around CurlPost.
 */
#include "network/gateway_headers.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "foundation/hash.h"
#include "network/gateway_identity.h"
#include "network/http_request.h"

namespace network {

int32_t GatewayNonce(int64_t seed_seconds) {
  // The gateway expects the Windows runtime's rand(): seeded per call, 15 bits.
  uint32_t state = static_cast<uint32_t>(seed_seconds);
  state = state * 214013u + 2531011u;
  int32_t value = static_cast<int32_t>((state >> 16) & 0x7fff);
  // For seed 0 the state is 2531011, 2531011 >> 16 is 38, and the nonce is 100038. Since the
  // 15-bit value never exceeds 32767, every nonce lies in 100000..132767.
  return value % 900000 + 100000;
}

GatewayHeaders MakeGatewayHeaders(const std::string& body, const GatewayHeaderInputs& inputs) {
  std::string t = std::to_string(inputs.timestamp_ms);
  std::string nonce = std::to_string(GatewayNonce(inputs.seed_seconds));
  // The signature covers body, timestamp, key and nonce in that order; the timestamp and nonce
  // strings signed here are the same ones placed in the headers.
  std::string input = body + t + inputs.signing_key + nonce;
  std::string signature = Md5Hex(input.data(), static_cast<uint32_t>(input.size()));
  std::transform(signature.begin(), signature.end(), signature.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  GatewayHeaders headers;
  // Each key ends in ": ", so key plus value already forms the header line.
  headers["Content-Type: "] = "application/json";
  headers["Ual-Access-Businessid: "] = "zwyz";
  headers["Ual-Access-Guid: "] = inputs.machine_id;
  headers["Ual-Access-Nonce: "] = nonce;
  headers["Ual-Access-Requestid: "] = inputs.machine_id + "-" + t;
  headers["Ual-Access-Signature: "] = signature;
  headers["Ual-Access-Timestamp: "] = t;
  return headers;
}

GatewayHeaders MakeGatewayHeaders(const std::string& body) {
  using namespace std::chrono;
  auto now = system_clock::now();
  GatewayHeaderInputs inputs;
  inputs.timestamp_ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  // Both values come from the same clock reading, so the nonce seed and the signed timestamp agree
  // to the second.
  inputs.seed_seconds = duration_cast<seconds>(now.time_since_epoch()).count();
  inputs.machine_id = GatewayMachineId();
  inputs.signing_key = GatewaySigningKey();
  return MakeGatewayHeaders(body, inputs);
}

HttpResponse CurlGatewayPost(const std::string& url, const std::string& body, int32_t connect_timeout_ms,
                             int32_t timeout_ms) {
  curl_slist* list = nullptr;
  for (const auto& [key, value] : MakeGatewayHeaders(body)) {
    // libcurl drops "Name: " without a value; "Name;" sends it empty.
    std::string line = value.empty() ? key.substr(0, key.find(':')) + ";" : key + value;
    list = curl_slist_append(list, line.c_str());
  }
  HttpResponse response = CurlPost(url, list, body, connect_timeout_ms, timeout_ms);
  // The list is freed only after CurlPost returns, because libcurl reads it during the transfer.
  curl_slist_free_all(list);
  return response;
}

}  // namespace network
