/*
 * Reads the analytics host and port from the settings. A single trailing ":port" on the host
 * replaces the configured port, but only when the suffix parses completely as a number in
 * 1..65535.
 */
#include "report/uploader/analytics_endpoint.h"

#include <charconv>

#include "platform/settings.h"

AnalyticsEndpoint GetAnalyticsEndpoint() {
  platform::Settings settings = platform::GetSettings();
  AnalyticsEndpoint endpoint{settings.analytics_host, settings.analytics_port};
  size_t colon = endpoint.host.rfind(':');
  if (colon != std::string::npos && endpoint.host.find(':') == colon) {
    int port = 0;
    const char* first = endpoint.host.data() + colon + 1;
    const char* last = endpoint.host.data() + endpoint.host.size();
    auto [end, error] = std::from_chars(first, last, port);
    if (error == std::errc() && end == last && port > 0 && port <= 65535) {
      endpoint.port = port;
      endpoint.host.resize(colon);
    }
  }
  return endpoint;
}
