/*
 * Tests RunOpenglDemo, which runs opengl_checker.exe from the emulator's version folder within a
 * time limit. It stores the exit code as the OpenglDemoResult QWORD under the environment key. It
 * also tests GetOpenglDemoResult, which returns the stored value, or kOpenglDemoNoResult while
 * starting a check in the background. The checker here is a shell script that records its working
 * folder, and the fixture sets the install path and version so that folder can be found.
 */
#include "common/hardware/opengl_demo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/product_env.h"
#include "foundation/registry.h"
#include "support/test_sysroot.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class OpenglDemoTest : public ::testing::Test {
 protected:
  // Reset first so every test starts clean; the emulator version written here decides which folder
  // the checker is looked for in.
  void SetUp() override {
    ProductEnv::Instance().ResetForTesting();
    ProductEnv::Instance().Init("PlayHarbor");
    ProductEnv::Instance().SetInstallPath("C:\\Program Files\\PlayHarbor");
    WriteRegistryString(HKEY_LOCAL_MACHINE, ProductEnv::Instance().GetRegistryKey(ComponentType::PlayHarborEmulator),
                        "Version", "3.0.91.0");
    folder_ = sysroot_.Host(ProductEnv::Instance().GetComponentVersionDirectory(ComponentType::PlayHarborEmulator));
    env_key_ = ProductEnv::Instance().GetEnvRegistryKey();
  }
  // The check program: records its working folder, then runs `body`.
  void PlaceChecker(const std::string& body) {
    fs::create_directories(folder_);
    fs::path program = folder_ / "opengl_checker.exe";
    // The script writes its working folder to a file named after itself plus .ran, then runs body.
    std::ofstream(program) << "#!/bin/sh\npwd > \"$0.ran\"\n" << body << "\n";
    fs::permissions(program, fs::perms(0755));
  }
  bool Stored() { return HasRegistryQword(HKEY_LOCAL_MACHINE, env_key_, "OpenglDemoResult"); }
  int64_t StoredValue() {
    // The fallback comes back when the value is missing, so a missing result fails these
    // comparisons.
    return static_cast<int64_t>(ReadRegistryQword(HKEY_LOCAL_MACHINE, env_key_, "OpenglDemoResult", 12345));
  }

  testing_support::TestSysroot sysroot_;
  fs::path folder_;
  std::string env_key_;
};

// The exit code is returned and stored, and the checker ran inside its own folder.
TEST_F(OpenglDemoTest, ExitCodeIsStored) {
  PlaceChecker("exit 3");
  EXPECT_EQ(RunOpenglDemo(10s), 3);
  EXPECT_EQ(StoredValue(), 3);
  std::ifstream ran(folder_ / "opengl_checker.exe.ran");
  std::string cwd;
  std::getline(ran, cwd);
  EXPECT_EQ(fs::path(cwd), folder_);
}

// A stored 0 ends the call early: the checker is not run and 0 is returned.
TEST_F(OpenglDemoTest, StoredZeroIsNotRunAgain) {
  PlaceChecker("exit 4");
  WriteRegistryQword(HKEY_LOCAL_MACHINE, env_key_, "OpenglDemoResult", 0);
  EXPECT_EQ(RunOpenglDemo(10s), 0);
  EXPECT_FALSE(fs::exists(folder_ / "opengl_checker.exe.ran"));
  EXPECT_EQ(GetOpenglDemoResult(), 0);
}

// Counts this process's threads through /proc, so a test can see a background check finish.
size_t OpenglTestThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// With no checker, RunOpenglDemo returns 0 and stores nothing.
TEST_F(OpenglDemoTest, MissingProgramStoresNothing) {
  EXPECT_EQ(RunOpenglDemo(10s), 0);
  EXPECT_FALSE(Stored());
  const size_t threads = OpenglTestThreadCount();
  EXPECT_EQ(GetOpenglDemoResult(), kOpenglDemoNoResult);
  // The read starts the check on a thread of its own: it must be over
  // before this test's machine goes, or it looks for the machine's default.
  for (int i = 0; i < 2400 && OpenglTestThreadCount() > threads; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(OpenglTestThreadCount(), threads);
}

// A checker that outlives the 300 ms limit is killed, and the call returns 259 long before the
// sleep would end. Nothing is stored.
TEST_F(OpenglDemoTest, CheckThatHangsIsKilledAndNothingStored) {
  PlaceChecker("echo $$ > \"$0.pid\"\nexec sleep 30");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunOpenglDemo(300ms), 259);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(Stored());
  std::ifstream pid_file(folder_ / "opengl_checker.exe.pid");
  std::string pid;
  std::getline(pid_file, pid);
  ASSERT_FALSE(pid.empty());
  // The checker's process must be gone, not merely left running.
  EXPECT_FALSE(fs::exists("/proc/" + pid));
}

// The first read returns no result at once and starts the check; polling up to 200 × 25 ms = 5 s
// waits for the stored 0.
TEST_F(OpenglDemoTest, FirstReadStartsTheCheckOnceInTheBackground) {
  PlaceChecker("exit 0");
  EXPECT_EQ(GetOpenglDemoResult(), kOpenglDemoNoResult);
  for (int i = 0; i < 200 && !Stored(); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(Stored());
  EXPECT_EQ(GetOpenglDemoResult(), 0);
}

// A file that cannot be executed gives an error code, accepted as 5 or 193, and that code is
// stored.
TEST_F(OpenglDemoTest, UnstartableProgramStoresTheError) {
  fs::create_directories(folder_);
  std::ofstream(folder_ / "opengl_checker.exe") << "not a program";
  fs::permissions(folder_ / "opengl_checker.exe", fs::perms(0644));
  uint32_t code = static_cast<uint32_t>(RunOpenglDemo(10s));
  EXPECT_TRUE(code == 5 || code == 193) << code;
  EXPECT_EQ(StoredValue(), static_cast<int64_t>(code));
}

}  // namespace
