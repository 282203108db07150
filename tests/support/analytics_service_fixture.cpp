/*
 * Runs the Python analytics service as a child process for one test and steers it through files in
 * its own directory. The constructor picks a free port and starts the script with the private key,
 * a record file and a control file, trying up to five times until the port listens. Reply modes
 * are small JSON objects that SetReplies writes atomically to the control file. Requests and
 * WaitForRequests read back the record file, one JSON line per request. Stop kills the child, and
 * the destructor also removes the directory when the object created it.
 */
#include "support/analytics_service_fixture.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/child_process.h"
#include "support/json_lines.h"

namespace testing_support {
namespace {

// Debian's interpreter: the python3 first on PATH may not see its modules.
constexpr const char* kPython = "/usr/bin/python3";

// Writes a sibling temp file and renames it over the target, so a reader sees either the whole old
// text or the whole new one. The inner scope closes and flushes the stream before the rename.
void WriteAtomically(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::path temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::filesystem::rename(temp, path);
}

// Lowercase hex, two digits per byte, high nibble first, so byte 0x3A becomes "3a". Using unsigned
// char keeps bytes above 127 from indexing below the table.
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
// Adds a delay key to any reply mode, overwriting one already present.
nlohmann::json AnalyticsService::Delayed(double seconds, nlohmann::json reply) {
  reply["delay"] = seconds;
  return reply;
}

std::filesystem::path AnalyticsService::PrivateKeyPath() {
  return SourceDir() / "tests/tools/analytics_service/analytics_private_key.pem";
}

AnalyticsService::AnalyticsService(TestSysroot* sysroot, double lifetime_seconds) {
  // Without a sysroot, the directory name includes the process id and a free port number to keep
  // it unique. The object then owns the directory and removes it on destruction.
  dir_ = sysroot ? sysroot->path() / "analytics_service"
                 : std::filesystem::temp_directory_path() / ("analytics_service." + std::to_string(::getpid()) + "." +
                                                              std::to_string(FreePort()));
  own_dir_ = sysroot == nullptr;
  std::filesystem::create_directories(dir_);
  control_path_ = dir_ / "control.json";
  record_path_ = dir_ / "requests.jsonl";
  // The control file is written before the child starts, so the very first connection already has
  // a reply.
  SetReply(Verdict(0));
  std::string script = (SourceDir() / "tests/tools/analytics_service/analytics_service.py").string();
  // Each try takes a fresh free port. A child that exits, or that does not listen within 20
  // seconds, is discarded, and the loop tries again.
  for (int tries = 0; tries < 5 && !process_; ++tries) {
    port_ = FreePort();
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{kPython, script, "--port", std::to_string(port_), "--key", PrivateKeyPath().string(),
                                 "--record", record_path_.string(), "--control", control_path_.string(),
                                 "--lifetime", std::to_string(lifetime_seconds)},
        (dir_ / "service.log").string());
    // Python with the cryptography module may take seconds to start on a
    // loaded machine; an early exit means the port was taken meanwhile.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool up = false;
    while (!up && process_->Running() && std::chrono::steady_clock::now() < deadline) {
      up = WaitForPort(port_, std::chrono::milliseconds(200));
    }
    // Resetting the handle ends that try and lets the loop condition start another.
    if (!up) process_.reset();
  }
  if (!process_) throw std::runtime_error("the analytics service did not start listening");
  if (sysroot) {
    sysroot->MergeJson("settings.json", {{"analytics_host", host()}, {"analytics_port", port_}});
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
  // Only a running child gets SIGKILL, with up to 3000 ms allowed for the Signal call. The handle
  // is dropped either way, so Stop can be called repeatedly.
  if (process_ && process_->Running()) process_->Signal(SIGKILL, std::chrono::milliseconds(3000));
  process_.reset();
}

void AnalyticsService::SetReplies(const std::vector<nlohmann::json>& replies) {
  WriteAtomically(control_path_, nlohmann::json{{"replies", replies}}.dump());
}

std::vector<nlohmann::json> AnalyticsService::Requests() const { return ReadJsonLines(record_path_); }

bool AnalyticsService::WaitForRequests(size_t count, std::chrono::milliseconds wait) const {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Rereads the whole record file every 20 ms until it holds count lines or the deadline passes.
    // A count of zero returns true at once.
    if (Requests().size() >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace testing_support
