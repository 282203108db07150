// Where the analytics service is: the settings' analytics_host (which may
// carry its own port, "127.0.0.1:18081") and analytics_port.
#pragma once

#include <string>

struct AnalyticsEndpoint {
  std::string host;
  int port = 8081;
};

AnalyticsEndpoint GetAnalyticsEndpoint();
