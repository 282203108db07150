#include "platform/curl_transport.h"

#include <strings.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/curl_socket.h"
#include "platform/safe_open.h"
#include "platform/tls_trust.h"

namespace platform {
namespace {

// Far more than every authority of a system's bundle.
constexpr size_t kMaxCaFileBytes = 16u * 1024 * 1024;

// Plain http may be redirected to http or https; every other request
// (https, or a url that does not parse) follows https only.
const char* RedirectProtocols(const std::string& url) {
  const size_t start = url.find_first_not_of(' ');
  if (start == std::string::npos) return "https";
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  // Read as the easy handle reads its url (a url without a scheme is http).
  const unsigned flags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE;
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str() + start, flags) != CURLUE_OK) return "https";
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) return "https";
  const bool plain = strcasecmp(scheme, "http") == 0;
  curl_free(scheme);
  return plain ? "http,https" : "https";
}

}  // namespace

bool ApplyCurlTransport(CURL* handle, const std::string& url, const CurlOptionReport& report) {
  auto set = [&](const char* name, CURLcode code) {
    if (code != CURLE_OK && report) report(name, code);
  };
  set("CURLOPT_NOSIGNAL, 1L", curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L));
  set("CURLOPT_PROTOCOLS_STR, \"http,https\"", curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https"));
  // No redirect takes an https request down to plain http.
  set("CURLOPT_REDIR_PROTOCOLS_STR", curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, RedirectProtocols(url)));
  set("CURLOPT_MAXREDIRS, kMaxRedirects", curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects));
  set("CURLOPT_SSL_VERIFYPEER, 1L", curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L));
  set("CURLOPT_SSL_VERIFYHOST, 2L", curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L));
  set("CURLOPT_OPENSOCKETFUNCTION, OpenCurlSocket",
      curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &OpenCurlSocket));
  // The system's hashed CA folder always vouches; the extra bundle, when the
  // settings name one, is the CA file beside it (OpenSSL loads both).
  const TlsTrust trust = GetTlsTrust();
  set("CURLOPT_CAPATH, system_ca_path", curl_easy_setopt(handle, CURLOPT_CAPATH, trust.system_ca_path.c_str()));
  if (trust.ca_file.empty()) return true;
  // Read here as the product reads its files, not opened by the TLS library:
  // a FIFO at the name must not hold the request. A file that cannot be
  // read vouches for nothing, so an https request fails at its handshake.
  std::error_code why;
  std::optional<std::string> bundle;
  std::error_code resolved;
  const std::filesystem::path real = std::filesystem::canonical(trust.ca_file, resolved);
  if (!resolved) bundle = ReadRegularFile(real, kMaxCaFileBytes, &why);
  const bool usable = bundle && !bundle->empty() && bundle->size() <= kMaxCaFileBytes;
  if (!usable) bundle = std::string("unreadable CA file");
  curl_blob blob{bundle->data(), bundle->size(), CURL_BLOB_COPY};
  set("CURLOPT_CAINFO_BLOB, ca_file", curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob));
  return usable;
}

}  // namespace platform
