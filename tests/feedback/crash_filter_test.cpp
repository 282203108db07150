#include "tool/feedback/crash_filter.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/logger.h"
#include "support/analytics_service_fixture.h"
#include "support/installer_program.h"
#include "support/test_sysroot.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using feedback::ModuleLocation;

std::string Read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

ModuleLocation FakeModules(uintptr_t address) {
  if (address >= 0x400000 && address < 0x500000) return {"PlayHarborInstaller.exe", 0x400000};
  if (address >= 0x7f0000000000 && address < 0x7f0000100000) return {"libc.so.6", 0x7f0000000000};
  return {"Unknown", 0};
}

TEST(CrashReportTest, EventsAndLinesOfAnAccessViolation) {
  auto report = feedback::BuildCrashReport(0xC0000005u, 0x401234, {0x7f0000000100, 0x4010a0, 0x123}, FakeModules);
  EXPECT_EQ(report.first, (velmars_report::ParamMap{{"code", "3221225477"}, {"type", "0"}}));
  EXPECT_EQ(report.second, (velmars_report::ParamMap{
                               {"code", "3221225477"},
                               {"type", "1"},
                               {"extra_code", "PlayHarborInstaller.exe|0x400000|0x401234"},
                               {"detail_code_0", "libc.so.6|256"},
                               {"detail_code_1", "PlayHarborInstaller.exe|4256"},
                               {"detail_code_2", "Unknown|291"},
                           }));
  EXPECT_EQ(report.log_lines, (std::vector<std::string>{
                                  "Crash detected! Code: 0xC0000005, Address: 0x401234",
                                  "Module: PlayHarborInstaller.exe Base: 0x400000",
                                  "frames 3",
                                  "[0] libc.so.6 0x7f0000000000 0x7f0000000100",
                                  "[1] PlayHarborInstaller.exe 0x400000 0x4010a0",
                                  "[2] Unknown 0x0 0x123",
                              }));
}

TEST(CrashReportTest, FrameCountsAndUnknownAddress) {
  struct Case {
    size_t frames;
    size_t detail_keys;
  } cases[] = {{0, 0}, {1, 1}, {3, 3}, {8, 8}, {12, 8}};
  for (const auto& c : cases) {
    std::vector<uintptr_t> frames(c.frames, 0x400010);
    auto report = feedback::BuildCrashReport(0xC0000409u, 0x99, frames, FakeModules);
    size_t keys = 0;
    for (const auto& [key, value] : report.second) keys += key.rfind("detail_code_", 0) == 0;
    EXPECT_EQ(keys, c.detail_keys) << c.frames;
    EXPECT_EQ(report.second.count("detail_code_" + std::to_string(c.detail_keys)), 0u);
    EXPECT_EQ(report.second["extra_code"], "Unknown|0x0|0x99");
    EXPECT_EQ(report.first.at("code"), "3221226505");
    EXPECT_EQ(report.log_lines[2], "frames " + std::to_string(c.frames));
  }
}

TEST(CrashReportTest, ExceptionCodesOfSignals) {
  struct Case {
    int signal;
    uint32_t code;
  } cases[] = {{SIGSEGV, 0xC0000005u}, {SIGBUS, 0xC0000005u}, {SIGILL, 0xC000001Du},
               {SIGFPE, 0xC0000094u},  {SIGABRT, 0xC0000409u}, {SIGTERM, 0}};
  for (const auto& c : cases) EXPECT_EQ(platform::crash::ExceptionCodeOfSignal(c.signal), c.code) << c.signal;
}

