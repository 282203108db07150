// Stand-in for a package's "Setup.exe". Records its argv, then installs what
// a real setup would: copies the package's payload/ folder into the
// component's version folder (and a component_payload/ folder into the
// main client's own folder) and stores the component's version in the
// registry. Its package's standin.json says what it is:
//   {"type": 1, "version": "5.1.0.2", "exit_code": 0}
// A test can make every Setup of its machine slow with
// <sysroot>/standins/Setup.exe.behaviour.json:
//   {"delay_ms": 4000, "outlive_installer": true, "until_file": "/host/path"}
// where the delay comes before the install, until_file holds it until that
// host file exists (at most ten minutes), and outlive_installer does the
// install in a process of a session of its own, which the installer's end
// and its group's end leave running; that process records
// Setup.exe.finished.jsonl once done. Further keys:
//   "helper_ms": N      first starts a helper in Setup's own process group
//                       (Setup.exe.helper.jsonl, its pid) that waits N ms
//                       and then records Setup.exe.helper_done.jsonl
//   "exit_at_stop": true  instead of installing, waits until the product
//                       log tells that the install saw the stop while Setup
//                       ran (a close request or a stop command is logged
//                       before the install is stopped), then exits with 0
//   "install_when_installer_gone": true  (with outlive_installer) waits
//                       for the installer that started Setup to end
//                       before installing
// Each wait ends early, doing nothing more, once the machine is gone.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/registry.h"
#include "platform/special_folders.h"
#include "platform/winpath.h"
#include "standin_common.h"

namespace fs = std::filesystem;
namespace reg = platform::reg;

namespace {

std::string ReadSz(reg::Root root, const std::string& key, const std::string& name) {
  uint32_t type = 0;
  std::string data;
  if (reg::QueryValue(root, key, name, &type, &data) != reg::kSuccess || (type != reg::kRegSz && type != reg::kRegExpandSz)) {
    return "";
  }
  // UTF-16LE of ASCII paths; enough for a stand-in.
  std::string out;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    char16_t c = static_cast<char16_t>(static_cast<unsigned char>(data[i]) | (static_cast<unsigned char>(data[i + 1]) << 8));
    if (c == 0) break;
    out += static_cast<char>(c < 0x80 ? c : '?');
  }
  return out;
}

void WriteSz(reg::Root root, const std::string& key, const std::string& name, const std::string& value) {
  reg::CreateKey(root, key);
  reg::SetValue(root, key, name, reg::kRegSz, reg::EncodeString(value));
}

nlohmann::json Behaviour() {
  std::optional<fs::path> machine = standin::MachineFolder();
  if (!machine) return nlohmann::json::object();
  std::ifstream in(*machine / "standins" / "Setup.exe.behaviour.json");
  nlohmann::json doc = in ? nlohmann::json::parse(in, nullptr, false) : nlohmann::json::object();
  return doc.is_object() ? doc : nlohmann::json::object();
}

// Forks; the parent waits for the child and returns its code, the child
// leaves for a session of its own and returns -1 to go on.
int LeaveForOwnSession() {
  pid_t child = ::fork();
  if (child < 0) return 44;
  if (child > 0) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 45;
  }
  ::setsid();
  // Nobody reads our output any more, and a test runner must not wait on it.
  int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  if (null > 2) ::close(null);
  return -1;
}

// Sleeps `ms` in steps; false when the machine went away meanwhile.
bool SleepWhileMachineLives(int64_t ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (!standin::MachineFolder()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(ms, 50)));
  }
  return standin::MachineFolder().has_value();
}

