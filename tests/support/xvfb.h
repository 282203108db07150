// An Xvfb server for one test, on a display number that Xvfb picks itself
// (-displayfd), so tests run in parallel; and a small X client of the test
// that owns windows and watches what is sent to the root window.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace testing_support {

// A server (1280x800 unless `screen` says otherwise, with `extra` options
// such as "-dpi") in a process group of its own, stopped (by its process
// id) when the object goes. It does not reset when its last client leaves,
// so one-shot connections do not wipe the display between them.
class Xvfb {
 public:
  explicit Xvfb(const std::string& screen = "1280x800x24", const std::vector<std::string>& extra = {});
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return pid_ > 0 && !display_.empty(); }
  // ":N".
  const std::string& display() const { return display_; }
  // Sets DISPLAY for this process (and the programs it starts).
  void Export() const;
  // Stops the server now: SIGTERM, then SIGKILL after three seconds. A
  // paused server is woken to take the SIGTERM.
  void Stop();
  // Freezes the server (SIGSTOP) and returns once it is stopped: it answers
  // nothing and sends no events until Stop.
  void Pause();

 private:
  pid_t pid_ = -1;
  std::string display_;
};

struct WindowActivation {
  unsigned long window = 0;
  long source = 0;  // the message's source indication
};

class X11TestClient {
 public:
  explicit X11TestClient(const std::string& display);
  ~X11TestClient();
  X11TestClient(const X11TestClient&) = delete;
  X11TestClient& operator=(const X11TestClient&) = delete;

  bool ok() const { return display_ != nullptr; }
  // A mapped 40x40 window with WM_CLASS `wm_class` (both parts), below the
  // root or below `parent` (a stand-in for a window manager's frame).
  unsigned long CreateWindow(const std::string& wm_class, unsigned long parent = 0);
  // The next _NET_ACTIVE_WINDOW ClientMessage sent to the root window (that
  // names `window`, when it is not 0), or nullopt when none comes within
  // `limit`. Other messages on the way are dropped.
  std::optional<WindowActivation> WaitForActivation(std::chrono::milliseconds limit, unsigned long window = 0);
  // The 32-bit values (window ids) of a property of the root window, such
  // as a window manager's _NET_ACTIVE_WINDOW or _NET_CLIENT_LIST.
  std::vector<unsigned long> RootProperty(const std::string& property);

 private:
  Display* display_ = nullptr;
};

}  // namespace testing_support
