/*
 * Process-wide Xlib setup and small shared helpers. InitOnce installs the global handlers once.
 * OpenDisplay adds a per-display I/O exit handler that records a broken connection in g_lost under
 * a mutex, and IsLost reads that set so other code can leave a dead connection alone.
 */
#include "platform/ui/x11_common.h"

#include <X11/Xutil.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include "platform/ui/log_sink.h"

namespace ui::x11 {
namespace {

std::mutex g_lost_mutex;
std::set<Display*> g_lost;

// Returning 0 after logging lets the program go on past a failed request.
int OnXError(Display* d, XErrorEvent* e) {
  char text[256] = {};
  XGetErrorText(d, e->error_code, text, sizeof text);
  UI_LOG("[ui] X error {} (request {}, resource {:#x})", text, static_cast<int>(e->request_code), e->resourceid);
  return 0;
}

int OnIoError(Display*) { return 0; }

// Runs when the connection breaks, possibly on another thread, hence the mutex.
void OnIoErrorExit(Display* d, void*) {
  std::lock_guard<std::mutex> lock(g_lost_mutex);
  g_lost.insert(d);
}

}  // namespace

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // XInitThreads has to precede other Xlib calls, which is why OpenDisplay runs InitOnce first.
    XInitThreads();
    XSetErrorHandler(OnXError);
    XSetIOErrorHandler(OnIoError);
  });
}

Display* OpenDisplay() {
  InitOnce();
  const char* name = std::getenv("DISPLAY");
  // An empty DISPLAY counts as unset.
  if (!name || !*name) return nullptr;
  Display* d = XOpenDisplay(name);
  if (d) XSetIOErrorExitHandler(d, OnIoErrorExit, nullptr);
  return d;
}

Atom GetAtom(Display* d, const char* name) { return XInternAtom(d, name, False); }

bool SendClientMessage(Display* d, ::Window target, ::Window about, const char* type, long l0, long l1, long l2,
                       long l3, long l4) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = about;
  e.xclient.message_type = GetAtom(d, type);
  e.xclient.format = 32;
  e.xclient.data.l[0] = l0;
  e.xclient.data.l[1] = l1;
  e.xclient.data.l[2] = l2;
  e.xclient.data.l[3] = l3;
  e.xclient.data.l[4] = l4;
  // A message to the root carries the substructure masks so the window manager receives it; a
  // message to a window itself goes with no mask, which delivers it to the client that created the
  // window.
  bool to_root = target == DefaultRootWindow(d);
  long mask = to_root ? SubstructureRedirectMask | SubstructureNotifyMask : NoEventMask;
  return XSendEvent(d, target, False, mask, &e) != 0;
}

bool IsLost(Display* d) {
  std::lock_guard<std::mutex> lock(g_lost_mutex);
  return g_lost.count(d) != 0;
}

}  // namespace ui::x11