// A helper of Setup's own, in its process group, as an installer's
// service or updater would be.
void StartHelper(int64_t ms) {
  pid_t child = ::fork();
  if (child != 0) return;
  int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  if (null > 2) ::close(null);
  standin::Record("Setup.exe.helper.jsonl", {{"pid", ::getpid()}, {"pgid", ::getpgrp()}});
  if (SleepWhileMachineLives(ms)) standin::Record("Setup.exe.helper_done.jsonl", {{"pid", ::getpid()}});
  ::_exit(0);
}

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Waits (at most two minutes) until the product log tells of a stop.
void WaitForStopInLog() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  fs::path log;
  while (std::chrono::steady_clock::now() < until) {
    std::optional<fs::path> machine = standin::MachineFolder();
    if (!machine) return;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(*machine / "drives", ec);
         log.empty() && !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename() == "velmars_install.log") log = it->path();
    }
    if (!log.empty()) {
      const std::string text = ReadAll(log);
      if (text.find("stopped during setup") != std::string::npos) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Whether the process has ended (a zombie not yet reaped counts).
bool ProcessEnded(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close, 4, ") Z ") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const pid_t installer = ::getppid();
  fs::path dir = standin::ProgramDir();
  nlohmann::json spec = nlohmann::json::object();
  if (std::ifstream in(dir / "standin.json"); in) spec = nlohmann::json::parse(in, nullptr, false);
  if (!spec.is_object()) spec = nlohmann::json::object();
  int type = spec.value("type", 1);
  std::string version = spec.value("version", "5.1.0.2");
  int exit_code = spec.value("exit_code", 0);

  nlohmann::json line = standin::Invocation(argc, argv);
  line["program"] = "Setup.exe";
  line["component_dir"] = dir.string();
  line["type"] = type;
  standin::Record("Setup.exe.jsonl", line);
  if (exit_code != 0) return exit_code;
  const nlohmann::json behaviour = Behaviour();
  if (behaviour.contains("helper_ms")) StartHelper(behaviour.value("helper_ms", int64_t{0}));
  if (behaviour.value("exit_at_stop", false)) {
    WaitForStopInLog();
    return 0;
  }
  const bool outlive = behaviour.value("outlive_installer", false);
  if (outlive) {
    if (int code = LeaveForOwnSession(); code >= 0) return code;
  }

  const std::string base = "SOFTWARE\\Corvane\\PlayHarbor";
  std::string target;
  std::string version_key;
  if (type == 2) {
    target = platform::winpath::Join(platform::SpecialFolderPath(platform::Folder::kProgramFiles), "PlayHarborBox");
    version_key = "SOFTWARE\\PlayHarborBox";
  } else {
    std::string install = ReadSz(reg::Root::kLocalMachine, base, "InstallPath");
    if (install.empty()) return 42;  // the installer writes it before any setup runs
    target = type == 1 ? platform::winpath::Join(install, "Application\\" + version)
                       : platform::winpath::Join(install, "Component" + std::to_string(type));
    version_key = type == 1 ? base + "\\PlayHarborEmulator" : base + "\\Type" + std::to_string(type);
  }
  fs::path host = platform::winpath::ToHostOrInvalid(target);
  std::this_thread::sleep_for(std::chrono::milliseconds(behaviour.value("delay_ms", 0)));
  if (outlive && behaviour.value("install_when_installer_gone", false)) {
    while (!ProcessEnded(installer)) {
      if (!standin::MachineFolder()) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (behaviour.contains("until_file") && behaviour["until_file"].is_string()) {
    const fs::path release = behaviour["until_file"].get<std::string>();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (!fs::exists(release) && standin::MachineFolder() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (!standin::MachineFolder()) return 0;  // the test is over
  std::error_code ec;
  fs::create_directories(host, ec);
  if (fs::is_directory(dir / "payload")) {
    fs::copy(dir / "payload", host, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    if (ec) return 43;
  }
  if (type == 1 && fs::is_directory(dir / "component_payload")) {
    fs::copy(dir / "component_payload", host.parent_path(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    if (ec) return 43;
  }
  WriteSz(reg::Root::kLocalMachine, version_key, "Version", version);
  WriteSz(reg::Root::kCurrentUser, version_key, "Version", version);
  if (outlive) standin::Record("Setup.exe.finished.jsonl", {{"pid", ::getpid()}, {"target", target}});
  return 0;
}
