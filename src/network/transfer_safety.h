// What every libcurl request of the installer sets besides its own options:
// certificate and host-name checks against the system CA store plus the
// settings' CA file, http/https only (also for redirects), no signals, and an
// idle limit so that no request hangs for ever.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace network {

// Ends a transfer during which no byte moved (either way, connecting
// included) for `limit`. Lives as long as the easy handle's transfer.
class IdleGuard {
 public:
  explicit IdleGuard(std::chrono::milliseconds limit) : limit_(limit) {}

  // Installs the guard as the handle's progress function.
  void Attach(CURL* handle);

  // True once the guard ended the transfer.
  bool tripped() const { return tripped_; }

  // A libcurl result with the guard's abort turned into a time-out.
  CURLcode Translate(CURLcode result) const;

 private:
  static int OnProgress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);

  std::chrono::milliseconds limit_;
  std::chrono::steady_clock::time_point last_activity_ = std::chrono::steady_clock::now();
  curl_off_t last_total_ = -1;
  bool tripped_ = false;
};

// The idle limit of requests whose own rules set no time limit: one minute,
// scaled by the settings' timing_scale.
std::chrono::milliseconds DefaultIdleLimit();

// Sets NOSIGNAL, the allowed protocols (http, https; redirects as given by
// `https_only_redirects`: true allows https only), peer and host checks, the
// trust store and close-on-exec sockets. Returns false when the settings name a CA file that
// cannot be read (the request then fails its TLS check, never passes it).
bool ApplyTransferSafety(CURL* handle, bool https_only_redirects = false);

// Makes sure curl_global_init ran (the static set-up normally did).
void EnsureCurlGlobalInit();

}  // namespace network
