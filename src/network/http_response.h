// The outcome of one HTTP request, shared by the libcurl and the
// WinHTTP-style request functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace network {

// The most reply body a request keeps in memory (far above any gateway or
// app-detail reply); a longer reply fails the request. Files stream to disk.
inline constexpr size_t kMaxBodyInMemory = 16u * 1024 * 1024;

struct HttpResponse {
  std::string body;    // as received; empty when the function does not keep it
  std::string header;  // every response header line, line ends included
  int32_t http_code = 0;   // status of the last response; 0 without one
  int32_t error_code = 0;  // transfer error (libcurl code or errno); 0 = none
  std::string error_text;  // what error_code means, when the function says
};

// The callers' shared rule: a status above 399 or a transfer error.
inline bool RequestFailed(const HttpResponse& r) { return r.http_code > 399 || r.error_code != 0; }

// Gateway callers also treat an empty body as a failure.
inline bool GatewayRequestFailed(const HttpResponse& r) { return RequestFailed(r) || r.body.empty(); }

}  // namespace network
