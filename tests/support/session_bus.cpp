/*
 * Runs a private dbus-daemon from a generated config in a fresh temporary folder, with a Python
 * fake notification service on that bus. The bus constructor writes the config with the socket
 * path filled in and starts the daemon. It counts as ok only once the socket exists and the daemon
 * still runs. FakeNotificationService keeps its record, ready marker and log in the bus folder,
 * which the bus destructor removes, so the service must not outlive the bus. Calls rereads the
 * record file on every call.
 */
#include "support/session_bus.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/installer_program.h"
#include "support/test_sysroot.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Everything may talk to everything; no service folders, so nothing is
// ever activated on this bus.
constexpr char kConfig[] = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={SOCKET}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

fs::path MakeTempFolder(const char* prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // mkdtemp rewrites the six X's in place, hence the writable copy; an empty path tells the caller
  // it failed.
  if (!::mkdtemp(buf.data())) return {};
  return buf.data();
}

bool IsSocket(const fs::path& path) {
  struct stat st {};
  // True only for an existing socket file, which appears once dbus-daemon has bound its listen
  // address.
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

PrivateSessionBus::PrivateSessionBus() {
  folder_ = MakeTempFolder("velmars-bus-");
  if (folder_.empty()) return;
  socket_ = folder_ / "bus";
  std::string config = kConfig;
  // 8 is the length of "{SOCKET}", which the template holds exactly once.
  config.replace(config.find("{SOCKET}"), 8, socket_.string());
  std::ofstream(folder_ / "bus.conf") << config;
  daemon_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"dbus-daemon", "--config-file=" + (folder_ / "bus.conf").string(), "--nofork",
                               "--nopidfile"},
      (folder_ / "daemon.log").string());
  // The wait also ends when the daemon dies, and the final Running() turns that case into ok_
  // false.
  ok_ = daemon_->started() && WaitUntil([&] { return IsSocket(socket_) || !daemon_->Running(); }, 10s) &&
        daemon_->Running();
}

PrivateSessionBus::~PrivateSessionBus() {
  // The daemon goes first, then the folder holding its socket and config.
  daemon_.reset();
  std::error_code ec;
  if (!folder_.empty()) fs::remove_all(folder_, ec);
}

// After Stop, ok() still reports the result from construction.
void PrivateSessionBus::Stop() { daemon_.reset(); }

FakeNotificationService::FakeNotificationService(const PrivateSessionBus& bus,
                                                 const FakeNotificationOptions& options) {
  record_ = bus.folder() / "notifications.jsonl";
  fs::path ready = bus.folder() / "notifications.ready";
  std::vector<std::string> argv = {"/usr/bin/python3", (SourceDir() / "tests/support/fake_notification_service.py").string(),
                                   bus.address(), record_.string(), ready.string()};
  // Each option becomes a flag of the Python script; a hang of 0 or less adds none.
  if (options.fail_notify) argv.push_back("--fail-notify");
  if (options.hang_notify_seconds > 0) {
    argv.push_back("--hang-notify");
    argv.push_back(std::to_string(options.hang_notify_seconds));
  }
  if (options.no_server_info) argv.push_back("--no-server-info");
  process_ = std::make_unique<ChildProcess>(argv, (bus.folder() / "notifications.log").string());
  // Python itself may take seconds to start on a loaded machine.
  ok_ = process_->started() && WaitUntil([&] { return fs::exists(ready) || !process_->Running(); }, 30s) &&
        fs::exists(ready);
}

std::vector<nlohmann::json> FakeNotificationService::Calls() const {
  std::vector<nlohmann::json> calls;
  std::ifstream in(record_);
  for (std::string line; std::getline(in, line);) {
    // A line still being written does not parse yet; it counts next time.
    nlohmann::json call = nlohmann::json::parse(line, nullptr, false);
    if (!call.is_discarded()) calls.push_back(std::move(call));
  }
  return calls;
}

std::vector<nlohmann::json> FakeNotificationService::Calls(const std::string& method) const {
  std::vector<nlohmann::json> calls;
  for (auto& call : Calls()) {
    // A call without a "method" field compares as the empty string.
    if (call.value("method", "") == method) calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace testing_support
