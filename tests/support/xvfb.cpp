/*
 * Starts a private Xvfb server and learns its display number from the -displayfd pipe, so no
 * number has to be picked in advance; Stop, Pause and the destructor act on that child by its pid.
 * X11TestClient opens its own connection to a display, listens for substructure events on the root
 * window, makes class-tagged windows, waits for _NET_ACTIVE_WINDOW client messages and reads
 * 32-bit root properties.
 */
#include "support/xvfb.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/child_launch.h"

namespace testing_support {

Xvfb::Xvfb(const std::string& screen, const std::vector<std::string>& extra) {
  int fds[2];
  // O_CLOEXEC keeps the pipe out of other children; the write end reaches Xvfb only through
  // passed_fds.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  platform::LaunchSpec spec;
  spec.program = "Xvfb";
  spec.search_path = true;
  // -displayfd 3 has Xvfb write its chosen display number to descriptor 3; -noreset keeps the
  // server from resetting when its last client disconnects.
  spec.argv = {"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
  spec.argv.insert(spec.argv.end(), extra.begin(), extra.end());
  spec.out = platform::ChildStream::Null();
  spec.err = platform::ChildStream::Null();
  spec.passed_fds = {fds[1]};
  // Its own process group, so a signal to the test's group leaves it alone
  // and it is stopped only by its id.
  spec.own_process_group = true;
  platform::LaunchedChild child;
  int rc = platform::LaunchChild(spec, &child);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return;
  }
  pid_ = child.pid;
  // Xvfb writes the number once it accepts connections.
  std::string number;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    // Each poll waits at most 200 ms, so the 20 s deadline is checked often.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[32];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    // End of file or a read error ends the wait with whatever was read so far.
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
    if (number.find('\n') != std::string::npos) break;
  }
  ::close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  // "7\n" gives ":7"; when no number arrived, the display stays empty.
  if (!number.empty()) display_ = ":" + number;
}

Xvfb::~Xvfb() { Stop(); }

// Only this process and children started after the call see the new DISPLAY.
void Xvfb::Export() const { ::setenv("DISPLAY", display_.c_str(), 1); }

void Xvfb::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::kill(pid_, SIGCONT);
  // SIGCONT lets a server stopped by Pause act on the SIGTERM; one still running after 3 s is
  // killed.
  if (!platform::WaitChild(pid_, std::chrono::seconds(3))) platform::KillChild(pid_);
  // -1 makes later Stop and Pause calls do nothing.
  pid_ = -1;
}

void Xvfb::Pause() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGSTOP);
  int status = 0;
  // WUNTRACED makes waitpid report the stop; any other status means the server had exited, so its
  // pid is dropped.
  if (::waitpid(pid_, &status, WUNTRACED) == pid_ && !WIFSTOPPED(status)) pid_ = -1;  // it had ended
}

X11TestClient::X11TestClient(const std::string& display) {
  display_ = XOpenDisplay(display.c_str());
  // Selecting substructure events on the root delivers client messages sent to the root with that
  // mask, such as _NET_ACTIVE_WINDOW requests.
  if (display_) XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
}

X11TestClient::~X11TestClient() {
  if (display_) XCloseDisplay(display_);
}

unsigned long X11TestClient::CreateWindow(const std::string& wm_class, unsigned long parent) {
  // A 40x40 window at 10,10 with no border; parent 0 means the root window.
  Window window = XCreateSimpleWindow(display_, parent ? parent : DefaultRootWindow(display_), 10, 10, 40, 40, 0, 0, 0);
  XClassHint hint{};
  std::string name = wm_class;
  // res_name and res_class both take wm_class; the local copy supplies the writable char pointers
  // XClassHint takes.
  hint.res_name = name.data();
  hint.res_class = name.data();
  XSetClassHint(display_, window, &hint);
  XMapWindow(display_, window);
  // XSync makes sure the window is created and mapped on the server before its id is returned.
  XSync(display_, False);
  return window;
}

std::optional<WindowActivation> X11TestClient::WaitForActivation(std::chrono::milliseconds limit,
                                                                 unsigned long window) {
  const Atom active = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == ClientMessage && event.xclient.message_type == active &&
          (window == 0 || event.xclient.window == window)) {
        // data.l[0] of a _NET_ACTIVE_WINDOW message carries the request's source indication.
        return WindowActivation{event.xclient.window, event.xclient.data.l[0]};
      }
    }
    // Queued events are drained before the time check, so events already waiting are still seen
    // when the limit has passed.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Sleeps until the connection has data, for at most 100 ms.
    pollfd pfd{ConnectionNumber(display_), POLLIN, 0};
    ::poll(&pfd, 1, static_cast<int>(std::min<long>(left.count(), 100)));
  }
}

// Reads up to 1024 items of a root property; a missing property or one not of format 32 gives an
// empty vector.
std::vector<unsigned long> X11TestClient::RootProperty(const std::string& property) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> values;
  if (XGetWindowProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, property.c_str(), False), 0, 1024,
                         False, AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
      data && format == 32) {
    // Xlib hands 32-bit items over as longs.
    const long* items = reinterpret_cast<const long*>(data);
    for (unsigned long i = 0; i < count; ++i) values.push_back(static_cast<unsigned long>(items[i]));
  }
  // data is freed whenever Xlib returned it, including when its format was rejected.
  if (data) XFree(data);
  return values;
}

}  // namespace testing_support
