/*
 * Runs one thread's UI loop. Each round of RunUntil dispatches X events, posted messages, readable
 * watched descriptors and at most one due timer, then lets every registered window update, and
 * blocks in poll only when nothing ran. The display is opened lazily on the first headless()
 * query, and losing it closes every window once. Timers, fd watches and the modal stack hold raw
 * window pointers, and Unregister drops all of them for a window.
 */
#include "platform/ui/loop.h"

#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/ui/log_sink.h"
#include "platform/ui/window.h"
#include "platform/ui/x11_display.h"

namespace ui {

Loop::Loop() : clock_(std::make_shared<SystemSteadyClock>()), queue_(std::make_shared<PostQueue>()) {}

Loop::~Loop() {
  // Iterates over a copy so the loop stays valid if closing a window unregisters it from windows_.
  for (Window* w : std::vector<Window*>(windows_)) w->Close(kResultClosed);
}

Loop& Loop::Current() {
  // thread_local: each thread gets its own loop, destroyed when the thread exits.
  thread_local std::unique_ptr<Loop> loop;
  if (!loop) loop = std::make_unique<Loop>();
  return *loop;
}

bool Loop::headless() {
  // Decided on the first call only; DISPLAY set but failing to open also counts as headless.
  if (!headless_) {
    const char* display = std::getenv("DISPLAY");
    if (display && *display) display_ = X11Display::Open(this);
    headless_ = display_ == nullptr;
    if (*headless_) UI_LOG("[ui] no display, windows run headless");
  }
  return *headless_;
}

void Loop::ForceHeadless() {
  // Has an effect only before headless() has decided.
  if (!headless_) headless_ = true;
}

// Goes through headless() so that the first call opens the display.
X11Display* Loop::display() { return headless() ? nullptr : display_.get(); }

void Loop::RunUntil(const std::function<bool()>& done) {
  while (!done()) {
    bool ran = RunPending();
    for (Window* w : std::vector<Window*>(windows_)) w->Update();
    // When something ran, the round repeats without waiting so that work it caused runs promptly.
    if (ran || done()) continue;
    // A headless loop with a hook never sleeps; the hook runs instead.
    if (headless() && idle_hook_) {
      idle_hook_();
      continue;
    }
    std::optional<int> next = MsUntilNextTimer();
    // Waits at most one second; with no timers, -1 waits until a polled descriptor is ready.
    Wait(next ? std::min(*next, 1000) : -1);
  }
}

bool Loop::RunPending() {
  bool ran = false;
  if (X11Display* d = display()) {
    ran = d->Pump() || ran;
    if (d->lost()) OnDisplayLost();
  }
  ran = DispatchPosted() || ran;
  ran = DispatchReadyFds() || ran;
  ran = FireDueTimer() || ran;
  return ran;
}

bool Loop::DispatchReadyFds() {
  if (fd_watches_.empty()) return false;
  std::vector<pollfd> fds;
  for (const FdWatch& w : fd_watches_) fds.push_back({w.fd, POLLIN, 0});
  // A timeout of 0 never blocks; any nonzero revents, hang-up included, counts as ready.
  if (::poll(fds.data(), fds.size(), 0) <= 0) return false;
  // Callbacks may add or remove watches: keep what was ready first.
  std::vector<std::pair<int, std::shared_ptr<std::function<void()>>>> ready;
  for (size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents != 0) ready.emplace_back(fd_watches_[i].fd, fd_watches_[i].ready);
  }
  for (const auto& item : ready) {
    // Matching the callback pointer as well as the fd skips a watch that an earlier callback
    // removed or replaced this round; the copied shared_ptr keeps a callback alive while it runs
    // even if it unwatches itself.
    const bool still_watched = std::any_of(fd_watches_.begin(), fd_watches_.end(), [&](const FdWatch& w) {
      return w.fd == item.first && w.ready == item.second;
    });
    if (still_watched) (*item.second)();
  }
  return !ready.empty();
}

void Loop::WatchFd(Window* window, int fd, std::function<void()> ready) {
  // One watch per fd: a new one replaces the old.
  UnwatchFd(fd);
  fd_watches_.push_back({window, fd, std::make_shared<std::function<void()>>(std::move(ready))});
}

void Loop::UnwatchFd(int fd) {
  std::erase_if(fd_watches_, [&](const FdWatch& w) { return w.fd == fd; });
}

