/*
 * Builds and sends the "cgi_monitor" analytics event. A CgiMonitor records the start time and the
 * request at construction. Report then picks success or failure parameters from the response, and
 * a process-wide counter numbers each event.
 */
#include "network/cgi_monitor.h"

#include <atomic>
#include <chrono>

#include <fmt/format.h>

namespace network {

int64_t NowUnixMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

uint64_t NextReportCount() {
  static std::atomic<uint64_t> counter{1};
  // fetch_add returns the value before the increment, so the first call gives 1; the atomic keeps
  // numbers unique across threads.
  return counter.fetch_add(1);
}

std::string ClipForReport(const std::string& text) {
  if (text.size() <= CgiMonitor::kMaxFieldBytes) return text;
  // A 5000-byte text becomes its first 4096 bytes followed by "...[5000 bytes]"; the cut counts
  // bytes, not characters.
  return fmt::format("{}...[{} bytes]", text.substr(0, CgiMonitor::kMaxFieldBytes), text.size());
}

CgiMonitor::CgiMonitor(std::string url)
    : start_ms_(NowUnixMs()), url_(std::move(url)), method_("Download"), body_("null") {}

CgiMonitor::CgiMonitor(std::string url, std::string body)
    : start_ms_(NowUnixMs()), url_(std::move(url)), method_("Post"), body_(ClipForReport(body)) {}

// The consumed time runs from construction to this call, so the monitor should be built right
// before the request starts.
velmars_report::ParamMap CgiMonitor::SuccessParams(uint64_t count) const {
  return {
      {"cgi_request_url", url_},
      {"cgi_request_method", method_},
      {"cgi_request_comsume", std::to_string(NowUnixMs() - start_ms_)},
      {"cgi_request_result", "0"},
      {"type", "1"},
      {"count", std::to_string(count)},
  };
}

velmars_report::ParamMap CgiMonitor::FailureParams(uint64_t count, const HttpResponse& response) const {
  // Failure parameters are the success set with the result switched to "-1", plus the request body
  // and the clipped response fields.
  velmars_report::ParamMap params = SuccessParams(count);
  params["cgi_request_result"] = "-1";
  params["cgi_request_body"] = body_;
  params["cgi_request_http_code"] = std::to_string(response.http_code);
  params["cgi_request_error_code"] = std::to_string(response.error_code);
  params["cgi_request_response_body"] = ClipForReport(response.body);
  params["cgi_request_response_header"] = ClipForReport(response.header);
  return params;
}

void CgiMonitor::Report(const HttpResponse& response) const {
  uint64_t count = NextReportCount();
  velmars_report::ParamMap params =
      RequestFailed(response) ? FailureParams(count, response) : SuccessParams(count);
  velmars_report::Reporter::GetInstance().Report("cgi_monitor", params);
}

}  // namespace network
