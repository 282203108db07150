// The name of the connected wireless network, read afresh at each call.
#pragma once

#include <string>

#include "platform/wireless.h"

// The SSID of the last connected interface, UTF-8 (bytes that are not
// UTF-8 become U+FFFD); "" when none is connected or the query fails. A
// failure is logged once per process and message; no wireless interface is
// not a failure.
std::string WifiSsid();
std::string WifiSsid(platform::wifi::Source& source);
