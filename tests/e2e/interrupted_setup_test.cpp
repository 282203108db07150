// A run stopped while a package is checked, unpacked or its Setup runs: the stop waits for Setup a
// bounded time or ends its process group, the run ends as canceled, and the
// install record it leaves makes the next run install the product whole,
// even when Setup outlived the installer and put the files in place alone.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "e2e_install_env.h"
#include "platform/child_launch.h"

namespace e2e {
namespace {

const std::string kProductKey = "SOFTWARE\\Corvane\\PlayHarbor";
const std::string kUninstallEntryKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\PlayHarbor";

// The silent installer in a process group of its own, as a terminal starts
// a program, so that a Ctrl-C can go to the whole group.
pid_t SpawnInOwnGroup(const InstallEnv& env) {
  platform::LaunchSpec spec;
  spec.program = env.program();
  spec.argv = {env.program(), "--mode", "2"};
  spec.own_process_group = true;
  platform::LaunchedChild child;
  if (platform::LaunchChild(spec, &child) != 0) return -1;
  return child.pid;
}

struct StopCase {
  std::string name;
  nlohmann::json behaviour;  // <sysroot>/standins/Setup.exe.behaviour.json
  // Sends the stop to the installer.
  std::function<void(pid_t)> stop;
  bool own_group;
  std::string stop_log_line;
  bool setup_installs_alone;  // Setup finishes after the installer ended
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

std::vector<StopCase> StopCases() {
  return {
      {"TermWhileSetupOutlivesTheInstaller",
       {{"delay_ms", 4000}, {"outlive_installer", true}},
       [](pid_t pid) { ::kill(pid, SIGTERM); },
       false,
       "setup still running after 1000 ms, ending its process group",
       true},
      {"TermWhileSetupEndsWithinTheWait",
       {{"delay_ms", 600}},
       [](pid_t pid) { ::kill(pid, SIGTERM); },
       false,
       "setup ended within the wait",
       false},
      {"CtrlCToTheWholeGroupWhileSetupRuns",
       {{"delay_ms", 30000}},
       [](pid_t pid) { ::kill(-pid, SIGINT); },
       true,
       "setup still running after 1000 ms, ending its process group",
       false},
  };
}

class InterruptedSetupTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(InterruptedSetupTest, StopIsACancelAndTheNextRunInstallsWhole) {
  const StopCase& c = GetParam();
  InstallEnv env;
  env.AddPackage(testing_support::PackageSpec());
  env.StartServers();
  env.Stamp();
  env.sysroot().WriteJson("standins/Setup.exe.behaviour.json", c.behaviour);

  const pid_t pid = c.own_group ? SpawnInOwnGroup(env) : env.Spawn({"--mode", "2"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(InstallEnv::WaitFor([&] { return !env.StandinLines("Setup.exe.jsonl").empty(); }, 30s)) << env.Log();
  c.stop(pid);
  EXPECT_EQ(InstallEnv::WaitExit(pid, 20s), 102) << env.Log();
  std::string log = env.Log();
  EXPECT_NE(log.find(c.stop_log_line), std::string::npos) << log;
  EXPECT_NE(log.find("NotifyCancel"), std::string::npos) << log;
  EXPECT_NE(log.find("install_task exit, success"), std::string::npos) << log;
  // The record outlives the failed first install's key removal; nothing
  // of the registration was written.
  EXPECT_EQ(env.Registry("HKLM", kProductKey, "InstallInProgress"), InstallEnv::Qword(1));
  EXPECT_TRUE(env.Registry("HKLM", kProductKey, "InstallPath").empty());
  EXPECT_TRUE(env.Registry("HKLM", kUninstallEntryKey, "DisplayVersion").empty());

  if (c.setup_installs_alone) {
    ASSERT_TRUE(InstallEnv::WaitFor([&] { return !env.StandinLines("Setup.exe.finished.jsonl").empty(); }, 30s));
    EXPECT_EQ(env.Registry("HKCU", kProductKey + "\\PlayHarborEmulator", "Version"), InstallEnv::Sz(kVersion));
    EXPECT_FALSE(env.FindFiles("PlayHarborEmulator.exe").empty());
  }

  // The next run, with a Setup that does its work at once.
  ExpectTheNextRunInstallsWhole(env);
}

// A stop while a package is unpacked, or while its entries are checked
// before that: the engine runs in a group of its own, so the run ends it and
// ends canceled, not with a broken unpack nor a forced exit.
struct UnpackStopCase {
  std::string name;
  std::string engine_words;  // the engine's first two words in the run that is stopped
  bool to_group;             // a Ctrl-C to the installer's whole group; else SIGTERM to it alone
};

void PrintTo(const UnpackStopCase& c, std::ostream* os) { *os << c.name; }

class InterruptedUnpackTest : public ::testing::TestWithParam<UnpackStopCase> {};

TEST_P(InterruptedUnpackTest, StopIsACancel) {
  const UnpackStopCase& c = GetParam();
  InstallEnv env;
  env.AddPackage(testing_support::PackageSpec());
  env.StartServers();
  env.Stamp();
  // An engine that, once it reaches that run, says so and takes its time.
  const fs::path marker = env.sysroot().path() / "engine-reached";
  const fs::path engine = env.WriteEngineStandin(
      "slow-7zz", "if [ \"$1 $2\" = '" + c.engine_words + "' ]; then : > '" + marker.string() + "'; sleep 30; fi");
  ::setenv("VELMARS_7ZZ", engine.c_str(), 1);
  const pid_t pid = c.to_group ? SpawnInOwnGroup(env) : env.Spawn({"--mode", "2"});
  ::unsetenv("VELMARS_7ZZ");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(InstallEnv::WaitFor([&] { return fs::exists(marker); }, 30s)) << env.Log();
  ::kill(c.to_group ? -pid : pid, c.to_group ? SIGINT : SIGTERM);
  EXPECT_EQ(InstallEnv::WaitExit(pid, 20s), 102) << env.Log();
  std::string log = env.Log();
  EXPECT_NE(log.find("stopped during unpacking"), std::string::npos) << log;
  EXPECT_EQ(log.find("extract file fail"), std::string::npos) << log;
  EXPECT_TRUE(env.StandinLines("Setup.exe.jsonl").empty());
  EXPECT_TRUE(env.Registry("HKLM", kUninstallEntryKey, "DisplayVersion").empty());

  ASSERT_EQ(env.RunSilent(), 0) << env.Log();
  EXPECT_EQ(env.Registry("HKLM", kUninstallEntryKey, "DisplayVersion"), InstallEnv::Sz(kVersion));
}

INSTANTIATE_TEST_SUITE_P(Table, InterruptedUnpackTest,
                         ::testing::Values(UnpackStopCase{"CtrlCToTheWholeGroupWhileUnpacking", "x -y", true},
                                           UnpackStopCase{"TermWhileTheEntriesAreChecked", "l -slt", false}),
                         [](const ::testing::TestParamInfo<UnpackStopCase>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Table, InterruptedSetupTest, ::testing::ValuesIn(StopCases()),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
