// A private D-Bus session bus for one test (its own dbus-daemon on a socket
// in a temporary folder, no service activation), and a fake notification
// server on it that records the calls it gets.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"

namespace testing_support {

class PrivateSessionBus {
 public:
  PrivateSessionBus();
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  bool ok() const { return ok_; }
  // "unix:path=<folder>/bus".
  std::string address() const { return "unix:path=" + socket_.string(); }
  const std::filesystem::path& folder() const { return folder_; }
  // Ends the daemon (the bus goes away under its clients).
  void Stop();

 private:
  std::filesystem::path folder_;
  std::filesystem::path socket_;
  std::unique_ptr<ChildProcess> daemon_;
  bool ok_ = false;
};

struct FakeNotificationOptions {
  bool fail_notify = false;       // Notify answers with an error
  double hang_notify_seconds = 0;  // Notify answers only after this long
  bool no_server_info = false;     // GetServerInformation answers with an error
};

// tests/support/fake_notification_service.py (Debian's python3-dbus) on
// `bus`, owning org.freedesktop.Notifications.
class FakeNotificationService {
 public:
  FakeNotificationService(const PrivateSessionBus& bus, const FakeNotificationOptions& options = {});

  bool ok() const { return ok_; }
  // The calls recorded so far, in order: {"method", and its arguments}.
  std::vector<nlohmann::json> Calls() const;
  // The recorded calls of `method`.
  std::vector<nlohmann::json> Calls(const std::string& method) const;

 private:
  std::filesystem::path record_;
  std::unique_ptr<ChildProcess> process_;
  bool ok_ = false;
};

}  // namespace testing_support
