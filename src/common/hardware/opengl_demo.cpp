/*
 * Runs the platform's OpenGL check program and keeps its exit code as a registry value under the
 * HKLM Env key. GetOpenglDemoResult returns the stored code, or starts RunOpenglDemo on a detached
 * thread while none is stored. RunOpenglDemo spawns the checker, waits up to the time limit and
 * writes the result.
 */
#include "platform/thread.h"
#include "common/hardware/opengl_demo.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/product_env.h"
#include "foundation/registry.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "platform/winpath.h"

namespace {

constexpr char kValueName[] = "OpenglDemoResult";

std::string EnvKey() { return ProductEnv::Instance().GetEnvRegistryKey(); }

// The fallback is passed as the value to return when no QWORD is stored, so a negative fallback
// such as kOpenglDemoNoResult comes back unchanged.
int64_t ReadStored(int64_t fallback) {
  return static_cast<int64_t>(
      ReadRegistryQword(HKEY_LOCAL_MACHINE, EnvKey(), kValueName, static_cast<uint64_t>(fallback)));
}

}  // namespace

int64_t GetOpenglDemoResult() {
  int64_t stored = ReadStored(kOpenglDemoNoResult);
  if (stored != kOpenglDemoNoResult) return stored;
  static std::once_flag once;
  // The once flag lasts for the whole process, so a run that stores nothing, such as a missing
  // program or a timeout, is not tried again until the next process.
  std::call_once(once, [] { platform::Thread([] { RunOpenglDemo(); }).detach(); });
  return kOpenglDemoNoResult;
}

int32_t RunOpenglDemo(std::chrono::milliseconds time_limit) {
  // A stored 0 skips the run; the fallback 1 makes a missing value run it.
  if (ReadStored(1) == 0) return 0;
  std::string folder = ProductEnv::Instance().GetComponentVersionDirectory(ComponentType::PlayHarborEmulator, false);
  std::string program = platform::winpath::Join(folder, "opengl_checker.exe");
  std::error_code ec;
  auto status = std::filesystem::symlink_status(platform::winpath::ToHostOrInvalid(program), ec);
  // Any error while checking the path counts as a missing program.
  if (ec || !std::filesystem::exists(status)) return 0;

  platform::proc::SpawnOptions options;
  options.program = program;
  options.argv = {program};
  options.directory = folder;
  std::unique_ptr<platform::proc::Process> process;
  uint32_t result = platform::proc::Spawn(options, &process);
  // When the spawn fails, `result` holds the spawn's error code, and that code is stored in place
  // of an exit code.
  if (result == platform::proc::kSuccess) {
    if (!process->Wait(static_cast<uint32_t>(time_limit.count()))) {
      process->Terminate();
      process->Wait(platform::proc::kInfinite);
      // The killed process is waited for to the end; the timeout code is returned but not stored.
      return static_cast<int32_t>(platform::proc::kStillActive);
    }
    result = process->ExitCode();
  }
  // The code goes through int32 and then int64, so an exit code of 0xFFFFFFFF is stored
  // sign-extended and reads back as -1, not 4294967295.
  WriteRegistryQword(HKEY_LOCAL_MACHINE, EnvKey(), kValueName, static_cast<uint64_t>(static_cast<int64_t>(
                                                                   static_cast<int32_t>(result))));
  return static_cast<int32_t>(result);
}

int32_t RunOpenglDemo() { return RunOpenglDemo(platform::ScaledDuration(kOpenglDemoTimeLimit)); }
