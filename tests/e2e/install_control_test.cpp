// Whole silent runs controlled over IPC by callers the kernel names: pause,
// resume and stop take effect in the order they came, a stop is final and
// ends everything Setup started, and a pause whose caller has gone does not
// hold the run for good.
#include <gtest/gtest.h>

#include <cstdio>

#include <signal.h>

#include <fstream>
#include <functional>

#include "e2e_install_env.h"
#include "support/child_process.h"

namespace e2e {
namespace {

const std::string kControlProductKey = "SOFTWARE\\Corvane\\PlayHarbor";
const std::string kControlUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\PlayHarbor";
// Where the machine keeps HKEY_CLASSES_ROOT's PlayHarbor: the URL protocol.
const std::string kControlUrlProtocolKey = "Software\\Classes\\PlayHarbor";

std::string ControlIpcTool() { return (testing_support::BuildDir() / "tests/tools/ipc_tool/ipc_tool").string(); }

// ipc_tool sending the control commands `contents` in turn (`rounds`
// times), then staying alive `stay`; `extra` adds options.
std::vector<std::string> ControlSequence(const nlohmann::json& contents, int rounds, std::chrono::milliseconds stay,
                                         const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {ControlIpcTool(), "send",       "--to",      "10008",
                                   "--from",         "40001",      "--msg",     "50002",
                                   "--contents",     contents.dump(), "--count", std::to_string(rounds),
                                   "--uac",          "1",          "--stay-ms", std::to_string(stay.count())};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

std::string ReadText(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Gone for good or only a zombie waiting to be reaped.
bool ProcessEnded(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close, 4, ") Z ") == 0;
}

// The pid a stand-in recorded in the first line of `file`.
pid_t RecordedPid(const InstallEnv& env, const std::string& file) {
  const auto lines = env.StandinLines(file);
  return lines.empty() || !lines.front().contains("pid") ? -1 : lines.front()["pid"].get<pid_t>();
}

// A silent run whose one package downloads slowly.
// How many commands the log's lines of `what` stand for: repeated lines are
// written at most once a window, each with the number left out before it
// (" (N more like it not written)"), the rest of a burst in a count line
// ("<what>: N more not written since its last line").
size_t CommandsLogged(const std::string& log, const std::string& what) {
  size_t commands = 0;
  for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) {
    const std::string rest = log.substr(at + what.size(), log.find('\n', at) - at - what.size());
    unsigned long long n = 0;
    if (std::sscanf(rest.c_str(), ": %llu more not written", &n) == 1) {
      commands += n;
    } else {
      commands += 1;
      if (std::sscanf(rest.c_str(), " (%llu more like it not written)", &n) == 1) commands += n;
    }
  }
  return commands;
}

class SlowDownloadControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::PackageSpec spec;
    spec.padding_bytes = 3u << 20;
    env_.AddPackage(spec);
    env_.StartServers({}, "256k");
    env_.Stamp();
    pid_ = env_.Spawn({"--mode", "2"});
    // The download runs once its temporary file exists.
    ASSERT_TRUE(env_.WaitFor([&] { return !env_.FindFiles(".ranger").empty(); }, 60s)) << env_.Log();
  }
  void TearDown() override {
    if (pid_ > 0) env_.WaitExit(pid_, 1s);  // killed when still running
  }

  InstallEnv env_;
  pid_t pid_ = -1;
};

TEST_F(SlowDownloadControlTest, BurstsOfPauseAndResumeFromALiveCallerEndRunning) {
  // Three bursts of 100 commands, each ending with a resume, from callers
  // that stay alive.
  std::vector<std::unique_ptr<testing_support::ChildProcess>> callers;
  for (int burst = 0; burst < 3; ++burst) {
    const fs::path out = env_.sysroot().path() / ("burst" + std::to_string(burst) + ".out");
    callers.push_back(std::make_unique<testing_support::ChildProcess>(
        ControlSequence(nlohmann::json::array({{{"code", 1}}, {{"code", 0}}}), 50, 300s), out.string()));
    ASSERT_TRUE(env_.WaitFor([&] { return ReadText(out).find("\"sent\":100") != std::string::npos; }, 60s))
        << ReadText(out);
  }
  EXPECT_EQ(env_.WaitExit(pid_, 150s), 0) << env_.Log();
  pid_ = -1;
  const std::string log = env_.Log();
  // Every command was applied, the last one a resume (the run ended by
  // itself, not paused for good).
  EXPECT_EQ(CommandsLogged(log, "[user-ctrl] pause"), 150u) << log;
  EXPECT_EQ(CommandsLogged(log, "[user-ctrl] resume"), 150u) << log;
  EXPECT_EQ(log.find("that paused the install ha"), std::string::npos) << log;
}

