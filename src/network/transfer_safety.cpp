#include "network/transfer_safety.h"

#include <algorithm>

#include <openssl/crypto.h>

#include "network/proxy_environment.h"
#include "platform/settings.h"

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

using std::chrono::milliseconds;

milliseconds AtLeast(milliseconds floor, milliseconds d) {
  return std::max(floor, platform::ScaledDuration(d));
}

TransferLimits Limits(milliseconds deadline) {
  TransferLimits limits;
  limits.idle = platform::ScaledDuration(milliseconds(60000));  // 0 (timing_scale 0): none
  if (deadline.count() > 0) limits.deadline = AtLeast(kMinDeadline, deadline);
  limits.low_speed_window = AtLeast(kMinLowSpeedWindow, milliseconds(10000));
  // The bytes are not scaled: a lowered timing asks more speed, never less.
  limits.low_speed_bytes = 1024;
  return limits;
}

}  // namespace

void EnsureCurlGlobalInit() { Global(); }

TransferLimits ApiTransferLimits() { return Limits(milliseconds(30000)); }
TransferLimits SmallFileTransferLimits() { return Limits(milliseconds(60000)); }
TransferLimits UploadTransferLimits() { return Limits(milliseconds(600000)); }
TransferLimits BulkTransferLimits() { return Limits(milliseconds(0)); }

void TransferGuard::Attach(CURL* handle) {
  last_activity_ = std::chrono::steady_clock::now();
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &TransferGuard::OnProgress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  if (limits_.deadline.count() > 0) {
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.deadline.count()));
  }
}

int TransferGuard::OnProgress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto* guard = static_cast<TransferGuard*>(self);
  const TransferLimits& limits = guard->limits_;
  auto now = std::chrono::steady_clock::now();
  curl_off_t total = dlnow + ulnow;
  if (total != guard->last_total_) {
    guard->last_total_ = total;
    guard->last_activity_ = now;
  } else if (limits.idle.count() > 0 && now - guard->last_activity_ >= limits.idle) {
    guard->tripped_ = true;
    return 1;
  }
  if (limits.low_speed_window.count() <= 0) return 0;
  // The speed counts while the request body goes up and once the reply
  // flows; the server's time to answer in between is the idle limit's.
  Phase phase = Phase::kWaiting;
  curl_off_t moved = 0;
  if (ultotal > 0 && ulnow < ultotal) {
    phase = Phase::kSending;
    moved = ulnow;
  } else if (dlnow > 0) {
    phase = Phase::kReceiving;
    moved = dlnow;
  }
  if (phase != guard->phase_) {
    guard->phase_ = phase;
    guard->window_start_ = now;
    guard->window_base_ = moved;
    return 0;
  }
  if (phase == Phase::kWaiting || now - guard->window_start_ < limits.low_speed_window) return 0;
  if (static_cast<uint64_t>(moved - guard->window_base_) < limits.low_speed_bytes) {
    guard->tripped_ = true;
    return 1;
  }
  guard->window_start_ = now;
  guard->window_base_ = moved;
  return 0;
}

CURLcode TransferGuard::Translate(CURLcode result) const {
  return (tripped_ && result == CURLE_ABORTED_BY_CALLBACK) ? CURLE_OPERATION_TIMEDOUT : result;
}

}  // namespace network
