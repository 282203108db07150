// The "cgi_monitor" analytics event: one per HTTP request of the installer.
#pragma once

#include <cstdint>
#include <string>

#include "network/http_response.h"
#include "telemetry/reporter.h"

namespace network {

class CgiMonitor {
 public:
  // A download of `url`: method "Download", request body "null".
  explicit CgiMonitor(std::string url);
  // A post of `body` to `url`: method "Post".
  CgiMonitor(std::string url, std::string body);

  // Sends the event with the success or failure parameters of `response`
  // (failure: status above 399 or a transfer error), on the calling thread.
  void Report(const HttpResponse& response) const;

  velmars_report::ParamMap SuccessParams(uint64_t count) const;
  velmars_report::ParamMap FailureParams(uint64_t count, const HttpResponse& response) const;

  // Event fields carry at most this many bytes of a body or header text.
  static constexpr size_t kMaxFieldBytes = 4096;

 private:
  int64_t start_ms_;
  std::string url_;
  std::string method_;
  std::string body_;
};

// `text` cut to kMaxFieldBytes (a marker with the full size ends a cut text).
std::string ClipForReport(const std::string& text);

// Milliseconds since 1970-01-01 UTC.
int64_t NowUnixMs();

// The next report number: 1 for the first report of the process.
uint64_t NextReportCount();

}  // namespace network
