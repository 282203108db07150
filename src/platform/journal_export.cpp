#include "platform/journal_export.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace platform {
namespace {

constexpr uint32_t kFileNotFound = 2;
constexpr uint32_t kGenFailure = 31;
constexpr uint32_t kCannotMake = 82;
constexpr uint32_t kTimeout = 1460;

}  // namespace

std::filesystem::path JournalProgram() {
  if (const char* env = std::getenv("VELMARS_JOURNALCTL"); env && *env) return env;
  return "/usr/bin/journalctl";
}

uint32_t ExportJournal(Journal journal, int hours, const std::filesystem::path& target,
                       std::chrono::milliseconds limit) {
  std::filesystem::path program = JournalProgram();
  if (::access(program.c_str(), X_OK) != 0) return kFileNotFound;
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return kCannotMake;

  std::vector<std::string> args = {program.string(), journal == Journal::System ? "--system" : "--user",
                                   "-o", "export", "--since=-" + std::to_string(hours) + "h", "-q", "--no-pager"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out);
  if (rc != 0) return rc == ENOENT ? kFileNotFound : kGenFailure;

  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return kGenFailure;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return kTimeout;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : kGenFailure;
}

}  // namespace platform
