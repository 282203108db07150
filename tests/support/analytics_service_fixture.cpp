#include "support/analytics_service_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/child_process.h"

extern char** environ;

namespace testing_support {
namespace {

// Debian's interpreter: the python3 first on PATH may not see its modules.
constexpr const char* kPython = "/usr/bin/python3";

void WriteAtomically(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::path temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::filesystem::rename(temp, path);
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace

nlohmann::json AnalyticsService::Verdict(int verdict) { return {{"mode", "verdict"}, {"verdict", verdict}}; }
nlohmann::json AnalyticsService::Garbage(int size) { return {{"mode", "garbage"}, {"size", size}}; }
nlohmann::json AnalyticsService::Close() { return {{"mode", "close"}}; }
nlohmann::json AnalyticsService::Hold(int verdict, double seconds) {
  return {{"mode", "hold"}, {"verdict", verdict}, {"seconds", seconds}};
}
nlohmann::json AnalyticsService::Silent(double seconds) { return {{"mode", "silent"}, {"seconds", seconds}}; }
nlohmann::json AnalyticsService::Trickle(double interval, double seconds) {
  return {{"mode", "trickle"}, {"interval", interval}, {"seconds", seconds}};
}
nlohmann::json AnalyticsService::Big(int size) { return {{"mode", "big"}, {"size", size}}; }
nlohmann::json AnalyticsService::NoDetail() { return {{"mode", "no_detail"}}; }
nlohmann::json AnalyticsService::Raw(const std::string& bytes) { return {{"mode", "raw"}, {"hex", Hex(bytes)}}; }

std::filesystem::path AnalyticsService::PrivateKeyPath() {
  return SourceDir() / "tests/tools/analytics_service/analytics_private_key.pem";
}

AnalyticsService::AnalyticsService(TestSysroot* sysroot, double lifetime_seconds) {
  dir_ = sysroot ? sysroot->path() / "analytics_service"
                 : std::filesystem::temp_directory_path() / ("analytics_service." + std::to_string(::getpid()) + "." +
                                                              std::to_string(FreePort()));
  own_dir_ = sysroot == nullptr;
  std::filesystem::create_directories(dir_);
  control_path_ = dir_ / "control.json";
  record_path_ = dir_ / "requests.jsonl";
  SetReply(Verdict(0));
  std::string script = (SourceDir() / "tests/tools/analytics_service/analytics_service.py").string();
  for (int tries = 0; tries < 5 && pid_ < 0; ++tries) {
    port_ = FreePort();
    std::vector<std::string> argv = {kPython, script, "--port", std::to_string(port_), "--key",
                                     PrivateKeyPath().string(), "--record", record_path_.string(), "--control",
                                     control_path_.string(), "--lifetime", std::to_string(lifetime_seconds)};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::string log = (dir_ / "service.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, kPython, &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start the analytics service");
    // Python with the cryptography module may take seconds to start on a
    // loaded machine.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool up = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (PortAccepts(port_)) {
        up = true;
        break;
      }
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;  // port taken meanwhile: try another
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (up) {
      pid_ = pid;
    } else if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  if (pid_ < 0) throw std::runtime_error("the analytics service did not start listening");
  if (sysroot) {
    nlohmann::json settings = nlohmann::json::object();
    std::ifstream in(sysroot->path() / "settings.json");
    if (in) settings = nlohmann::json::parse(in, nullptr, false);
    if (!settings.is_object()) settings = nlohmann::json::object();
    settings["analytics_host"] = host();
    settings["analytics_port"] = port_;
    sysroot->WriteJson("settings.json", settings);
  }
}

AnalyticsService::~AnalyticsService() {
  Stop();
  if (own_dir_) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

void AnalyticsService::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

void AnalyticsService::SetReplies(const std::vector<nlohmann::json>& replies) {
  WriteAtomically(control_path_, nlohmann::json{{"replies", replies}}.dump());
}

std::vector<nlohmann::json> AnalyticsService::Requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(record_path_);
  std::string line;
  while (std::getline(in, line)) {
    nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    if (!entry.is_discarded()) out.push_back(std::move(entry));
  }
  return out;
}

bool AnalyticsService::WaitForRequests(size_t count, std::chrono::milliseconds wait) const {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (Requests().size() >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace testing_support
