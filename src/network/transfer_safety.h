// The time limits of the installer's libcurl requests, so that no request
// hangs or trickles for ever (the transport rules every handle gets are
// platform::ApplyCurlTransport's), and libcurl's process-wide set-up.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace network {

// The time limits of one transfer; a zero duration is no limit.
struct TransferLimits {
  // Nothing moved either way (connecting included) for this long.
  std::chrono::milliseconds idle{0};
  // The whole request, from connecting to the last byte.
  std::chrono::milliseconds deadline{0};
  // While the request body goes up, and once the reply flows, every window
  // of this length must move at least low_speed_bytes (a server that
  // trickles its reply or reads the request slowly).
  std::chrono::milliseconds low_speed_window{0};
  uint64_t low_speed_bytes = 0;
};

// Gateway posts, the app detail and the recall: a minute idle, 30 s in all,
// and at least 1 KiB in every 10 s once the reply flows.
TransferLimits ApiTransferLimits();
// Pictures and other small files: a minute idle, 60 s in all, 1 KiB per 10 s.
TransferLimits SmallFileTransferLimits();
// The diagnosis upload: a minute idle, 10 minutes in all, 1 KiB per 10 s.
TransferLimits UploadTransferLimits();
// Downloads of any size (packages): a minute idle, 1 KiB per 10 s, no
// deadline.
TransferLimits BulkTransferLimits();

// Every limit above is scaled by the settings' timing_scale, but a deadline
// never falls below kMinDeadline nor a low-speed window below
// kMinLowSpeedWindow, so that lowered timing cannot fail a sound request on
// a busy machine.
inline constexpr std::chrono::milliseconds kMinDeadline{3000};
inline constexpr std::chrono::milliseconds kMinLowSpeedWindow{1000};

// Holds a transfer to its TransferLimits; lives as long as the easy
// handle's transfer.
class TransferGuard {
 public:
  explicit TransferGuard(const TransferLimits& limits) : limits_(limits) {}

  // Installs the guard as the handle's progress function and sets the
  // deadline as the handle's total time-out.
  void Attach(CURL* handle);

  // True once the guard ended the transfer.
  bool tripped() const { return tripped_; }

  // A libcurl result with the guard's abort turned into a time-out.
  CURLcode Translate(CURLcode result) const;

 private:
  static int OnProgress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);

  TransferLimits limits_;
  std::chrono::steady_clock::time_point last_activity_ = std::chrono::steady_clock::now();
  curl_off_t last_total_ = -1;
  enum class Phase { kWaiting, kSending, kReceiving };
  Phase phase_ = Phase::kWaiting;
  // The low-speed window under way: its start and the bytes moved before it.
  std::chrono::steady_clock::time_point window_start_{};
  curl_off_t window_base_ = 0;
  bool tripped_ = false;
};

// Makes sure curl_global_init ran (the static set-up normally did).
void EnsureCurlGlobalInit();

}  // namespace network
