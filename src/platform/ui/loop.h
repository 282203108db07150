// The UI loop of one thread: X events (when a display is open), messages
// posted from other threads, and per-control timers on an injectable steady
// clock. Modal windows run it re-entrantly (RunUntil). Only the loop's own
// thread touches its windows and Xlib.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/ui/clock.h"
#include "platform/ui/posted_message.h"

namespace ui {

class Control;
class Window;
class X11Display;

class Loop {
 public:
  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // The calling thread's loop, made on first use.
  static Loop& Current();

  // Whether this loop's windows are headless: decided once, on the first
  // window or call: no DISPLAY, or the display cannot be opened.
  bool headless();
  // Makes the loop headless whatever DISPLAY says (before any window).
  void ForceHeadless();
  // Whether a user (or a test's idle hook) can answer a window: false for a
  // headless loop without an idle hook.
  bool interactive() { return !headless() || static_cast<bool>(idle_hook_); }

  void SetClock(std::shared_ptr<SteadyClock> clock) { clock_ = std::move(clock); }
  SteadyClock& clock() { return *clock_; }

  // Headless runs call `hook` whenever nothing is ready, instead of
  // waiting; tests script clicks and clock moves there.
  void SetIdleHook(std::function<void()> hook) { idle_hook_ = std::move(hook); }

  // Runs until done() holds; may be nested (modal windows).
  void RunUntil(const std::function<bool()>& done);
  // Dispatches what is ready now (X events, posted messages, then the
  // earliest due timer); returns whether anything ran. Never waits.
  bool RunPending();

  // Per-control timers: a (window, control, id) has at most one; setting it
  // again restarts it. A timer fires first `period_ms` after it is set, then
  // every period from the moment it fired.
  void SetTimer(Window* window, Control* control, int id, int period_ms);
  void KillTimer(Window* window, Control* control, int id);
  void KillTimers(Window* window);
  bool HasTimer(const Window* window, const Control* control, int id) const;

  // Calls `ready` on this loop's thread whenever `fd` is readable or hung
  // up (a child's pipe, say), until UnwatchFd or until `window` goes.
  void WatchFd(Window* window, int fd, std::function<void()> ready);
  void UnwatchFd(int fd);

  std::shared_ptr<PostQueue> queue() const { return queue_; }

  // The X connection; null when headless.
  X11Display* display();
  // Called (once) when the X connection is lost, after every window has
  // been closed with 8.
  void SetDisplayLostHandler(std::function<void()> handler) { display_lost_ = std::move(handler); }

  // Window registry (Window calls these).
  void Register(Window* window);
  void Unregister(Window* window);
  const std::vector<Window*>& windows() const { return windows_; }
  Window* FindWindow(uint64_t handle) const;
  // Modal stack: input goes only to the innermost modal window and the
  // windows it owns.
  void PushModal(Window* window) { modal_.push_back(window); }
  void PopModal(Window* window);
  bool AcceptsInput(const Window* window) const;

  // The X connection broke: close every window with 8 and tell the handler.
  void OnDisplayLost();

 private:
  bool DispatchPosted();
  bool DispatchReadyFds();
  bool FireDueTimer();
  std::optional<int> MsUntilNextTimer();
  void Wait(int timeout_ms);

  struct Timer {
    Window* window;
    Control* control;
    int id;
    int period_ms;
    SteadyClock::TimePoint due;
  };

  std::shared_ptr<SteadyClock> clock_;
  std::shared_ptr<PostQueue> queue_;
  std::function<void()> idle_hook_;
  std::function<void()> display_lost_;
  struct FdWatch {
    Window* window;
    int fd;
    std::shared_ptr<std::function<void()>> ready;
  };

  std::vector<Timer> timers_;
  std::vector<FdWatch> fd_watches_;
  std::vector<Window*> windows_;
  std::vector<Window*> modal_;
  std::optional<bool> headless_;
  std::unique_ptr<X11Display> display_;
  bool display_lost_done_ = false;
};

}  // namespace ui
