// The built program, stamped like a distributed copy, run on a fresh machine.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/firewall_store.h"
#include "platform/ui/window_tools.h"
#include "support/fake_gateway_fixture.h"
#include "support/installer_program.h"
#include "support/test_sysroot.h"
#include "support/xvfb.h"


namespace {

using namespace std::chrono_literals;

const char kBlock[] = R"({"channel_id":2077,"app_id":"com.example.game","display_name":"Game"})";

class InstallerProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = (sysroot_.path() / "PlayHarborInstaller.exe").string();
    ASSERT_EQ(testing_support::StampInstaller(program_, kBlock), 0);
  }

  std::string Log() const {
    std::ifstream in(sysroot_.path() /
                     "drives/c/Users" / UserName() / "AppData/Local/Temp/Corvane/PlayHarbor/velmars_install.log");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  static std::string UserName() {
    std::string out;
    testing_support::RunProgram({"id", "-un"}, &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  std::string RegistryHex(const std::string& name, const std::string& hive = "HKLM",
                          const std::string& key = "SOFTWARE\\Corvane\\PlayHarbor") const {
    std::string out;
    testing_support::RunProgram({"sqlite3", (sysroot_.path() / "registry.db").string(),
                                 "SELECT type || ':' || hex(data) FROM reg_values WHERE hive='" + hive +
                                     "' AND path='" + key + "' AND name='" + name + "'"},
                                &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  bool RulePresent() const {
    auto rules = platform::firewall::ReadRules();
    if (!rules) return false;
    for (const auto& r : *rules) {
      if (r.name == "Velmars Installer" && r.application == program_ && r.enabled) return true;
    }
    return false;
  }

  pid_t Spawn(const std::vector<std::string>& args) {
    pid_t pid = testing_support::SpawnProgram(program_, args);
    EXPECT_GT(pid, 0);
    return pid;
  }

  static bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    return testing_support::WaitUntil(condition, limit);
  }

  static int WaitExit(pid_t pid) { return testing_support::WaitExit(pid, 10s); }

  testing_support::TestSysroot sysroot_;
  std::string program_;
};

TEST_F(InstallerProgramTest, SilentRunReadsItsBlockAndWritesTheChannel) {
  // An install action without a stage: the run reads its configuration and
  // completes without asking the gateway.
  EXPECT_EQ(testing_support::RunProgram({program_, "--mode", "2", "--install-action", "5"}), 0);
  std::string log = Log();
  EXPECT_NE(log.find("[Initialize]: [cmd]: " + program_ + " --mode 2 --install-action 5"), std::string::npos) << log;
  EXPECT_NE(log.find("install source after merge: "
                     R"({"app_id":"com.example.game","channel_id":2077,"display_name":"Game"})"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[ParseCmd]: [PullupType]: 1 [InstallMode]: 2"), std::string::npos) << log;
  EXPECT_NE(log.find("set channel id: 2077"), std::string::npos) << log;
  EXPECT_NE(log.find("not install bcc"), std::string::npos) << log;
  EXPECT_NE(log.find("log end"), std::string::npos) << log;
  // REG_QWORD 2077 little-endian.
  EXPECT_EQ(RegistryHex("ChannelId"), "11:1D08000000000000");
  std::string source = R"({"app_id":"com.example.game","channel_id":2077,"display_name":"Game"})";
  std::string utf16;
  for (char c : source) utf16 += fmt::format("{:02X}00", static_cast<unsigned char>(c));
  EXPECT_EQ(RegistryHex("InstallSource"), "1:" + utf16 + "0000");
  EXPECT_FALSE(RulePresent());
  // The machine id, 32 hex digits as UTF-16LE with its terminator, in both hives.
  std::string svid = RegistryHex("svid", "HKLM", "SOFTWARE\\Corvane\\PlayHarbor\\Env");
  EXPECT_EQ(svid.size(), 2 + 33 * 4u) << svid;
  EXPECT_EQ(RegistryHex("svid", "HKCU", "SOFTWARE\\Corvane\\PlayHarbor\\Env"), svid);
}

TEST_F(InstallerProgramTest, SecondFreshInstallerIsRefusedAndTheFirstRunsOn) {
  // The gateway holds the first one's request, so that it runs on.
  testing_support::FakeGateway gateway(sysroot_, {{"/v3/zwyz_client_update", {{"hang", true}}},
                                                  {"default", {{"status", 404}}}});
  pid_t first = Spawn({});
  ASSERT_GT(first, 0);
  ASSERT_TRUE(WaitFor([&] { return Log().find("not install bcc") != std::string::npos; })) << Log();
  EXPECT_TRUE(RulePresent());

  auto started = std::chrono::steady_clock::now();
  // The refusal's code is the exit code, so that a caller sees it.
  EXPECT_EQ(testing_support::RunProgram({program_}), 101);
  // It ends by itself, without waiting for the first installer (loose
  // bound: its shut-down waits for the analytics transport).
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  std::string log = Log();
  EXPECT_NE(log.find("message box [下载提示] 检测到有另一安装进程运行中。"), std::string::npos) << log;
  // The skinned box was built from the program's own skin; without a display it answers "closed" at once.
  EXPECT_NE(log.find("[msgbox] existing_install_card result 8"), std::string::npos) << log;

  int status = 0;
  EXPECT_EQ(::waitpid(first, &status, WNOHANG), 0);  // still running
  // The refused one ran the whole exit path: the rule is removed by name.
  EXPECT_FALSE(RulePresent());

  // The first one's window (no display) started its install against a
  // gateway that does not answer: cancelled, or abandoned with its request
  // still out, never 0.
  ::kill(first, SIGTERM);
  const int first_code = WaitExit(first);
  EXPECT_TRUE(first_code == 102 || first_code == 103) << first_code;
  EXPECT_FALSE(RulePresent());
  std::string final_log = Log();
  size_t ends = 0;
  for (size_t at = final_log.find("log end"); at != std::string::npos; at = final_log.find("log end", at + 1)) ++ends;
  EXPECT_EQ(ends, 2u);
}

TEST_F(InstallerProgramTest, RefusedInstallerBringsTheFirstOnesWindowToTheFront) {
  ::unsetenv("DISPLAY");
  // A headless window whose install fails closes by itself: the first one's
  // gateway holds its request, so that it runs through every case.
  testing_support::FakeGateway gateway(sysroot_, {{"/v3/zwyz_client_update", {{"hang", true}}},
                                                  {"default", {{"status", 404}}}});
  pid_t first = Spawn({});
  ASSERT_GT(first, 0);
  ASSERT_TRUE(WaitFor([&] { return Log().find("not install bcc") != std::string::npos; })) << Log();

  testing_support::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok());
  testing_support::X11TestClient client(xvfb.display());
  ASSERT_TRUE(client.ok());
  const unsigned long plain = client.CreateWindow("velmars_install");
  const unsigned long sdk = client.CreateWindow("velmars_install_sdk");
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);

  struct Case {
    std::vector<std::string> args;
    unsigned long activated;  // 0: none
  };
  const Case cases[] = {{{}, plain}, {{"--sdk-product", "Toolbay"}, sdk}, {{"--mode", "2"}, 0}};
  for (const Case& c : cases) {
    const std::string what = c.args.empty() ? "plain" : c.args[1];
    pid_t second = Spawn(c.args);
    ASSERT_GT(second, 0);
    // The refusal box waits for its user: close it as a window manager would.
    int code = -1;
    ASSERT_TRUE(WaitFor([&] {
      for (ui::WindowHandle box : ui::FindWindowsByClass("velmars_install_messagebox")) ui::RequestClose(box);
      int status = 0;
      if (::waitpid(second, &status, WNOHANG) != second) return false;
      code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return true;
    }, 20s)) << what;
    EXPECT_EQ(code, 101) << what;
    if (c.activated) {
      auto activation = client.WaitForActivation(10s, c.activated);
      EXPECT_TRUE(activation) << what;
    } else {
      EXPECT_FALSE(client.WaitForActivation(500ms, plain)) << what;
      EXPECT_FALSE(client.WaitForActivation(500ms, sdk)) << what;
    }
  }
  // The first one's headless window is waiting for the gateway: cancelled,
  // or abandoned with its request still out, never 0.
  ::kill(first, SIGTERM);
  const int first_code = WaitExit(first);
  EXPECT_TRUE(first_code == 102 || first_code == 103) << first_code;
}

TEST_F(InstallerProgramTest, RuleIsPresentWhileRunningAndGoneAfter) {
  pid_t pid = Spawn({"--from", "3"});
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(WaitFor([&] { return RulePresent(); }));
  ::kill(pid, SIGTERM);
  const int code = WaitExit(pid);
  EXPECT_TRUE(code == 102 || code == 1) << code;
  EXPECT_FALSE(RulePresent());
  auto rules = platform::firewall::ReadRules();
  ASSERT_TRUE(rules);
  EXPECT_TRUE(rules->empty());
}

}  // namespace
