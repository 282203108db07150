#include "platform/ui/window_tools.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include "platform/ui/x11_common.h"

namespace ui {
namespace {

// One short-lived connection per call.
class Connection {
 public:
  Connection() : d_(x11::OpenDisplay()) {}
  ~Connection() {
    if (d_ && !x11::IsLost(d_)) XCloseDisplay(d_);
  }
  Display* get() const { return d_; }

 private:
  Display* d_;
};

bool NameOrClassIs(Display* d, ::Window w, std::string_view wanted) {
  XClassHint hint{};
  if (!XGetClassHint(d, w, &hint)) return false;
  bool match = (hint.res_name && wanted == hint.res_name) || (hint.res_class && wanted == hint.res_class);
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return match;
}

}  // namespace

std::vector<WindowHandle> FindWindowsByClass(std::string_view window_class) {
  std::vector<WindowHandle> found;
  Connection c;
  if (!c.get()) return found;
  ::Window root = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(c.get(), DefaultRootWindow(c.get()), &root, &parent, &children, &count)) return found;
  for (unsigned int i = 0; i < count; ++i) {
    if (NameOrClassIs(c.get(), children[i], window_class)) found.push_back(children[i]);
  }
  if (children) XFree(children);
  return found;
}

std::string WindowClassOf(WindowHandle window) {
  Connection c;
  if (!c.get()) return {};
  return x11::ClassOf(c.get(), static_cast<::Window>(window));
}

std::string ReadControlsProperty(WindowHandle window) {
  Connection c;
  if (!c.get()) return {};
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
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
  Display* d = c.get();
  if (!d) return false;
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(d, static_cast<::Window>(window), &attrs)) return false;
  XMapRaised(d, static_cast<::Window>(window));
  x11::SendClientMessage(d, DefaultRootWindow(d), static_cast<::Window>(window), "_NET_ACTIVE_WINDOW", 1, CurrentTime);
  XSync(d, False);
  return true;
}

bool RequestClose(WindowHandle window) {
  Connection c;
  Display* d = c.get();
  if (!d) return false;
  auto w = static_cast<::Window>(window);
  bool ok = x11::SendClientMessage(d, w, w, "WM_PROTOCOLS", static_cast<long>(x11::GetAtom(d, "WM_DELETE_WINDOW")),
                                   CurrentTime);
  XSync(d, False);
  return ok;
}

bool SendWindowMessage(WindowHandle window, std::string_view expected_class, uint32_t msg, int64_t wparam,
                       int64_t lparam) {
  Connection c;
  Display* d = c.get();
  if (!d || !NameOrClassIs(d, static_cast<::Window>(window), expected_class)) return false;
  auto w = static_cast<::Window>(window);
  bool ok = x11::SendClientMessage(d, w, w, kWindowMessageAtom, static_cast<long>(msg), static_cast<long>(wparam),
                                   static_cast<long>(lparam));
  XSync(d, False);
  return ok;
}

}  // namespace ui
