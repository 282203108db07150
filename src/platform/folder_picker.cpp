/*
 * Runs the folder picker program named in the settings, in its own process group, with its stdout
 * on a non-blocking pipe. It collects what the picker prints and turns a single printed host path
 * into a drive path. Start spawns the picker, and ReadReady drains the pipe, reporting true at end
 * of file or on a read error. Result then waits for the exit, kills whatever the group left
 * running, and checks the exit code and the output.
 */
#include "platform/folder_picker.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/drives.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "platform/url_opener.h"

namespace platform {
namespace {

// More than any path; the rest of a chatty program's output is dropped.
constexpr size_t kMaxOutput = 64 * 1024;
constexpr uint32_t kExitWaitMs = 5000;

}  // namespace

// Both paths are made canonical so that links and dot segments compare equal, and the first drive
// in letter order whose root is a prefix of the picked path wins. Example: with root /srv/c as C:,
// picked /srv/c/Users/me gives C:\Users\me, and /srv/c itself gives C:\.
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
    // A root ending in a separator leaves one empty element, which still counts as matched.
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

FolderPicker::FolderPicker(std::unique_ptr<proc::Process> process, int fd) : process_(std::move(process)), fd_(fd) {}

FolderPicker::~FolderPicker() {
  if (process_) EndGroup();
  if (fd_ >= 0) ::close(fd_);
}

void FolderPicker::EndGroup() {
  // Kills only once: after the leader is reaped its id may be reused, and -pid would then reach
  // another group.
  if (group_ended_) return;
  group_ended_ = true;
  ::kill(-process_->pid(), SIGKILL);
}

bool FolderPicker::WaitEnded(uint32_t limit_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    siginfo_t info{};
    // WNOWAIT checks for the exit without reaping, so the leader's id keeps naming its group until
    // EndGroup and process_->Wait have run.
    if (::waitid(P_PID, static_cast<id_t>(process_->pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      group_ended_ = true;  // reaped already: its id may name another group by now
      return true;
    }
    if (info.si_pid == process_->pid()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::unique_ptr<FolderPicker> FolderPicker::Start() {
  const std::vector<std::string> argv = GetSettings().folder_picker;
  // No picker configured, or a program not found on the host, means no picker at all.
  if (argv.empty() || argv.front().empty()) return nullptr;
  const std::string host = ResolveHostProgram(argv.front());
  if (host.empty()) return nullptr;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  proc::SpawnOptions options;
  options.program = host;
  options.argv = argv;
  options.stdout_fd = fds[1];
  options.drop_to_invoking_user = RunsAsRootUnderSudo();
  options.own_process_group = true;
  std::unique_ptr<proc::Process> process;
  const uint32_t rc = proc::Spawn(options, &process);
  ::close(fds[1]);
  if (rc != proc::kSuccess) {
    ::close(fds[0]);
    return nullptr;
  }
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<FolderPicker>(new FolderPicker(std::move(process), fds[0]));
}

bool FolderPicker::ReadReady() {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n > 0) {
      // Output past about kMaxOutput is still read, so the picker never blocks on a full pipe, but
      // it is dropped.
      if (out_.size() < kMaxOutput) out_.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    // Returns false when the pipe is only empty for now, and true on a real read error.
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

std::optional<std::string> FolderPicker::Result() {
  // Its output is closed: a picker that still lingers counts as cancelled.
  // What it left running ends now, while its id still names its group.
  if (!WaitEnded(kExitWaitMs)) return std::nullopt;
  EndGroup();
  if (!process_->Wait(kExitWaitMs) || process_->ExitCode() != 0) return std::nullopt;
  std::string out = out_;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (out.empty() || out.find('\n') != std::string::npos) return std::nullopt;
  std::optional<std::string> path = DrivePathOfHost(out);
  // The limit applies to the drive path, not to the host path.
  if (!path || path->size() > kMaxPickedPath) return std::nullopt;
  return path;
}

}  // namespace platform
