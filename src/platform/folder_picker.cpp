#include "platform/folder_picker.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "platform/drives.h"
#include "platform/settings.h"

extern char** environ;

namespace platform {
namespace {

// Runs argv (PATH lookup) with stdout on a pipe; its output when it exits 0.
std::optional<std::string> CaptureOutput(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (out.size() < 64 * 1024) out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> DrivePathOfHost(const std::filesystem::path& host) {
  std::error_code ec;
  const std::filesystem::path picked = std::filesystem::weakly_canonical(host, ec);
  if (ec || !picked.is_absolute()) return std::nullopt;
  for (const DriveConfig& drive : ConfiguredDrives()) {
    const std::filesystem::path root = std::filesystem::weakly_canonical(drive.host_path, ec);
    if (ec) continue;
    auto r = root.begin();
    auto p = picked.begin();
    for (; r != root.end() && p != picked.end() && *r == *p; ++r, ++p) {
    }
    if (r != root.end() && !r->empty()) continue;  // not below this root
    std::string path = std::string(1, drive.letter) + ":\\";
    bool first = true;
    for (; p != picked.end(); ++p) {
      if (p->empty()) continue;
      if (!first) path += '\\';
      path += p->string();
      first = false;
    }
    return path;
  }
  return std::nullopt;
}

std::optional<std::string> PickFolder() {
  std::optional<std::string> out = CaptureOutput(GetSettings().folder_picker);
  if (!out) return std::nullopt;
  while (!out->empty() && (out->back() == '\n' || out->back() == '\r')) out->pop_back();
  if (out->empty() || out->find('\n') != std::string::npos) return std::nullopt;
  std::optional<std::string> path = DrivePathOfHost(*out);
  if (!path || path->size() > kMaxPickedPath) return std::nullopt;
  return path;
}

}  // namespace platform
