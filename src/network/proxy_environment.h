// The proxy that the user's environment names. Start-up captures it and then
// clears the proxy variables so that no libcurl request picks it up;
// only the WinHTTP-style client's fallback uses the captured values.
#pragma once

#include <string>

namespace network {

struct ProxyEnvironment {
  std::string http_proxy;   // "http_proxy" (else "HTTP_PROXY")
  std::string https_proxy;  // "https_proxy" (else "HTTPS_PROXY")
  std::string no_proxy;     // "no_proxy" (else "NO_PROXY"), the bypass list
};

// Reads the proxy variables; every non-empty one replaces the captured
// value, then "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
// "all_proxy" and "ALL_PROXY" are set to empty texts. Safe to call more than once (a second call keeps
// what the first captured). Returns the captured values. Not thread-safe
// against other environment writers: call it during start-up.
ProxyEnvironment CaptureAndClearProxyEnvironment();

// The captured values (empty before the first capture). Thread-safe.
ProxyEnvironment CapturedProxyEnvironment();

// The captured proxy for the scheme of `url` ("https://" takes
// https_proxy, anything else http_proxy); empty when none was captured. The
// bypass list is applied by the caller (CURLOPT_NOPROXY).
std::string CapturedProxyFor(const std::string& url);

}  // namespace network
