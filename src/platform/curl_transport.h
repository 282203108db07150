// The transport rules every libcurl handle of the installer gets, whoever
// makes the request (gateway posts, pictures, uploads, the downloader, the
// fallback client): no signals, http and https only, TLS peer and host name
// checked against the system store plus the settings' CA file,
// close-on-exec sockets, and a bounded number of redirects that never leave
// https once a request started there.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <string>

namespace platform {

// Redirects one request follows at most; one more ends it with
// CURLE_TOO_MANY_REDIRECTS (the libcurl of Debian 12 has no limit of its
// own). A request with its redirects is at most kMaxRedirects + 1 requests.
inline constexpr long kMaxRedirects = 10;

// Receives (option, libcurl code) for every option that could not be set.
using CurlOptionReport = std::function<void(const char* option, CURLcode code)>;

// Applies the rules to `handle`, whose request starts at `url` (only a
// plain http url may be redirected to http; others follow https only). Whether redirects are followed at all
// stays the caller's choice (CURLOPT_FOLLOWLOCATION). Returns false when the
// settings name a CA file that cannot be read: the request then fails its
// TLS check, it never passes it.
bool ApplyCurlTransport(CURL* handle, const std::string& url, const CurlOptionReport& report = {});

}  // namespace platform
