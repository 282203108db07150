/*
 * Finds, inspects and drives top-level windows of other processes, each call over its own short
 * connection. FindBelow walks XQueryTree a few levels down from the root and matches WM_CLASS
 * through NameOrClassIs. The public functions either build on that search or address a known
 * window id. Those that send events end with XSync, so the requests reach the server before the
 * connection closes.
 */
#include "platform/ui/window_tools.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include "platform/ui/x11_common.h"

namespace ui {
namespace {

// One short-lived connection per call.
class Connection {
 public:
  // The display is null when DISPLAY is unset or unreachable; every caller checks get().
  Connection() : d_(x11::OpenDisplay()) {}
  ~Connection() {
    // A lost connection is not closed again.
    if (d_ && !x11::IsLost(d_)) XCloseDisplay(d_);
  }
  Display* get() const { return d_; }

 private:
  Display* d_;
};

bool NameOrClassIs(Display* d, ::Window w, std::string_view wanted) {
  XClassHint hint{};
  if (!XGetClassHint(d, w, &hint)) return false;
  // Either the instance name or the class may match, and both strings are freed whatever the
  // outcome.
  bool match = (hint.res_name && wanted == hint.res_name) || (hint.res_class && wanted == hint.res_class);
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return match;
}

// Top-level clients sit below the root, or below a window manager's frame
// (some managers nest one more window).
constexpr int kSearchDepth = 3;

void FindBelow(Display* d, ::Window parent, std::string_view wanted, int depth, std::vector<WindowHandle>& found) {
  ::Window root = 0, up = 0;
  ::Window* children = nullptr;
  unsigned int count = 0;
  // XQueryTree fails for a window that is gone. Its child list runs from the bottom of the
  // stacking order to the top, hence the reverse loop below.
  if (!XQueryTree(d, parent, &root, &up, &children, &count)) return;
  // Top of the stacking order first; a match's own children are its widgets.
  for (unsigned int i = count; i-- > 0;) {
    // A match is not searched further. With kSearchDepth 3 the walk reaches the root's children,
    // grandchildren and great-grandchildren.
    if (NameOrClassIs(d, children[i], wanted)) {
      found.push_back(children[i]);
    } else if (depth > 1) {
      FindBelow(d, children[i], wanted, depth - 1, found);
    }
  }
  if (children) XFree(children);
}

bool Activate(Display* d, ::Window w) {
  XWindowAttributes attrs{};
  // A vanished id fails here, before anything is mapped or sent.
  if (!XGetWindowAttributes(d, w, &attrs)) return false;
  XMapRaised(d, w);
  x11::SendClientMessage(d, DefaultRootWindow(d), w, "_NET_ACTIVE_WINDOW", 2, CurrentTime);
  // XSync waits until the server has handled the requests, so they are not lost when the
  // connection closes.
  XSync(d, False);
  return true;
}

}  // namespace

std::vector<WindowHandle> FindWindowsByClass(std::string_view window_class) {
  std::vector<WindowHandle> found;
  Connection c;
  if (c.get()) FindBelow(c.get(), DefaultRootWindow(c.get()), window_class, kSearchDepth, found);
  return found;
}

std::string ReadControlsProperty(WindowHandle window) {
  Connection c;
  if (!c.get()) return {};
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  // The length is given in 32-bit units, so up to 64 MiB is read. Only 8-bit data is accepted, and
  // then items is the byte count.
  if (XGetWindowProperty(c.get(), static_cast<::Window>(window), x11::GetAtom(c.get(), kControlsProperty), 0,
                         1 << 24, False, AnyPropertyType, &type, &format, &items, &after, &data) == Success &&
      data && format == 8) {
    out.assign(reinterpret_cast<char*>(data), items);
  }
  if (data) XFree(data);
  return out;
}

bool ActivateWindow(WindowHandle window) {
  Connection c;
  return c.get() && Activate(c.get(), static_cast<::Window>(window));
}

bool BringWindowToFront(std::string_view window_class) {
  Connection c;
  if (!c.get()) return false;
  std::vector<WindowHandle> found;
  FindBelow(c.get(), DefaultRootWindow(c.get()), window_class, kSearchDepth, found);
  // found is ordered topmost first, so the topmost matching window is activated.
  return !found.empty() && Activate(c.get(), static_cast<::Window>(found.front()));
}

bool RequestClose(WindowHandle window) {
  Connection c;
  Display* d = c.get();
  if (!d) return false;
  auto w = static_cast<::Window>(window);
  // WM_PROTOCOLS is sent to the window itself with an empty mask, the form Pump takes as a close
  // request.
  bool ok = x11::SendClientMessage(d, w, w, "WM_PROTOCOLS", static_cast<long>(x11::GetAtom(d, "WM_DELETE_WINDOW")),
                                   CurrentTime);
  XSync(d, False);
  return ok;
}

bool SendWindowMessage(WindowHandle window, std::string_view expected_class, uint32_t msg, int64_t wparam,
                       int64_t lparam) {
  Connection c;
  Display* d = c.get();
  // A window that is gone also fails here, because XGetClassHint fails.
  if (!d || !NameOrClassIs(d, static_cast<::Window>(window), expected_class)) return false;
  auto w = static_cast<::Window>(window);
  bool ok = x11::SendClientMessage(d, w, w, kWindowMessageAtom, static_cast<long>(msg), static_cast<long>(wparam),
                                   static_cast<long>(lparam));
  XSync(d, False);
  return ok;
}

}  // namespace ui
