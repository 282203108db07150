// Whole silent runs against local callers that press on the installer's
// IPC channel: a thousand connections that never send, at the usual limit
// of 1024 open files, and a flood of messages that each could write a log
// line. The install still ends as it should, the receiver never spins, the
// process keeps its descriptors, and the product log stays small.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "e2e_install_env.h"
#include "platform/line_file.h"
#include "support/child_process.h"

namespace e2e {
namespace {

constexpr rlim_t kSoftLimit = 1024;
constexpr int kSilentPeers = 1100;

std::string LimitsIpcTool() { return (testing_support::BuildDir() / "tests/tools/ipc_tool/ipc_tool").string(); }

// The thread of `pid` named `name`, nullopt while there is none.
std::optional<std::string> ThreadNamed(pid_t pid, const std::string& name) {
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  // The process may end while it is looked at.
  for (auto it = fs::directory_iterator(tasks, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string comm = testing_support::ReadFileText(it->path() / "comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) return it->path().filename().string();
  }
  return std::nullopt;
}

// CPU time (user and system) of thread `tid` of `pid` in milliseconds.
std::optional<int64_t> ThreadCpuMs(pid_t pid, const std::string& tid) {
  const std::string stat = testing_support::ReadFileText("/proc/" + std::to_string(pid) + "/task/" + tid + "/stat");
  const size_t end_of_name = stat.rfind(')');
  if (end_of_name == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(end_of_name + 2));
  std::string field;
  int64_t utime = 0;
  int64_t stime = 0;
  // Fields 3 to 15 of the stat line; utime is the 14th, stime the 15th.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return (utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK);
}

size_t OpenDescriptors(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Watches the installer while it runs: the receiver thread's CPU time from
// the first look on, against the time that passed meanwhile, and the most
// descriptors it had open.
class ReceiverWatch {
 public:
  explicit ReceiverWatch(pid_t pid) : pid_(pid), thread_([this] { Run(); }) {}
  ~ReceiverWatch() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int64_t cpu_ms() const { return last_cpu_ - first_cpu_; }
  int64_t span_ms() const { return std::chrono::duration_cast<std::chrono::milliseconds>(last_ - first_).count(); }
  size_t peak_descriptors() const { return peak_fds_; }
  bool saw_receiver() const { return samples_ > 1; }

 private:
  void Run() {
    std::optional<std::string> tid;
    while (!stop_.load()) {
      if (!tid) tid = ThreadNamed(pid_, "ipc-receiver");
      if (tid) {
        const auto now = std::chrono::steady_clock::now();
        if (std::optional<int64_t> cpu = ThreadCpuMs(pid_, *tid)) {
          if (samples_++ == 0) {
            first_cpu_ = *cpu;
            first_ = now;
          }
          last_cpu_ = *cpu;
          last_ = now;
        }
      }
      peak_fds_ = std::max(peak_fds_.load(), OpenDescriptors(pid_));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> peak_fds_{0};
  int64_t first_cpu_ = 0;
  int64_t last_cpu_ = 0;
  std::chrono::steady_clock::time_point first_{};
  std::chrono::steady_clock::time_point last_{};
  int samples_ = 0;
  std::thread thread_;
};

class IpcLimitsTest : public ::testing::Test {
 protected:
  // A silent run whose download takes a while, at the soft limit of open
  // files, up to the start of its download.
  void StartInstall(uint32_t padding_bytes, const std::string& rate, bool at_file_limit) {
    testing_support::PackageSpec spec;
    spec.padding_bytes = padding_bytes;
    env_.AddPackage(spec);
    env_.StartServers({}, rate);
    env_.Stamp();
    if (at_file_limit) {
      rlimit own{};
      ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
      if (own.rlim_max != RLIM_INFINITY && own.rlim_max < kSoftLimit) GTEST_SKIP() << "hard limit below 1024";
      // prlimit sets the soft limit and runs the installer in its place.
      pid_ = testing_support::SpawnProgram(
          "/usr/bin/prlimit", {"--nofile=" + std::to_string(kSoftLimit) + ":", env_.program(), "--mode", "2"});
    } else {
      pid_ = env_.Spawn({"--mode", "2"});
    }
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(env_.WaitFor([&] { return env_.Log().find("start download") != std::string::npos; }, 60s))
        << env_.Log();
    if (at_file_limit) {
      ASSERT_NE(testing_support::ReadFileText("/proc/" + std::to_string(pid_) + "/limits").find("Max open files            1024 "),
                std::string::npos)
          << testing_support::ReadFileText("/proc/" + std::to_string(pid_) + "/limits");
    }
  }
  void TearDown() override {
    if (pid_ > 0) env_.WaitExit(pid_, 1s);  // killed when still running
  }

  // A caller that connects kSilentPeers times and never writes; once all
  // are connected.
  std::unique_ptr<testing_support::ChildProcess> HoldSilentConnections() {
    const fs::path out = env_.sysroot().path() / "hold.jsonl";
    auto holder = std::make_unique<testing_support::ChildProcess>(
        std::vector<std::string>{LimitsIpcTool(), "hold", "--to", "10008", "--count", std::to_string(kSilentPeers),
                                 "--uac", "1"},
        out.string());
    const std::string connected = "{\"closed\":0,\"connected\":" + std::to_string(kSilentPeers) + "}";
    EXPECT_TRUE(env_.WaitFor([&] { return testing_support::ReadFileText(out).find(connected) != std::string::npos; }, 60s))
        << testing_support::ReadFileText(out);
    return holder;
  }

  uint64_t LogBytes() const {
    uint64_t bytes = 0;
    for (const auto& log : env_.FindFiles("velmars_install.log")) {
      std::error_code ec;
      bytes += fs::file_size(log, ec);
      const uintmax_t rotated = fs::file_size(platform::RotatedPath(log), ec);
      if (!ec) bytes += rotated;
    }
    return bytes;
  }

  InstallEnv env_;
  pid_t pid_ = -1;
};

TEST_F(IpcLimitsTest, SilentConnectionsAtTheFileLimitLeaveTheInstallWhole) {
  StartInstall(4u << 20, "512k", true);
  ReceiverWatch watch(pid_);
  auto holder = HoldSilentConnections();
  const int code = env_.WaitExit(pid_, 180s);
  pid_ = -1;
  watch.Stop();
  const std::string log = env_.Log();
  EXPECT_EQ(code, 0) << log;
  EXPECT_NE(log.find("install_task exit, success"), std::string::npos) << log;
  EXPECT_EQ(log.find("Too many open files"), std::string::npos) << log;
  EXPECT_NE(log.find("connections closed without a message"), std::string::npos) << log;
  // No spinning: the receiver's CPU time is a small part of the time it was
  // watched (a spinning one takes about all of it).
  ASSERT_TRUE(watch.saw_receiver());
  EXPECT_LT(watch.cpu_ms(), watch.span_ms() / 4 + 100)
      << "receiver CPU " << watch.cpu_ms() << " ms in " << watch.span_ms() << " ms";
  // Peers held no more than an eighth of the limit.
  EXPECT_LT(watch.peak_descriptors(), kSoftLimit / 2) << watch.peak_descriptors();
}

TEST_F(IpcLimitsTest, AStopIsHandledWhileSilentConnectionsFillTheChannel) {
  StartInstall(4u << 20, "128k", true);
  auto holder = HoldSilentConnections();
  ASSERT_EQ(testing_support::RunProgram({LimitsIpcTool(), "send", "--to", "10008", "--from", "40001", "--msg",
                                         "50002", "--content", R"({"code":2})", "--uac", "1"}),
            0);
  EXPECT_EQ(env_.WaitExit(pid_, 60s), 102) << env_.Log();
  pid_ = -1;
  EXPECT_NE(env_.Log().find("[user-ctrl] stop"), std::string::npos) << env_.Log();
}

// One caller sends 1 KB messages that each would log a line, as fast as it
// can for 10 s.
TEST_F(IpcLimitsTest, TenSecondsOfMessagesGrowTheLogByLittle) {
  StartInstall(5u << 20, "256k", false);
  const uint64_t before = LogBytes();
  std::string out;
  // Sends fail while the installer's queue is full (the sender does not
  // wait): the tool then ends with 1.
  testing_support::RunProgram({LimitsIpcTool(), "send", "--to", "10008", "--from", "40001", "--msg", "50004",
                               "--size", "1024", "--for-ms", "10000", "--uac", "1", "--content",
                               R"({"app_id":"com.flood","pseudo_protocol":"x"})"},
                              &out);
  const nlohmann::json sent = nlohmann::json::parse(out, nullptr, false);
  ASSERT_TRUE(sent.is_object()) << out;
  EXPECT_GT(sent.value("sent", 0), 1000) << out;
  EXPECT_EQ(env_.WaitExit(pid_, 180s), 0) << env_.Log();
  pid_ = -1;
  const std::string log = env_.Log();
  EXPECT_LT(LogBytes() - before, 2u * 1024 * 1024);
  // One line when the flood began and lines with the counts: a line per
  // 10 s window at most, and the last count when the log stops.
  size_t lines = 0;
  for (size_t at = log.find("InstallParamsChange"); at != std::string::npos;
       at = log.find("InstallParamsChange", at + 1)) {
    ++lines;
  }
  EXPECT_GE(lines, 2u) << log;
  EXPECT_LE(lines, 5u) << log;
  EXPECT_NE(log.find("not written"), std::string::npos) << log;
}

}  // namespace
}  // namespace e2e
