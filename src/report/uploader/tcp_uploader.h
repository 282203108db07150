// The TCP uploader: one short connection per request. Connect, send the
// whole frame, close the sending side, read until the service closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <string>

#include "report/uploader/tally_uploader.h"

// Time-outs while the SDK runs and while it stops. A whole call is bounded
// by the connect time-out plus twice the receive time-out. Stopping
// shortens only the connect: once the service has the frame, an answer
// given up on would have the event sent again by a later attempt.
struct TcpUploadPolicy {
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds receive_timeout{3000};
  std::chrono::milliseconds stopping_connect_timeout{500};
};

// Longest reply accepted.
constexpr size_t kMaxReplyLength = 65535;

// Host name to IPv4 address (network byte order), waiting at most `timeout`.
using HostResolver = std::function<std::optional<uint32_t>(const std::string& host, std::chrono::milliseconds timeout)>;

class TcpUploader : public TallyUploader {
 public:
  struct Options {
    // Whether the SDK is running; once false, the short connect time-out
    // applies. Unset: always running.
    std::function<bool()> running;
    TcpUploadPolicy policy;
    // Unset: platform::ResolveIpv4.
    HostResolver resolve;
  };

  TcpUploader() = default;
  explicit TcpUploader(Options options) : options_(std::move(options)) {}

  // Fails without connecting for an empty body, a port outside 1..65535 or
  // a host that does not resolve; fails when the connect, a send or the
  // reply passes its time-out, the reply passes kMaxReplyLength, or the
  // whole call passes its bound. A failed receive prints
  // "recv failed with error: <errno>" on standard output.
  bool Upload(const std::string& host, int port, const std::string& body, std::string& reply) override;

 private:
  Options options_;
};
