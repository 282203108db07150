/*
 * Reads the SSID of the connected wireless interfaces through a platform::wifi::Source and logs
 * each kind of failure once per process. Open gives a session, ListInterfaces gives the
 * interfaces, and QuerySsid gives the name of each connected interface.
 */
#include "common/hardware/wifi_ssid.h"

#include <atomic>
#include <vector>

#include "foundation/logger.h"
#include "foundation/registry.h"

namespace {

// The failures are the same at every event: one line each per process.
bool FirstTime(std::atomic<bool>& logged) { return !logged.exchange(true); }

// There is one flag per kind of failure, so a failure of one kind does not silence the log lines
// of another.
std::atomic<bool> g_open_logged{false}, g_enum_logged{false}, g_query_logged{false};

}  // namespace

std::string WifiSsid(platform::wifi::Source& source) {
  int error = 0;
  std::unique_ptr<platform::wifi::Session> session = source.Open(&error);
  if (!session) {
    if (FirstTime(g_open_logged)) LOG("WlanOpenHandle failed with error: {}", error);
    return "";
  }
  std::vector<platform::wifi::Interface> interfaces;
  error = session->ListInterfaces(&interfaces);
  if (error != 0) {
    if (FirstTime(g_enum_logged)) LOG("WlanEnumInterfaces failed with error: {}", error);
    return "";
  }
  std::string result;
  for (const auto& item : interfaces) {
    if (!item.connected) continue;
    std::string ssid;
    error = session->QuerySsid(item.index, &ssid);
    if (error != 0) {
      if (FirstTime(g_query_logged)) LOG("WlanQueryInterface failed with error: {}", error);
      // A failed query skips only that interface; another connected interface can still give a
      // name.
      continue;
    }
    // The name is cut to 32 bytes before the conversion, so a multibyte character split by the cut
    // becomes U+FFFD.
    if (ssid.size() > 32) ssid.resize(32);
    // Each later connected interface overwrites the result.
    result = WideToUtf8(Utf8ToWide(ssid));
  }
  return result;
}

std::string WifiSsid() { return WifiSsid(platform::wifi::HostNl80211()); }
