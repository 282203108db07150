// Control commands under pressure, from callers speaking the installer's
// IPC channel as the store would: a stop is applied however hard other
// callers flood the channel with pauses and resumes, a stop sent the moment
// the channel appears is kept until the run can apply it, and a caller
// pausing thousands of times a second costs the installer no thread or
// descriptor per pause.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "e2e_install_env.h"
#include "support/child_process.h"

namespace e2e {
namespace {


std::string FloodIpcTool() { return (testing_support::BuildDir() / "tests/tools/ipc_tool/ipc_tool").string(); }

// A caller sending the commands `codes` in turn to `to` for `for_ms` (at
// most `rate` a second when not 0), then staying alive.
std::vector<std::string> Flooder(const std::string& to, const std::vector<int>& codes, int for_ms,
                                 const std::string& source = "", int rate = 0) {
  nlohmann::json contents = nlohmann::json::array();
  for (int code : codes) {
    nlohmann::json command = {{"code", code}};
    if (!source.empty()) command["source"] = source;
    contents.push_back(command);
  }
  std::vector<std::string> argv = {FloodIpcTool(), "send", "--to", to, "--from", "40001", "--msg", "50002",
                                   "--contents", contents.dump(), "--for-ms", std::to_string(for_ms), "--uac", "1",
                                   "--stay-ms", "300000"};
  if (rate > 0) argv.insert(argv.end(), {"--rate", std::to_string(rate)});
  return argv;
}

// One command, sent again until the installer's channel takes it.
std::vector<std::string> OneCommand(int code, const std::string& source = "") {
  nlohmann::json command = {{"code", code}};
  if (!source.empty()) command["source"] = source;
  return {FloodIpcTool(), "send", "--to", "10008", "--from", "40001", "--msg", "50002", "--content", command.dump(),
          "--uac", "1", "--until-sent-ms", "60000"};
}

size_t EntriesIn(const fs::path& folder) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

// The most threads and descriptors a process had while it was watched.
class PeakCounts {
 public:
  explicit PeakCounts(pid_t pid)
      : proc_("/proc/" + std::to_string(pid)), thread_([this] {
          while (!stop_.load()) {
            threads_ = std::max(threads_.load(), EntriesIn(proc_ / "task"));
            descriptors_ = std::max(descriptors_.load(), EntriesIn(proc_ / "fd"));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~PeakCounts() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  size_t threads() const { return threads_.load(); }
  size_t descriptors() const { return descriptors_.load(); }

 private:
  fs::path proc_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> threads_{0};
  std::atomic<size_t> descriptors_{0};
  std::thread thread_;
};

// A silent run whose one package downloads slowly, up to its download.
class ControlFloodTest : public ::testing::Test {
 protected:
  void StartInstall(const std::vector<std::string>& args, bool at_file_limit = false) {
    testing_support::PackageSpec spec;
    spec.padding_bytes = 3u << 20;
    env_.AddPackage(spec);
    env_.StartServers({}, "128k");
    env_.Stamp();
    std::vector<std::string> all = {"--mode", "2"};
    all.insert(all.end(), args.begin(), args.end());
    if (at_file_limit) {
      rlimit own{};
      ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
      if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 1024) GTEST_SKIP() << "hard limit below 1024";
      all.insert(all.begin(), {"--nofile=1024:", env_.program()});
      pid_ = testing_support::SpawnProgram("/usr/bin/prlimit", all);
    } else {
      pid_ = env_.Spawn(all);
    }
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(env_.WaitFor([&] { return env_.Log().find("start download") != std::string::npos; }, 60s))
        << env_.Log();
  }
  void TearDown() override {
    if (pid_ > 0) env_.WaitExit(pid_, 1s);  // killed when still running
  }
  bool Logged(const std::string& line) {
    return env_.WaitFor([&] { return env_.Log().find(line) != std::string::npos; }, 60s);
  }

  InstallEnv env_;
  pid_t pid_ = -1;
};

struct FloodCase {
  std::string name;
  std::vector<int> codes;  // what each flooding caller sends in turn
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

const FloodCase kFloods[] = {
    {"PauseAndResume", {1, 0}},
    {"PausesOnly", {1}},
};

class StopUnderFloodTest : public ControlFloodTest, public ::testing::WithParamInterface<FloodCase> {};

// Three callers send commands as fast as they can for 8 s (and stay); a
// fourth sends one stop while they do: the run ends cancelled.
TEST_P(StopUnderFloodTest, AStopFromAnotherCallerEndsTheRun) {
  StartInstall({});
  std::vector<std::unique_ptr<testing_support::ChildProcess>> flooders;
  for (int i = 0; i < 3; ++i) {
    flooders.push_back(std::make_unique<testing_support::ChildProcess>(Flooder("10008", GetParam().codes, 8000)));
  }
  ASSERT_TRUE(Logged("[user-ctrl] pause")) << env_.Log();
  testing_support::ChildProcess stopper(OneCommand(2));
  EXPECT_EQ(stopper.Wait(90s), 0);
  EXPECT_EQ(env_.WaitExit(pid_, 90s), 102) << env_.Log();
  pid_ = -1;
  EXPECT_NE(env_.Log().find("[user-ctrl] stop"), std::string::npos) << env_.Log();
}

INSTANTIATE_TEST_SUITE_P(Floods, StopUnderFloodTest, ::testing::ValuesIn(kFloods),
                         [](const ::testing::TestParamInfo<FloodCase>& info) { return info.param.name; });

// The stop query of a download-only run, under the same flood: answered, or
// at least applied; either way the run ends cancelled.
TEST_F(ControlFloodTest, AStopQueryUnderAFloodIsAppliedOrAnswered) {
  StartInstall({"--install-action", "1", "--sdk-product", "Toolbay"});
  std::vector<std::unique_ptr<testing_support::ChildProcess>> flooders;
  for (int i = 0; i < 3; ++i) {
    flooders.push_back(
        std::make_unique<testing_support::ChildProcess>(Flooder("10011", {1, 0}, 8000, "Toolbay")));
  }
  ASSERT_TRUE(Logged("[user-ctrl] pause")) << env_.Log();
  std::string out;
  testing_support::RunProgram({FloodIpcTool(), "query", "--to", "10011", "--query", "50001", "--payload",
                               nlohmann::json{{"channel_id", kChannel}}.dump(), "--timeout-ms", "10000"},
                              &out);
  EXPECT_EQ(env_.WaitExit(pid_, 90s), 102) << "query: " << out << "\n" << env_.Log();
  pid_ = -1;
  EXPECT_NE(env_.Log().find("[user-ctrl] stop"), std::string::npos) << env_.Log();
}

// A stop sent the moment the installer's channel appears, before the run
// has its front end or its install: kept until they exist, and the run
// ends cancelled, silent and windowed (without a display).
struct EarlyStopCase {
  std::string name;
  std::vector<std::string> args;
};

void PrintTo(const EarlyStopCase& c, std::ostream* os) { *os << c.name; }

class EarlyStopTest : public ::testing::TestWithParam<EarlyStopCase> {
 protected:
  void SetUp() override { ::unsetenv("DISPLAY"); }
};

TEST_P(EarlyStopTest, AStopAsTheChannelAppearsEndsTheRunCancelled) {
  InstallEnv env;
  testing_support::PackageSpec spec;
  spec.padding_bytes = 1u << 20;
  env.AddPackage(spec);
  env.StartServers({}, "256k");
  env.Stamp();
  // The caller waits for the channel and sends the moment it is there.
  testing_support::ChildProcess stopper(OneCommand(2));
  const pid_t pid = env.Spawn(GetParam().args);
  EXPECT_EQ(stopper.Wait(90s), 0);
  EXPECT_EQ(InstallEnv::WaitExit(pid, 90s), 102) << env.Log();
  const std::string log = env.Log();
  EXPECT_NE(log.find("[user-ctrl] stop"), std::string::npos) << log;
  EXPECT_EQ(log.find("install_task exit, error_code: 103"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Modes, EarlyStopTest,
                         ::testing::Values(EarlyStopCase{"Silent", {"--mode", "2"}}, EarlyStopCase{"Windowed", {}}),
                         [](const ::testing::TestParamInfo<EarlyStopCase>& info) { return info.param.name; });

// A caller that stays alive pausing 4000 times a second for 6 s, at the
// usual limit of 1024 open files; then another caller resumes. The run
// ends as it would have, and the installer's threads and descriptors stay
// within a few of what it had before.
TEST_F(ControlFloodTest, ThousandsOfPausesASecondCostNoThreadOrDescriptorEach) {
  StartInstall({}, /*at_file_limit=*/true);
  const fs::path proc = "/proc/" + std::to_string(pid_);
  const size_t threads_before = EntriesIn(proc / "task");
  const size_t descriptors_before = EntriesIn(proc / "fd");
  PeakCounts peak(pid_);
  const fs::path out = env_.sysroot().path() / "pauser.out";
  testing_support::ChildProcess pauser(Flooder("10008", {1}, 6000, "", 4000), out.string());
  // The flood is over once the pauser has printed its line; it stays alive.
  ASSERT_TRUE(env_.WaitFor([&] { return testing_support::ReadFileText(out).find("\"sent\"") != std::string::npos; },
                           120s))
      << env_.Log();
  const nlohmann::json sent = nlohmann::json::parse(testing_support::ReadFileText(out), nullptr, false);
  EXPECT_GT(sent.value("sent", 0), 4000) << sent;
  EXPECT_NE(env_.Log().find("[user-ctrl] pause"), std::string::npos) << env_.Log();
  ASSERT_EQ(testing_support::RunProgram(OneCommand(0)), 0);
  EXPECT_EQ(env_.WaitExit(pid_, 180s), 0) << env_.Log();
  pid_ = -1;
  peak.Stop();
  // Tens, not hundreds: what the run itself had, a watcher thread and its
  // process handles, the connections the channel holds at a time.
  EXPECT_LE(peak.threads(), threads_before + 8) << "before " << threads_before;
  EXPECT_LE(peak.descriptors(), descriptors_before + 48) << "before " << descriptors_before;
}

}  // namespace
}  // namespace e2e
