/*
 * Helpers for tests that run programs: StampInstaller runs the stamp tool on the built installer,
 * SpawnProgram starts a program without waiting, and WaitUntil and WaitExit bound how long a test
 * waits.
 */
#include "support/installer_program.h"

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/child_launch.h"
#include "support/test_sysroot.h"

namespace testing_support {

int StampInstaller(const std::string& target, const std::string& block) {
  const std::vector<std::string> argv = {(BuildDir() / "tests/tools/stamp/stamp").string(),
                                         (BuildDir() / "src/PlayHarborInstaller.exe").string(), target};
  // One argument may take at most 128 KiB (MAX_ARG_STRLEN): a longer block
  // goes through a file.
  if (block.size() < (64u << 10)) return RunProgram({argv[0], argv[1], argv[2], block});
  // The block file sits beside the target and is passed as "@path", then removed whatever the tool
  // returned.
  const std::string file = target + ".block";
  std::ofstream(file, std::ios::binary) << block;
  const int code = RunProgram({argv[0], argv[1], argv[2], "@" + file});
  std::filesystem::remove(file);
  return code;
}

pid_t SpawnProgram(const std::string& program, const std::vector<std::string>& args) {
  platform::LaunchSpec spec;
  spec.program = program;
  spec.argv = {program};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  platform::LaunchedChild child;
  if (platform::LaunchChild(spec, &child) != 0) return -1;
  return child.pid;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the deadline, so a limit of zero still tests the condition once.
  return condition();
}

int WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  std::optional<int> status = platform::WaitChild(pid, limit);
  if (!status) {
    // A child not ended within the limit is killed, and -1 is returned as for a death by signal.
    platform::KillChild(pid);
    return -1;
  }
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

}  // namespace testing_support
