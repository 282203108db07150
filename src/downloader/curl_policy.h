// Transport rules shared by every libcurl handle of the downloader.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <string>

namespace ranger {

// Redirects one request follows at most, as the fallback client does; one
// more is CURLE_TOO_MANY_REDIRECTS.
constexpr long kMaxRedirects = 10;

// No signals, http and https only, close-on-exec sockets, TLS peer and host
// name checked against the system store plus the settings' CA bundle. Redirects keep to http and
// https, and a request that starts at an https `url` follows https only, so
// no redirect downgrades it to plain http; at most kMaxRedirects of them (the
// libcurl of Debian 12 has no limit of its own). `report` receives (option
// name, libcurl code) for every option that fails.
void ApplyTransportPolicy(CURL* curl, const std::string& url,
                          const std::function<void(const char*, CURLcode)>& report);

}  // namespace ranger
