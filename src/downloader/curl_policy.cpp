/*
 * Sets the downloader's transport options on one libcurl handle. Each curl_easy_setopt result goes
 * through the check helper, which passes a failure to `report` and carries on, so one failed
 * option does not stop the rest from being set.
 */
#include "downloader/curl_policy.h"

#include "foundation/strings.h"
#include "platform/curl_socket.h"
#include "platform/tls_trust.h"

namespace ranger {

void ApplyTransportPolicy(CURL* curl, const std::string& url,
                          const std::function<void(const char*, CURLcode)>& report) {
  auto check = [&](const char* name, CURLcode code) {
    // When `report` is empty, failures are dropped without a report.
    if (code != CURLE_OK && report) report(name, code);
  };
  check("CURLOPT_NOSIGNAL, 1L", curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
  check("CURLOPT_PROTOCOLS_STR, \"http,https\"",
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https"));
  // The allowed redirect protocols depend on the starting URL's scheme, as IsHttpsUrl reads it.
  if (IsHttpsUrl(url)) {
    check("CURLOPT_REDIR_PROTOCOLS_STR, \"https\"", curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  } else {
    check("CURLOPT_REDIR_PROTOCOLS_STR, \"http,https\"",
          curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  }
  check("CURLOPT_MAXREDIRS, kMaxRedirects", curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects));
  check("CURLOPT_SSL_VERIFYPEER, 1L", curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L));
  check("CURLOPT_SSL_VERIFYHOST, 2L", curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L));
  check("CURLOPT_OPENSOCKETFUNCTION, OpenCurlSocket",
        curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &platform::OpenCurlSocket));
  platform::TlsTrust trust = platform::GetTlsTrust();
  // With no CA file configured, neither CAINFO nor CAPATH is set, and libcurl keeps its built-in
  // defaults.
  if (!trust.ca_file.empty()) {
    // CAINFO replaces the default bundle, so the system folder is named too.
    check("CURLOPT_CAINFO, ca_file", curl_easy_setopt(curl, CURLOPT_CAINFO, trust.ca_file.c_str()));
    check("CURLOPT_CAPATH, system_ca_path",
          curl_easy_setopt(curl, CURLOPT_CAPATH, trust.system_ca_path.c_str()));
  }
}

}  // namespace ranger
