// A caller on IPC that floods a running installer with large messages: the
// installer's resident size stays bounded during the flood and comes back
// down after it, and its log grows by a few lines, not by the messages.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e_install_env.h"
#include "ipc/ipc_receiver.h"
#include "support/child_process.h"

namespace e2e {
namespace {

// Resident size of `pid` in bytes (VmRSS), nullopt once it has ended.
std::optional<uint64_t> ResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return std::nullopt;
}

uint64_t FileSize(const fs::path& file) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

// Highest resident size of `pid` seen while `running` holds.
class PeakSampler {
 public:
  explicit PeakSampler(pid_t pid)
      : thread_([this, pid] {
          while (!stop_.load()) {
            if (auto rss = ResidentBytes(pid)) peak_ = std::max<uint64_t>(peak_.load(), *rss);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  ~PeakSampler() {
    stop_ = true;
    thread_.join();
  }
  uint64_t peak() const { return peak_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> peak_{0};
  std::thread thread_;
};

constexpr uint64_t kMiB = 1024 * 1024;
// What the flood may add to the installer's resident size at its height,
// and what may be left of it once it has ended.
constexpr uint64_t kFloodGrowthBound = 200 * kMiB;
constexpr uint64_t kAfterFloodBound = 40 * kMiB;
constexpr uint64_t kLogGrowthBound = kMiB;

TEST(IpcFloodTest, LargeMessagesLeaveTheInstallerBounded) {
  InstallEnv env;
  env.AddPackage({});
  // Setup waits for the flood to end, which keeps the installer running
  // however long the flood takes.
  const fs::path flood_over = env.sysroot().path() / "flood-over";
  env.sysroot().WriteJson("standins/Setup.exe.behaviour.json", {{"until_file", flood_over.string()}});
  env.StartServers();
  env.Stamp();
  pid_t pid = env.Spawn({"--mode", "2"});
  ASSERT_TRUE(InstallEnv::WaitFor([&] { return !env.StandinLines("Setup.exe.jsonl").empty(); }, 60s)) << env.Log();
  const fs::path log_file = env.FindFiles("velmars_install.log").at(0);
  const uint64_t rss_before = *ResidentBytes(pid);
  const uint64_t log_before = FileSize(log_file);

  const std::string tool = (testing_support::BuildDir() / "tests/tools/ipc_tool/ipc_tool").string();
  // Four callers at once: 4 x 1500 messages of 200 KB (longer than a
  // packet may be), then 4 x 1500 of 60 KB of a message nobody handles.
  uint64_t peak = 0;
  const auto flood_start = std::chrono::steady_clock::now();
  {
    PeakSampler sampler(pid);
    for (const char* size : {"200000", "60000"}) {
      std::vector<std::unique_ptr<testing_support::ChildProcess>> senders;
      const char* msg = std::string(size) == "200000" ? "50004" : "12345";
      for (int i = 0; i < 4; ++i) {
        senders.push_back(std::make_unique<testing_support::ChildProcess>(std::vector<std::string>{
            tool, "send", "--to", "10008", "--from", "40001", "--msg", msg, "--size", size, "--count", "1500",
            "--uac", "1", "--content", R"({"app_id":"com.flood","pseudo_protocol":"x"})"}));
      }
      for (auto& sender : senders) sender->Wait(120s);  // some sends fail while the installer holds back
    }
    peak = sampler.peak();
  }
  const auto flood_time = std::chrono::steady_clock::now() - flood_start;
  ASSERT_TRUE(ResidentBytes(pid)) << "the installer ended during the flood\n" << env.Log();
  EXPECT_LT(peak, rss_before + kFloodGrowthBound) << "before " << rss_before << ", peak " << peak;
  // Back near the start once the flood is over.
  uint64_t after = 0;
  InstallEnv::WaitFor(
      [&] {
        after = ResidentBytes(pid).value_or(0);
        return after < rss_before + kAfterFloodBound;
      },
      15s);
  EXPECT_LT(after, rss_before + kAfterFloodBound) << "before " << rss_before << ", peak " << peak;

  const std::string log = env.Log();
  EXPECT_LT(FileSize(log_file) - log_before, kLogGrowthBound);
  EXPECT_NE(log.find("IPC messages dropped: a message of 2000"), std::string::npos) << log.substr(log_before);
  size_t drop_lines = 0;
  for (size_t at = log.find("IPC messages dropped"); at != std::string::npos;
       at = log.find("IPC messages dropped", at + 1)) {
    ++drop_lines;
  }
  // A line an interval at most, each followed by at most one summary of
  // the drops it did not log: bounded by the flood's length, not by its
  // 12,000 messages.
  const uint64_t intervals = 1 + flood_time / ipc::kDropLogInterval;
  EXPECT_LE(drop_lines, 2 * intervals) << "flood of "
                                       << std::chrono::duration_cast<std::chrono::seconds>(flood_time).count() << " s";
  // The installer still takes what a caller says, and logs no more than
  // 1 KiB of it.
  EXPECT_EQ(testing_support::RunProgram({tool, "send", "--to", "10008", "--from", "40001", "--msg", "50004", "--uac",
                                         "1", "--size", "50000", "--content",
                                         R"({"app_id":"com.after","pseudo_protocol":"PlayHarbor://after"})"}),
            0);
  std::string line;
  EXPECT_TRUE(InstallEnv::WaitFor(
      [&] {
        const std::string now = env.Log();
        const size_t at = now.find("com.after");
        if (at == std::string::npos) return false;
        const size_t begin = now.rfind('\n', at) + 1;
        line = now.substr(begin, now.find('\n', at) - begin);
        return true;
      },
      60s));
  EXPECT_LT(line.size(), 1200u) << line;
  EXPECT_NE(line.find("more bytes)"), std::string::npos) << line;

  std::ofstream(flood_over).put('1');
  EXPECT_EQ(InstallEnv::WaitExit(pid, 120s), 0) << env.Log();
}

}  // namespace
}  // namespace e2e
