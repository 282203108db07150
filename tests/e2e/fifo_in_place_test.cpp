// Whole silent runs on a machine where a FIFO stands in place of one of the
// installer's files (a process of the same user can put one there). No open
// may wait on it: the run ends by itself, with 0 where only analytics, the
// ids, the firewall store or the log are touched and 101 with the reason
// for the machine's settings; and SIGTERM ends any such run through the
// normal exit.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "e2e_install_env.h"
#include "platform/special_folders.h"
#include "platform/winpath.h"
#include "support/child_process.h"

namespace e2e {
namespace {

fs::path HostIn(InstallEnv& env, platform::Folder folder, const std::string& below) {
  return env.sysroot().Host(platform::winpath::Join(platform::SpecialFolderPath(folder), below));
}

struct FifoCase {
  std::string name;
  std::function<fs::path(InstallEnv&)> where;
  int exit_code;
  std::string log_line;     // in the product log ("" for none checked)
  std::string stderr_text;  // on stderr ("" for none checked)
};

void PrintTo(const FifoCase& c, std::ostream* os) { *os << c.name; }

class FifoInPlaceTest : public ::testing::TestWithParam<FifoCase> {
 protected:
  // A machine ready for a silent install, with the case's FIFO in place.
  void Prepare() {
    env_.AddPackage({});
    env_.StartServers();
    env_.Stamp();
    const fs::path fifo = GetParam().where(env_);
    fs::create_directories(fifo.parent_path());
    std::error_code ec;
    fs::remove(fifo, ec);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
  }

  InstallEnv env_;
};

TEST_P(FifoInPlaceTest, RunEndsByItself) {
  const FifoCase& c = GetParam();
  Prepare();
  const fs::path output = env_.sysroot().path() / "output.txt";
  testing_support::ChildProcess run({env_.program(), "--mode", "2"}, output.string());
  ASSERT_TRUE(run.started());
  // -1 would be a signal, or no end within the (generous) limit.
  EXPECT_EQ(run.Wait(std::chrono::seconds(90)), c.exit_code);
  if (!c.log_line.empty()) {
    EXPECT_NE(env_.Log().find(c.log_line), std::string::npos) << env_.Log().substr(0, 4000);
  }
  if (!c.stderr_text.empty()) {
    const std::string printed = testing_support::ReadFileText(output);
    EXPECT_NE(printed.find(c.stderr_text), std::string::npos) << printed;
  }
}

// True once `pid` catches SIGTERM (its close-request handler is in place)
// or has ended.
bool CatchesTermOrEnded(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("State:", 0) == 0 && line.find('Z') != std::string::npos) return true;
    if (line.rfind("SigCgt:", 0) == 0) {
      const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
      return (caught >> (SIGTERM - 1)) & 1;
    }
  }
  return true;  // gone
}

TEST_P(FifoInPlaceTest, SigtermEndsTheRun) {
  Prepare();
  testing_support::ChildProcess run({env_.program(), "--mode", "2"});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(InstallEnv::WaitFor([&] { return CatchesTermOrEnded(run.pid()); }));
  const int status = run.Signal(SIGTERM, std::chrono::seconds(90));
  ASSERT_NE(status, -1) << "still running";
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  // The install's own end, the refusal, or the stop.
  EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 101 || WEXITSTATUS(status) == 102)
      << WEXITSTATUS(status);
}

INSTANTIATE_TEST_SUITE_P(
    Places, FifoInPlaceTest,
    ::testing::Values(
        FifoCase{"AnalyticsCounterIni",
                 [](InstallEnv& env) {
                   return HostIn(env, platform::Folder::kRoamingAppData,
                                 std::string("Corvane\\TallyConfig\\") + kAnalyticsKey + ".ini");
                 },
                 0, "analytics goes on without its counter file", ""},
        FifoCase{"AnalyticsMachineIdProfile",
                 [](InstallEnv& env) {
                   return HostIn(env, platform::Folder::kRoamingAppData, "Corvane\\tally\\GlobalMgr.db");
                 },
                 0, "a FIFO, not a regular file", ""},
        FifoCase{"Settings", [](InstallEnv& env) { return env.sysroot().path() / "settings.json"; }, 101, "",
                 "settings.json: a FIFO, not a regular file; refusing it"},
        FifoCase{"ProductLog",
                 [](InstallEnv& env) {
                   return HostIn(env, platform::Folder::kTemp, "Corvane\\PlayHarbor\\velmars_install.log");
                 },
                 0, "", ""},
        FifoCase{"FirewallStore", [](InstallEnv& env) { return env.sysroot().path() / "firewall.json"; }, 0,
                 "install_task exit, success", ""}),
    [](const ::testing::TestParamInfo<FifoCase>& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
