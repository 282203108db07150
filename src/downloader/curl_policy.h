// Transport rules shared by every libcurl handle of the downloader.
#pragma once

#include <curl/curl.h>

#include <functional>

namespace ranger {

// No signals, http and https only (also after redirects), TLS peer and host
// name checked against the system store plus the settings' CA bundle.
// `report` receives (option name, libcurl code) for every option that fails.
void ApplyTransportPolicy(CURL* curl, const std::function<void(const char*, CURLcode)>& report);

}  // namespace ranger
