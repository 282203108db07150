#include "platform/x11_window_activation.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>

namespace platform::x11 {
namespace {

// Top-level clients sit below the root, or below a window manager's frame
// (some managers nest one more window).
constexpr int kSearchDepth = 3;

int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// A display connection with X errors ignored while it is open.
class Connection {
 public:
  Connection() {
    const char* name = std::getenv("DISPLAY");
    if (name && *name) display_ = XOpenDisplay(name);
    if (display_) previous_handler_ = XSetErrorHandler(IgnoreXError);
  }
  ~Connection() {
    if (!display_) return;
    XSync(display_, False);
    XSetErrorHandler(previous_handler_);
    XCloseDisplay(display_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* display() const { return display_; }

 private:
  Display* display_ = nullptr;
  XErrorHandler previous_handler_ = nullptr;
};

bool HasClass(Display* display, Window window, const std::string& window_class) {
  XClassHint hint{};
  if (!XGetClassHint(display, window, &hint)) return false;
  bool match = (hint.res_name && window_class == hint.res_name) || (hint.res_class && window_class == hint.res_class);
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return match;
}

Window FindBelow(Display* display, Window parent, const std::string& window_class, int depth) {
  Window root = 0;
  Window up = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, parent, &root, &up, &children, &count)) return 0;
  Window found = 0;
  // Top of the stacking order first.
  for (unsigned int i = count; i-- > 0 && !found;) {
    if (HasClass(display, children[i], window_class)) found = children[i];
  }
  for (unsigned int i = count; i-- > 0 && !found && depth > 1;) {
    found = FindBelow(display, children[i], window_class, depth - 1);
  }
  if (children) XFree(children);
  return found;
}

Window Find(Display* display, const std::string& window_class) {
  return FindBelow(display, DefaultRootWindow(display), window_class, kSearchDepth);
}

}  // namespace

unsigned long FindTopLevelWindow(const std::string& window_class) {
  Connection connection;
  if (!connection.display()) return 0;
  return Find(connection.display(), window_class);
}

bool BringWindowToFront(const std::string& window_class) {
  Connection connection;
  Display* display = connection.display();
  if (!display) return false;
  Window window = Find(display, window_class);
  if (!window) return false;
  // Without a window manager the map and raise take effect themselves;
  // with one, it decides on them and on the activation request.
  XMapRaised(display, window);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;
  event.xclient.data.l[1] = CurrentTime;
  event.xclient.data.l[2] = 0;
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XSync(display, False);
  return true;
}

}  // namespace platform::x11
