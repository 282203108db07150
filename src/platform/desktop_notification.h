// Desktop notifications (in place of Windows toasts) over libnotify, on the
// process's own session bus only. No session bus is ever started: without
// one of our own, set-up fails before libnotify or GIO look for a bus (GIO
// would otherwise try to launch one). The calls block on D-Bus; callers
// that must not wait run them on a thread of their own.
#pragma once

#include <optional>
#include <string>

namespace platform::notification {

// The address of this process's own session bus, or nullopt when it has
// none: DBUS_SESSION_BUS_ADDRESS when set (an empty one, an "autolaunch:"
// entry, or a "unix:path=" that is not a socket of this user's, makes it
// none), else
// $XDG_RUNTIME_DIR/bus when that is a socket owned by this user.
std::optional<std::string> OwnSessionBusAddress();

// notify_init with `app_name`, then asks the notification server for its
// information. True only when both succeed. Returns false at once, touching
// no bus, when OwnSessionBusAddress() has none. Callers serialise
// Initialize and Show (libnotify's own state has no lock).
bool Initialize(const std::string& app_name);

// Shows one notification (`summary`, `body`, the server's default time-out
// and sound). Requires a successful Initialize. False when the server did
// not take it; *error gets its message when given.
bool Show(const std::string& summary, const std::string& body, std::string* error = nullptr);

}  // namespace platform::notification
