#include "support/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/child_launch.h"

namespace testing_support {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& log_path) {
  if (argv.empty()) return;
  platform::LaunchSpec spec;
  spec.program = argv.front();
  spec.search_path = true;
  spec.argv = argv;
  spec.in = platform::ChildStream::Null();
  spec.out = log_path.empty() ? platform::ChildStream::Null()
                              : platform::ChildStream::File(log_path, O_WRONLY | O_CREAT | O_APPEND);
  // stderr follows stdout, so the log file, when given, collects both; stdin is null.
  spec.err = platform::ChildStream::Stdout();
  platform::LaunchedChild child;
  if (platform::LaunchChild(spec, &child) == 0) pid_ = child.pid;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && Running()) {
    // SIGTERM first; when the child has not been reaped within 3 s, SIGKILL with another 3 s.
    if (Signal(SIGTERM, std::chrono::milliseconds(3000)) == -1) Signal(SIGKILL, std::chrono::milliseconds(3000));
  }
}

bool ChildProcess::Reap(std::chrono::milliseconds wait) {
  if (!reaped_) {
    if (std::optional<int> status = platform::WaitChild(pid_, wait)) {
      reaped_ = true;
      status_ = *status;
    }
  }
  return reaped_;
}

bool ChildProcess::Running() { return pid_ > 0 && !Reap(std::chrono::milliseconds(0)); }

int ChildProcess::Wait(std::chrono::milliseconds wait) {
  if (pid_ <= 0 || !Reap(wait)) return -1;
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

int ChildProcess::Signal(int sig, std::chrono::milliseconds wait) {
  // A child already reaped yields its cached status without sending sig, since its pid may belong
  // to another process by now.
  if (!Running()) return reaped_ ? status_ : -1;
  ::kill(pid_, sig);
  return Reap(wait) ? status_ : -1;
}

bool PortAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

bool WaitForPort(int port, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (PortAccepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace testing_support