bool Loop::DispatchPosted() {
  bool any = false;
  while (auto item = queue_->TakeOne()) {
    any = true;
    // The token is weak, so a message for a window that is gone is taken and dropped.
    if (auto token = item->first.lock(); token && token->window) token->window->DeliverPosted(item->second);
    // The payload is freed here whether or not it was delivered.
  }
  return any;
}

bool Loop::FireDueTimer() {
  auto now = clock_->Now();
  auto due = timers_.end();
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    // Picks the earliest overdue timer; on a tie the one earlier in the list wins.
    if (it->due <= now && (due == timers_.end() || it->due < due->due)) due = it;
  }
  if (due == timers_.end()) return false;
  // Rescheduled from now before firing, and its fields are copied out, because FireTimer may set
  // or kill timers and reallocate timers_.
  due->due = now + std::chrono::milliseconds(due->period_ms);
  Window* window = due->window;
  Control* control = due->control;
  int id = due->id;
  window->FireTimer(control, id);
  return true;
}

std::optional<int> Loop::MsUntilNextTimer() {
  if (timers_.empty()) return std::nullopt;
  auto now = clock_->Now();
  auto next = std::min_element(timers_.begin(), timers_.end(),
                               [](const Timer& a, const Timer& b) { return a.due < b.due; })->due;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
  // Adding 1 rounds up so the wait ends after the deadline; an overdue timer gives 0, a distant
  // one 1000.
  return static_cast<int>(std::clamp<long long>(ms + 1, 0, 1000));
}

void Loop::Wait(int timeout_ms) {
  std::vector<pollfd> fds = {{queue_->fd(), POLLIN, 0}};
  // After the connection is lost its descriptor is no longer polled.
  if (X11Display* d = display(); d && !display_lost_done_) {
    d->Flush();
    // A broken connection is not polled, so nothing would wake the loop for
    // it: a loss met since the last pump (by a paint, a property write, a
    // timer's work or this flush) is acted on before any wait.
    if (d->lost() || d->HasQueued()) return;
    fds.push_back({d->fd(), POLLIN, 0});
  }
  for (const FdWatch& w : fd_watches_) fds.push_back({w.fd, POLLIN, 0});
  ::poll(fds.data(), fds.size(), timeout_ms);
}

void Loop::SetTimer(Window* window, Control* control, int id, int period_ms) {
  // Negative periods become 0.
  if (period_ms < 0) period_ms = 0;
  // Killing first keeps one timer per (window, control, id).
  KillTimer(window, control, id);
  timers_.push_back({window, control, id, period_ms, clock_->Now() + std::chrono::milliseconds(period_ms)});
}

void Loop::KillTimer(Window* window, Control* control, int id) {
  std::erase_if(timers_, [&](const Timer& t) { return t.window == window && t.control == control && t.id == id; });
}

void Loop::KillTimers(Window* window) {
  std::erase_if(timers_, [&](const Timer& t) { return t.window == window; });
}

bool Loop::HasTimer(const Window* window, const Control* control, int id) const {
  return std::any_of(timers_.begin(), timers_.end(),
                     [&](const Timer& t) { return t.window == window && t.control == control && t.id == id; });
}

void Loop::Register(Window* window) { windows_.push_back(window); }

void Loop::Unregister(Window* window) {
  std::erase(windows_, window);
  std::erase(modal_, window);
  KillTimers(window);
  std::erase_if(fd_watches_, [&](const FdWatch& w) { return w.window == window; });
}

Window* Loop::FindWindow(uint64_t handle) const {
  for (Window* w : windows_) {
    if (w->handle() == handle) return w;
  }
  return nullptr;
}

void Loop::PopModal(Window* window) {
  auto it = std::find(modal_.rbegin(), modal_.rend(), window);
  // Removes the innermost occurrence only; std::next(it).base() is the forward iterator to the
  // element the reverse iterator names.
  if (it != modal_.rend()) modal_.erase(std::next(it).base());
}

bool Loop::AcceptsInput(const Window* window) const {
  if (modal_.empty()) return true;
  const Window* top = modal_.back();
  // The modal window and the windows it owns, directly or not.
  for (const Window* w = window; w; w = FindWindow(w->parent_handle())) {
    if (w == top) return true;
    if (w->parent_handle() == 0) break;
  }
  return false;
}

void Loop::OnDisplayLost() {
  // Runs once, however many times the loss is seen.
  if (display_lost_done_) return;
  display_lost_done_ = true;
  UI_LOG("[ui] display connection lost");
  for (Window* w : std::vector<Window*>(windows_)) w->Close(kResultClosed);
  if (display_lost_) display_lost_();
}

}  // namespace ui
