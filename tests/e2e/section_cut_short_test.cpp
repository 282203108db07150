// A whole silent run while another process of the user keeps cutting the
// machine ids' shared-section files short (the files are open to every
// user): the run ends by itself with its own code, no signal ends it, and
// the product id is made again, the same, wherever it is asked for.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "e2e_install_env.h"
#include "platform/child_launch.h"

namespace e2e {
namespace {

// Cuts every file of the section folder that holds something to nothing,
// until stopped (or a bound of its own passes); counts the cuts.
class SectionCutter {
 public:
  explicit SectionCutter(fs::path folder)
      : folder_(std::move(folder)), thread_([this] { Run(); }) {}
  ~SectionCutter() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int cuts() const { return cuts_.load(); }

 private:
  void Run() {
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      std::error_code ec;
      for (auto it = fs::directory_iterator(folder_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code size_ec;
        if (fs::file_size(it->path(), size_ec) > 0 && !size_ec && ::truncate(it->path().c_str(), 0) == 0) ++cuts_;
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  fs::path folder_;
  std::atomic<bool> stop_{false};
  std::atomic<int> cuts_{0};
  std::thread thread_;
};

TEST(SectionCutShortTest, RunEndsByItselfAndTheIdIsMadeAgain) {
  ::unsetenv("DISPLAY");
  InstallEnv env;
  env.AddPackage({});
  env.StartServers();
  env.Stamp();
  const fs::path sections = env.sysroot().path() / "objects/section";
  fs::create_directories(sections);
  SectionCutter cutter(sections);
  const pid_t pid = env.Spawn({"--mode", "2"});
  const std::optional<int> status = platform::WaitChild(pid, 90s);
  cutter.Stop();
  if (!status) platform::KillChild(pid);
  ASSERT_TRUE(status) << "the run did not end\n" << env.Log();
  ASSERT_FALSE(WIFSIGNALED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n" << env.Log();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << env.Log();
  EXPECT_GT(cutter.cuts(), 0);
  const std::string log = env.Log();
  EXPECT_NE(log.find("machine id .ZWGuid: the shared section PlayHarborInstaller.exe.ZWGuid ("), std::string::npos)
      << log;
  EXPECT_NE(log.find("was cut short (0 of 32 bytes): the id is made again"), std::string::npos) << log;
  // Made again from the machine's profile: the id the gateway got is the
  // one written as the svid at the start.
  std::string guid;
  for (const auto& request : env.gateway()->Requests()) {
    if (request["path"] != "/v3/zwyz_client_update") continue;
    guid = nlohmann::json::parse(testing_support::FakeGateway::Body(request))["guid"].get<std::string>();
  }
  ASSERT_EQ(guid.size(), 32u);
  EXPECT_EQ(env.Registry("HKLM", "SOFTWARE\\Corvane\\PlayHarbor\\Env", "svid"), InstallEnv::Sz(guid));
}

}  // namespace
}  // namespace e2e
