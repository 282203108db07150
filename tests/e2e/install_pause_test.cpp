// Whole silent runs paused over IPC while a package downloads slowly: the
// pause holds until the caller's resume, and a run whose pausing caller
// goes away ends as that caller's stop would end it.
#include <gtest/gtest.h>

#include <signal.h>

#include "e2e_install_env.h"
#include "platform/file_io.h"
#include "support/child_process.h"

namespace e2e {
namespace {

std::string PauseIpcTool() { return (testing_support::BuildDir() / "tests/tools/ipc_tool/ipc_tool").string(); }

// ipc_tool sending one control command to the installer; it stays alive
// `stay` after sending.
std::vector<std::string> ControlCommand(int code, std::chrono::milliseconds stay = 0ms) {
  return {PauseIpcTool(), "send", "--to", "10008", "--from", "40001", "--msg", "50002", "--content",
          nlohmann::json{{"code", code}}.dump(), "--uac", "1", "--stay-ms", std::to_string(stay.count())};
}

class InstallPauseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::PackageSpec spec;
    spec.padding_bytes = 3u << 20;
    package_ = env_.AddPackage(spec);
    env_.StartServers({}, "256k");
    env_.Stamp();
    pid_ = env_.Spawn({"--mode", "2"});
    // The download runs once its temporary file exists.
    ASSERT_TRUE(env_.WaitFor([&] { return !env_.FindFiles(".ranger").empty(); }, 60s)) << env_.Log();
    partial_ = env_.FindFiles(".ranger").front();
  }
  void TearDown() override {
    if (pid_ > 0) env_.WaitExit(pid_, 1s);  // killed when still running
  }
  bool Logged(const std::string& line, std::chrono::milliseconds limit = 20s) {
    return env_.WaitFor([&] { return env_.Log().find(line) != std::string::npos; }, limit);
  }

  InstallEnv env_;
  testing_support::BuiltPackage package_;
  pid_t pid_ = -1;
  fs::path partial_;
};

TEST_F(InstallPauseTest, APauseHoldsUntilTheCallerResumes) {
  testing_support::ChildProcess caller(ControlCommand(1, 120s));
  ASSERT_TRUE(Logged("[user-ctrl] pause")) << env_.Log();
  std::this_thread::sleep_for(500ms);  // cached bytes reach the disk
  const uint64_t paused_at = platform::AllocatedBytes(partial_);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(platform::AllocatedBytes(partial_), paused_at);
  EXPECT_LT(paused_at, package_.size);
  const std::string log = env_.Log();
  EXPECT_EQ(log.find("resume ranger"), std::string::npos) << log;
  EXPECT_EQ(log.find("restart ranger"), std::string::npos) << log;

  ASSERT_EQ(testing_support::RunProgram(ControlCommand(0)), 0);
  EXPECT_EQ(env_.WaitExit(pid_, 90s), 0) << env_.Log();
  pid_ = -1;
  EXPECT_EQ(env_.Log().find("that paused the install has gone"), std::string::npos);
}

TEST_F(InstallPauseTest, ACallerThatGoesAwayWhilePausedStopsTheRun) {
  testing_support::ChildProcess caller(ControlCommand(1, 120s));
  ASSERT_TRUE(Logged("[user-ctrl] pause")) << env_.Log();
  const pid_t caller_pid = caller.pid();
  caller.Signal(SIGKILL, 5s);
  EXPECT_EQ(env_.WaitExit(pid_, 30s), 102) << env_.Log();
  pid_ = -1;
  EXPECT_NE(env_.Log().find("[user-ctrl] the caller " + std::to_string(caller_pid) +
                            " that paused the install has gone, stop"),
            std::string::npos)
      << env_.Log();
}

}  // namespace
}  // namespace e2e
