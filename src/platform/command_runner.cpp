/*
 * Runs one command with its output captured on a single pipe. The loop polls the pipe in slices of
 * at most 50 ms and checks the child between them. It stops when the pipe closes, the child is
 * reaped, or the deadline passes. A child that is still unreaped then gets whatever time is left,
 * is killed if it is still running, and the pipe is drained one last time.
 */
#include "platform/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/child_launch.h"
#include "platform/process.h"

namespace platform {
namespace {

// Reads until end-of-file or until a read would block, retrying on EINTR. It relies on the
// descriptor being non-blocking: otherwise a grandchild that still holds the write end would hang
// it.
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

  LaunchSpec spec;
  spec.program = *host;
  spec.argv = std::move(argv);
  // One entry laid over our own environment, replacing any entry of the same name.
  spec.set_environment = {proc::MachineEnvironmentEntry()};
  spec.in = ChildStream::Null();
  spec.out = ChildStream::Pipe();
  // Standard error follows standard output onto the same pipe, so both arrive interleaved in the
  // order they were written.
  spec.err = ChildStream::Stdout();
  LaunchedChild child;
  if (LaunchChild(spec, &child) != 0) return std::nullopt;
  const pid_t pid = child.pid;
  // The fcntl below makes the read end non-blocking, so reads here and in DrainAvailable return
  // EAGAIN instead of waiting for more output.
  const int out = child.out.get();
  ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) | O_NONBLOCK);

  std::string output;
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool reaped = false;
  for (;;) {
    pollfd p{out, POLLIN, 0};
    // The 50 ms timeout makes the loop check the child and the deadline regularly, even when
    // nothing arrives on the pipe.
    int ready = ::poll(&p, 1, 50);
    if (ready > 0) {
      char buf[4096];
      ssize_t n = ::read(out, buf, sizeof(buf));
      if (n > 0) {
        output.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) break;  // every writer is gone
      if (errno != EAGAIN && errno != EINTR) break;
    }
    // A zero limit only checks whether the child has ended. It returns a value, and reaps the
    // child, once the child has ended or cannot be waited for.
    if (WaitChild(pid, std::chrono::milliseconds(0))) {
      reaped = true;
      DrainAvailable(out, &output);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  // A child that closed its output may still run: wait for it within the
  // limit, then kill it.
  if (!reaped) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The max turns an overshot deadline into an immediate check: 3 ms past the deadline gives
    // left = -3 ms, so the wait is 0 ms.
    if (!WaitChild(pid, std::max(left, std::chrono::milliseconds(0)))) KillChild(pid);
    DrainAvailable(out, &output);
  }
  return output;
}

}  // namespace platform
