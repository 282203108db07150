#include "support/xvfb.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

extern char** environ;

namespace testing_support {

XvfbServer::XvfbServer() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);  // dup2 clears close-on-exec
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "640x480x24"};
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  // Its own process group, so nothing of it outlives the test.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  if (::posix_spawnp(&pid_, "Xvfb", &actions, &attr, raw.data(), environ) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // Xvfb writes the number once it accepts connections.
  std::string number;
  pollfd pfd{fds[0], POLLIN, 0};
  while (pid_ > 0 && ::poll(&pfd, 1, 20000) > 0) {
    char c = 0;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  if (!number.empty()) display_ = ":" + number;
}

XvfbServer::~XvfbServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 300; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    ::usleep(10000);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

X11TestClient::X11TestClient(const std::string& display) {
  display_ = XOpenDisplay(display.c_str());
  if (display_) XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
}

X11TestClient::~X11TestClient() {
  if (display_) XCloseDisplay(display_);
}

unsigned long X11TestClient::CreateWindow(const std::string& wm_class, unsigned long parent) {
  Window window = XCreateSimpleWindow(display_, parent ? parent : DefaultRootWindow(display_), 10, 10, 40, 40, 0, 0, 0);
  XClassHint hint{};
  std::string name = wm_class;
  hint.res_name = name.data();
  hint.res_class = name.data();
  XSetClassHint(display_, window, &hint);
  XMapWindow(display_, window);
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
        return WindowActivation{event.xclient.window, event.xclient.data.l[0]};
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{ConnectionNumber(display_), POLLIN, 0};
    ::poll(&pfd, 1, static_cast<int>(std::min<long>(left.count(), 100)));
  }
}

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
  if (data) XFree(data);
  return values;
}

void X11TestClient::RequestClose(unsigned long window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display_, window, False, NoEventMask, &event);
  XSync(display_, False);
}

}  // namespace testing_support
