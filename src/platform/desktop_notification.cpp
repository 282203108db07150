#include "platform/desktop_notification.h"

#include <libnotify/notify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace platform::notification {
namespace {

bool IsOwnSocket(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
}

// The value of `key` in a D-Bus address entry "transport:k1=v1,k2=v2"
// (values are %-escaped; a path of ours has no escapes worth undoing).
std::optional<std::string> AddressValue(const std::string& entry, const std::string& key) {
  size_t colon = entry.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::stringstream pairs(entry.substr(colon + 1));
  for (std::string pair; std::getline(pairs, pair, ',');) {
    if (pair.rfind(key + "=", 0) == 0) return pair.substr(key.size() + 1);
  }
  return std::nullopt;
}

// Every entry of the address names an existing bus; none would make GIO
// launch one or reach another user's socket.
bool IsOwnBusAddress(const std::string& address) {
  std::stringstream entries(address);
  bool any = false;
  for (std::string entry; std::getline(entries, entry, ';');) {
    if (entry.empty()) continue;
    if (entry.rfind("autolaunch:", 0) == 0) return false;
    if (entry.rfind("unix:", 0) == 0) {
      if (auto path = AddressValue(entry, "path"); path && !IsOwnSocket(*path)) return false;
    }
    any = true;
  }
  return any;
}

}  // namespace

std::optional<std::string> OwnSessionBusAddress() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // GIO takes the variable as it is, even empty, once it is set.
  if (address) {
    if (IsOwnBusAddress(address)) return std::string(address);
    return std::nullopt;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return std::nullopt;
  std::string bus = std::string(runtime) + "/bus";
  if (!IsOwnSocket(bus)) return std::nullopt;
  return "unix:path=" + bus;
}

bool Initialize(const std::string& app_name) {
  if (!OwnSessionBusAddress()) return false;
  if (!notify_init(app_name.c_str())) return false;
  char* name = nullptr;
  char* vendor = nullptr;
  char* version = nullptr;
  char* spec_version = nullptr;
  bool answered = notify_get_server_info(&name, &vendor, &version, &spec_version);
  g_free(name);
  g_free(vendor);
  g_free(version);
  g_free(spec_version);
  return answered;
}

bool Show(const std::string& summary, const std::string& body, std::string* error) {
  NotifyNotification* notification = notify_notification_new(summary.c_str(), body.c_str(), nullptr);
  if (!notification) {
    if (error) *error = "no notification object";
    return false;
  }
  GError* failure = nullptr;
  bool shown = notify_notification_show(notification, &failure);
  if (!shown && error) *error = failure ? failure->message : "not shown";
  if (failure) g_error_free(failure);
  g_object_unref(notification);
  return shown;
}

}  // namespace platform::notification
