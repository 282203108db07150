#include "network/transfer_safety.h"

#include <fstream>
#include <mutex>

#include <openssl/crypto.h>

#include "network/proxy_environment.h"
#include "platform/curl_socket.h"
#include "platform/settings.h"
#include "platform/tls_trust.h"

namespace network {
namespace {

// Process-wide libcurl set-up: before main, then the environment proxy is
// captured and cleared so no request picks it up by itself. Neither libcurl
// nor OpenSSL is torn down at exit: a detached transfer (a diagnosis
// upload, a picture download) may still be running then, and the process's
// end frees everything anyway.
struct CurlGlobal {
  CurlGlobal() {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    curl_global_init(CURL_GLOBAL_ALL);
    CaptureAndClearProxyEnvironment();
  }
};

CurlGlobal& Global() {
  static CurlGlobal* global = new CurlGlobal;
  return *global;
}

[[maybe_unused]] CurlGlobal& g_global_at_start = Global();

}  // namespace

void EnsureCurlGlobalInit() { Global(); }

void IdleGuard::Attach(CURL* handle) {
  last_activity_ = std::chrono::steady_clock::now();
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &IdleGuard::OnProgress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
}

int IdleGuard::OnProgress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* guard = static_cast<IdleGuard*>(self);
  auto now = std::chrono::steady_clock::now();
  curl_off_t total = dlnow + ulnow;
  if (total != guard->last_total_) {
    guard->last_total_ = total;
    guard->last_activity_ = now;
    return 0;
  }
  if (guard->limit_.count() > 0 && now - guard->last_activity_ >= guard->limit_) {
    guard->tripped_ = true;
    return 1;
  }
  return 0;
}

CURLcode IdleGuard::Translate(CURLcode result) const {
  return (tripped_ && result == CURLE_ABORTED_BY_CALLBACK) ? CURLE_OPERATION_TIMEDOUT : result;
}

std::chrono::milliseconds DefaultIdleLimit() {
  return platform::ScaledDuration(std::chrono::milliseconds(60000));
}

bool ApplyTransferSafety(CURL* handle, bool https_only_redirects) {
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, https_only_redirects ? "https" : "http,https");
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &platform::OpenCurlSocket);
  // The system's hashed CA folder always vouches; the extra bundle, when the
  // settings name one, is the CA file beside it (OpenSSL loads both).
  platform::TlsTrust trust = platform::GetTlsTrust();
  curl_easy_setopt(handle, CURLOPT_CAPATH, trust.system_ca_path.c_str());
  if (trust.ca_file.empty()) return true;
  curl_easy_setopt(handle, CURLOPT_CAINFO, trust.ca_file.c_str());
  return std::ifstream(trust.ca_file).good();
}

}  // namespace network
