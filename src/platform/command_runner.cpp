#include "platform/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/process.h"
#include "platform/sysroot.h"

extern char** environ;

namespace platform {
namespace {

// Our environment with VELMARS_SYSROOT set to the machine's absolute path,
// so the child belongs to the same machine.
std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "VELMARS_SYSROOT=", 16) != 0) env.emplace_back(*e);
  }
  env.push_back("VELMARS_SYSROOT=" + SysrootPath().string());
  return env;
}

void DrainAvailable(int fd, std::string* out) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n > 0) {
      out->append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace

std::optional<std::string> RunCapture(std::string_view command_line, std::chrono::milliseconds limit) {
  std::vector<std::string> argv = proc::SplitCommandLine(command_line);
  if (argv.empty()) return std::nullopt;
  auto host = proc::ResolveProgram(argv.front());
  if (!host) return std::nullopt;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);

  std::vector<std::string> env = ChildEnvironment();
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, host->c_str(), &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  // Our copy of the write end goes, so the pipe ends when the child's does.
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);

  std::string output;
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool reaped = false;
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    int ready = ::poll(&p, 1, 50);
    if (ready > 0) {
      char buf[4096];
      ssize_t n = ::read(fds[0], buf, sizeof(buf));
      if (n > 0) {
        output.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) break;  // every writer is gone
      if (errno != EAGAIN && errno != EINTR) break;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      reaped = true;
      DrainAvailable(fds[0], &output);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  // A child that closed its output may still run: wait for it within the
  // limit, then kill it.
  while (!reaped) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    ::poll(nullptr, 0, 10);
  }
  if (!reaped) DrainAvailable(fds[0], &output);
  ::close(fds[0]);
  return output;
}

}  // namespace platform