TEST(ModuleOfAddressTest, ProgramLibraryAndNothing) {
  ModuleLocation own = feedback::GetModuleOfAddress(reinterpret_cast<uintptr_t>(&FakeModules));
  EXPECT_EQ(own.name, fs::read_symlink("/proc/self/exe").filename().string());
  EXPECT_NE(own.base, 0u);
  ModuleLocation libc = feedback::GetModuleOfAddress(reinterpret_cast<uintptr_t>(&::write));
  EXPECT_EQ(libc.name.rfind("libc.so", 0), 0u) << libc.name;
  int on_stack = 0;
  EXPECT_EQ(feedback::GetModuleOfAddress(reinterpret_cast<uintptr_t>(&on_stack)).name, "Unknown");
  EXPECT_EQ(feedback::GetModuleOfAddress(0).base, 0u);
}

// Death tests: the child is a fork of this process, on this test's machine.
class CrashDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }

  fs::path EventsFile() const { return sysroot_.path() / "crash-events.json"; }
  std::string ProductLog() const {
    return Read(sysroot_.path() / "drives/c/Users" / UserName() / "AppData/Local/Temp/Corvane/PlayHarbor/velmars_install.log");
  }
  static std::string UserName() {
    std::string out;
    testing_support::RunProgram({"id", "-un"}, &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // In the child: the log, and the filter with a delivery wait that keeps
  // the reporter's events where the parent can read them.
  void StartChild() const {
    base::Logger::Instance().Start("velmars_install", std::ios_base::app);
    fs::path out = EventsFile();
    feedback::InstallCrashFilter([out](std::chrono::milliseconds) {
      nlohmann::json events = nlohmann::json::array();
      for (const auto& e : velmars_report::Reporter::GetInstance().RecentEvents()) {
        events.push_back({{"name", e.name}, {"params", e.params}});
      }
      std::ofstream(out) << events.dump();
    });
  }
  // The two crash events the child recorded.
  std::vector<nlohmann::json> CrashEvents() const {
    std::vector<nlohmann::json> found;
    nlohmann::json events = nlohmann::json::parse(Read(EventsFile()), nullptr, false);
    if (!events.is_array()) return found;
    for (const auto& e : events) {
      if (e["name"] == "installer_crash") found.push_back(e["params"]);
    }
    return found;
  }

  testing_support::TestSysroot sysroot_;
};

[[gnu::noinline]] void WriteThrough(volatile int* p) { *p = 1; }

TEST_F(CrashDeathTest, AccessViolationIsReportedThenTheProcessDies) {
  EXPECT_EXIT(
      {
        StartChild();
        WriteThrough(nullptr);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  auto events = CrashEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (nlohmann::json{{"code", "3221225477"}, {"type", "0"}}));
  EXPECT_EQ(events[1]["code"], "3221225477");
  EXPECT_EQ(events[1]["type"], "1");
  std::string program = fs::read_symlink("/proc/self/exe").filename().string();
  // The faulting instruction lies in this program.
  EXPECT_EQ(events[1]["extra_code"].get<std::string>().rfind(program + "|0x", 0), 0u) << events[1];
  EXPECT_TRUE(events[1].contains("detail_code_0"));
  EXPECT_FALSE(events[1].contains("detail_code_8"));

  std::string log = ProductLog();
  EXPECT_NE(log.find("[operator ()]: Crash detected! Code: 0xC0000005, Address: 0x"), std::string::npos) << log;
  EXPECT_NE(log.find("[operator ()]: Module: " + program + " Base: 0x"), std::string::npos) << log;
  EXPECT_NE(log.find("[operator ()]: frames "), std::string::npos);
  EXPECT_NE(log.find("[operator ()]: [0] "), std::string::npos);
}

TEST_F(CrashDeathTest, UncaughtExceptionInAThreadIsReportedAsAbort) {
  EXPECT_EXIT(
      {
        StartChild();
        std::thread([] { throw std::runtime_error("nobody catches this"); }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  auto events = CrashEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["code"], "3221226505");
  EXPECT_EQ(events[1]["type"], "1");
  EXPECT_NE(ProductLog().find("Crash detected! Code: 0xC0000409"), std::string::npos);
}

TEST_F(CrashDeathTest, AStuckDeliveryDoesNotKeepTheProcessPastTheLimit) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        base::Logger::Instance().Start("velmars_install", std::ios_base::app);
        feedback::InstallCrashFilter([](std::chrono::milliseconds) { std::this_thread::sleep_for(30s); });
        WriteThrough(nullptr);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_NE(ProductLog().find("Crash detected!"), std::string::npos);
}

// The real program: a stamped installer that crashes while it runs.
class InstallerCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = (sysroot_.path() / "PlayHarborInstaller.exe").string();
    ASSERT_EQ(testing_support::StampInstaller(program_, R"({"channel_id":2077,"display_name":"Game","install_mode":2})"), 0);
  }
  std::string Log() const {
    std::string out;
    testing_support::RunProgram({"id", "-un"}, &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return Read(sysroot_.path() / "drives/c/Users" / out / "AppData/Local/Temp/Corvane/PlayHarbor/velmars_install.log");
  }
  // Starts the installer, waits until it runs its front end, delivers the
  // signal and returns how the process ended.
  int CrashWith(int sig) {
    pid_t pid = testing_support::SpawnProgram(program_, {});
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(testing_support::WaitUntil([&] { return Log().find("not install bcc") != std::string::npos; }, 20s))
        << Log();
    // Let start-up settle: the crash thread cannot report while the thread it
    // interrupted holds a lock it needs (the process still ends in time).
    std::this_thread::sleep_for(500ms);
    // A fault is delivered to the thread that faults: aim at the main
    // thread, not at whichever thread the kernel would pick.
    ::syscall(SYS_tgkill, pid, pid, sig);
    int status = 0;
    bool ended = testing_support::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10s);
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    return status;
  }

  testing_support::TestSysroot sysroot_;
  std::string program_;
};

TEST_F(InstallerCrashTest, SegmentationFaultIsLoggedAndEndsByTheSignal) {
  int status = CrashWith(SIGSEGV);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  std::string log = Log();
  EXPECT_NE(log.find("[operator ()]: Crash detected! Code: 0xC0000005, Address: 0x"), std::string::npos) << log;
  EXPECT_NE(log.find("[operator ()]: frames "), std::string::npos) << log;
  // The exit path did not run.
  EXPECT_EQ(log.find("log end"), std::string::npos);
}

TEST_F(InstallerCrashTest, AbortIsLoggedAndEndsByTheSignal) {
  int status = CrashWith(SIGABRT);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_NE(Log().find("[operator ()]: Crash detected! Code: 0xC0000409"), std::string::npos) << Log();
}

// The two events reach the local analytics service: during the crash, or
// from the request store when the installer runs again.
TEST_F(InstallerCrashTest, CrashEventsReachTheAnalyticsService) {
  testing_support::AnalyticsService service(&sysroot_);
  auto crash_events = [&] {
    std::vector<nlohmann::json> found;
    for (const auto& r : service.Requests()) {
      for (const auto& e : r["request"]["events"]) {
        if (e["name"] == "installer_crash") found.push_back(e["params"]);
      }
    }
    return found;
  };
  auto both_types = [&] {
    std::set<std::string> seen;
    for (const auto& e : crash_events()) seen.insert(e.value("type", ""));
    return seen.size() >= 2;
  };
  int status = CrashWith(SIGSEGV);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  if (!testing_support::WaitUntil(both_types, 3s)) {
    pid_t again = testing_support::SpawnProgram(program_, {});
    ASSERT_GT(again, 0);
    testing_support::WaitUntil(both_types, 30s);
    ::kill(again, SIGTERM);
    testing_support::WaitExit(again, 20s);
  }
  // Delivery is at least once: an event the service took just before the
  // process died is still in the store and may come again with the next run.
  auto events = crash_events();
  ASSERT_GE(events.size(), 2u);
  std::set<std::string> types;
  for (const auto& e : events) {
    EXPECT_EQ(e["code"], "3221225477");
    types.insert(e["type"].get<std::string>());
  }
  EXPECT_EQ(types, (std::set<std::string>{"0", "1"}));
}

}  // namespace