// A pause that names no process, from a sender that ends at once: the
// kernel names the sender, whose absence ends the pause as its stop would.
TEST_F(SlowDownloadControlTest, PauseWithoutPidFromASenderGoneAtOnceLetsTheRunEnd) {
  testing_support::ChildProcess caller(ControlSequence(nlohmann::json::array({{{"code", 1}}}), 1, 0ms, {"--no-pid"}));
  const pid_t caller_pid = caller.pid();
  ASSERT_EQ(caller.Wait(30s), 0);
  EXPECT_EQ(env_.WaitExit(pid_, 60s), 102) << env_.Log();
  pid_ = -1;
  const std::string log = env_.Log();
  EXPECT_NE(log.find("[user-ctrl] pause"), std::string::npos) << log;
  EXPECT_NE(log.find("[user-ctrl] the caller " + std::to_string(caller_pid) + " that paused the install ha"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("install_task exit, success"), std::string::npos) << log;
}

// Stops during Setup, whose helper in Setup's process group would outlive
// it: the run ends canceled within the exit wait, and neither Setup nor the
// helper runs on.
struct SetupStopCase {
  std::string name;
  nlohmann::json behaviour;  // <sysroot>/standins/Setup.exe.behaviour.json
  // Sends the stop; the caller it may start stays until the test ends.
  std::function<std::unique_ptr<testing_support::ChildProcess>(pid_t)> stop;
};

void PrintTo(const SetupStopCase& c, std::ostream* os) { *os << c.name; }

std::vector<SetupStopCase> SetupStopCases() {
  auto stop_then_resume = [](pid_t) {
    return std::make_unique<testing_support::ChildProcess>(
        ControlSequence(nlohmann::json::array({{{"code", 2}}, {{"code", 0}}}), 1, 300s));
  };
  auto stop_then_pause = [](pid_t) {
    return std::make_unique<testing_support::ChildProcess>(
        ControlSequence(nlohmann::json::array({{{"code", 2}}, {{"code", 1}}}), 1, 300s));
  };
  auto term = [](pid_t pid) {
    ::kill(pid, SIGTERM);
    return std::unique_ptr<testing_support::ChildProcess>();
  };
  const nlohmann::json slow_setup = {{"delay_ms", 60000}, {"helper_ms", 60000}};
  const nlohmann::json setup_ends_at_stop = {{"exit_at_stop", true}, {"helper_ms", 60000}};
  return {
      {"StopThenResumeWhileSetupRuns", slow_setup, stop_then_resume},
      {"StopThenPauseWhileSetupRuns", slow_setup, stop_then_pause},
      {"StopThenResumeAsSetupEndsByItself", setup_ends_at_stop, stop_then_resume},
      {"TermAsSetupEndsByItself", setup_ends_at_stop, term},
  };
}

class SetupStopTest : public ::testing::TestWithParam<SetupStopCase> {};

TEST_P(SetupStopTest, StopEndsTheRunAndEverythingSetupStarted) {
  const SetupStopCase& c = GetParam();
  InstallEnv env;
  env.AddPackage(testing_support::PackageSpec());
  env.StartServers();
  env.Stamp();
  env.sysroot().WriteJson("standins/Setup.exe.behaviour.json", c.behaviour);

  const pid_t pid = env.Spawn({"--mode", "2"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(InstallEnv::WaitFor([&] { return RecordedPid(env, "Setup.exe.helper.jsonl") > 0; }, 60s)) << env.Log();
  const pid_t setup = RecordedPid(env, "Setup.exe.jsonl");
  const pid_t helper = RecordedPid(env, "Setup.exe.helper.jsonl");
  ASSERT_GT(setup, 0);
  const auto caller = c.stop(pid);
  EXPECT_EQ(InstallEnv::WaitExit(pid, 60s), 102) << env.Log();
  const std::string log = env.Log();
  EXPECT_NE(log.find("NotifyCancel"), std::string::npos) << log;
  EXPECT_NE(log.find("install_task exit, success"), std::string::npos) << log;

  EXPECT_TRUE(InstallEnv::WaitFor([&] { return ProcessEnded(setup) && ProcessEnded(helper); }, 30s))
      << "setup " << setup << " helper " << helper << "\n" << log;
  // Nothing of what they would have done happened.
  EXPECT_TRUE(env.StandinLines("Setup.exe.helper_done.jsonl").empty());
  EXPECT_NE(env.Registry("HKCU", kControlProductKey + "\\PlayHarborEmulator", "Version"), InstallEnv::Sz(kVersion));
  for (const fs::path& file : env.FindFiles("PlayHarborEmulator.exe")) {
    EXPECT_EQ(file.string().find("/Application/"), std::string::npos) << file;  // Setup's target
  }
  EXPECT_EQ(env.Registry("HKLM", kControlProductKey, "InstallInProgress"), InstallEnv::Qword(1));
}

INSTANTIATE_TEST_SUITE_P(Table, SetupStopTest, ::testing::ValuesIn(SetupStopCases()),
                         [](const ::testing::TestParamInfo<SetupStopCase>& info) { return info.param.name; });

// Runs the installer once with the fault shim loaded as `fault` says.
pid_t SpawnWithFault(InstallEnv& env, const std::string& fault, const std::string& sql, const std::string& after) {
  const std::string shim = (testing_support::BuildDir() / "tests/tools/fault_shim/libfault_shim.so").string();
  ::setenv("LD_PRELOAD", shim.c_str(), 1);
  ::setenv("VELMARS_FAULT", fault.c_str(), 1);
  ::setenv("VELMARS_FAULT_SQL", sql.c_str(), 1);
  if (!after.empty()) ::setenv("VELMARS_FAULT_AFTER", after.c_str(), 1);
  const pid_t pid = env.Spawn({"--mode", "2"});
  for (const char* name : {"LD_PRELOAD", "VELMARS_FAULT", "VELMARS_FAULT_SQL", "VELMARS_FAULT_AFTER"}) ::unsetenv(name);
  return pid;
}

// A stop during a Setup that then installs alone, and a forced exit of the
// installer as it removes the product's keys, after the machine's tree and
// before the user's: the record is still there, and the next run installs
// whole instead of taking Setup's files for a finished install.
TEST(InstallRecordTest, RecordSurvivesAForcedExitWhileTheKeysAreRemoved) {
  InstallEnv env;
  env.AddPackage(testing_support::PackageSpec());
  env.StartServers();
  env.Stamp();
  env.sysroot().WriteJson("standins/Setup.exe.behaviour.json",
                          {{"outlive_installer", true}, {"install_when_installer_gone", true}});
  const pid_t pid =
      SpawnWithFault(env, "registry_sql:1:kill", "DELETE FROM reg_values WHERE hive = 'HKCU'", "stopped during setup");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(InstallEnv::WaitFor([&] { return !env.StandinLines("Setup.exe.jsonl").empty(); }, 60s)) << env.Log();
  ::kill(pid, SIGTERM);
  EXPECT_EQ(InstallEnv::WaitExit(pid, 60s), -1) << env.Log();  // killed by the fault
  const std::string log = env.Log();
  EXPECT_NE(log.find("stopped during setup"), std::string::npos) << log;
  EXPECT_EQ(log.find("NotifyCancel"), std::string::npos) << log;
  // Setup did its work alone once the installer was gone.
  ASSERT_TRUE(InstallEnv::WaitFor([&] { return !env.StandinLines("Setup.exe.finished.jsonl").empty(); }, 60s));
  EXPECT_EQ(env.Registry("HKLM", kControlProductKey, "InstallInProgress"), InstallEnv::Qword(1));
  EXPECT_TRUE(env.Registry("HKLM", kControlProductKey, "InstallPath").empty());
  ExpectTheNextRunInstallsWhole(env);
}

// The record cannot be cleared after an install: the run is not counted as
// finished (4), what it registered goes (the product's keys with the
// client's version and the auto-start switches, the uninstall entry, the URL
// protocol) and the record stays, so no later run takes a working install
// for an unfinished one and the product does not look installed; the next
// run installs whole.
TEST(InstallRecordTest, ARecordThatCannotBeClearedFailsTheRun) {
  InstallEnv env;
  env.AddPackage(testing_support::PackageSpec());
  env.StartServers();
  env.Stamp();
  const pid_t pid = SpawnWithFault(
      env, "registry_sql:1:busy",
      "DELETE FROM reg_values WHERE hive = 'HKLM' AND path = 'SOFTWARE\\Corvane\\PlayHarbor' AND name = "
      "'InstallInProgress'",
      "");
  ASSERT_GT(pid, 0);
  EXPECT_EQ(InstallEnv::WaitExit(pid, 120s), 4) << env.Log();
  const std::string log = env.Log();
  EXPECT_NE(log.find("clear install record fail"), std::string::npos) << log;
  EXPECT_NE(log.find("set post registery success"), std::string::npos) << log;
  EXPECT_EQ(env.Registry("HKLM", kControlProductKey, "InstallInProgress"), InstallEnv::Qword(1));
  EXPECT_TRUE(env.Registry("HKLM", kControlProductKey, "Version").empty());
  EXPECT_TRUE(env.Registry("HKCU", kControlProductKey, "Version").empty());
  EXPECT_EQ(env.RegistryBelow("HKLM", kControlProductKey), kControlProductKey + "\\InstallInProgress");
  // The user's side keeps only what the way out writes whatever the result
  // (the links of a silent run, the IPC counters).
  for (const char* sub : {"\\PlayHarborEmulator", "\\Settings"}) {
    EXPECT_EQ(env.RegistryBelow("HKCU", kControlProductKey + sub), "") << sub;
  }
  EXPECT_TRUE(env.Registry("HKCU", kControlProductKey + "\\Mark", "bugfix.switch.autostart.mark").empty());
  EXPECT_EQ(env.RegistryBelow("HKLM", kControlUninstallKey), "");
  EXPECT_EQ(env.RegistryBelow("HKLM", kControlUrlProtocolKey), "");
  ExpectTheNextRunInstallsWhole(env);
  EXPECT_NE(env.RegistryBelow("HKLM", kControlUrlProtocolKey), "");
}

}  // namespace
}  // namespace e2e
