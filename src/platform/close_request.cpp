#include "platform/close_request.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace platform {
namespace {

int g_pipe[2] = {-1, -1};
// The read end for CloseRequested, which other threads call without the
// once-flag.
std::atomic<int> g_read_end{-1};

// Async-signal-safe: one byte into the pipe.
void OnCloseSignal(int) {
  int saved = errno;
  char byte = 1;
  if (g_pipe[1] >= 0) (void)!::write(g_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void InstallCloseRequestHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction action = {};
    action.sa_handler = OnCloseSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
    g_read_end.store(g_pipe[0]);
  });
}

void WaitForCloseRequest() {
  InstallCloseRequestHandler();
  if (g_pipe[0] < 0) return;
  pollfd fd = {g_pipe[0], POLLIN, 0};
  while (::poll(&fd, 1, -1) < 0 && errno == EINTR) {
  }
}

bool CloseRequested() {
  const int read_end = g_read_end.load();
  if (read_end < 0) return false;
  // The byte stays in the pipe: every waiter sees it.
  pollfd fd = {read_end, POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0;
}

}  // namespace platform
