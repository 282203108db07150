// The signed headers of every request to the maker's gateway, and the
// libcurl post that carries them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "network/http_response.h"

namespace network {

// Key (with its ": ") to value, sent in ascending key order.
using GatewayHeaders = std::map<std::string, std::string>;

// What one set of headers is made from; MakeGatewayHeaders reads the clock,
// the machine id and the settings' signing key.
struct GatewayHeaderInputs {
  int64_t timestamp_ms = 0;    // milliseconds since 1970-01-01 UTC
  int64_t seed_seconds = 0;    // seconds since 1970, seeds the nonce
  std::string machine_id;      // 32 lower-case hex digits
  std::string signing_key;     // 32 hex characters; never logged
};

// The nonce of a seed: the first value of the classic 15-bit C runtime
// generator seeded with `seed_seconds`, modulo 900000, plus 100000, so it
// lies in [100000, 132767] and repeats within one second.
int32_t GatewayNonce(int64_t seed_seconds);

// The seven headers for `body`: content type, business id "zwyz", machine id,
// nonce, request id (machine id "-" timestamp), signature (lower-case MD5 of
// body + timestamp + signing key + nonce) and timestamp.
GatewayHeaders MakeGatewayHeaders(const std::string& body, const GatewayHeaderInputs& inputs);

// The same with the current time, the machine id and the settings' key.
GatewayHeaders MakeGatewayHeaders(const std::string& body);

// CurlPost of `body` with fresh gateway headers (one line per entry, in
// order); time limits of 0 are not set.
HttpResponse CurlGatewayPost(const std::string& url, const std::string& body, int32_t connect_timeout_ms,
                             int32_t timeout_ms);

}  // namespace network
