// The UI loop's X11 connection: window creation with the properties the
// desktop and automation tools read, and the event pump. Used only on the
// loop's thread. An X error is logged and never ends the process; losing
// the connection marks it lost (the loop then closes its windows).
#pragma once

#include <memory>

#include "platform/ui/native_window.h"

typedef struct _XDisplay Display;

namespace ui {

class Loop;

class X11Display {
 public:
  // Null when the display named by DISPLAY cannot be opened.
  static std::unique_ptr<X11Display> Open(Loop* loop);
  ~X11Display();
  X11Display(const X11Display&) = delete;
  X11Display& operator=(const X11Display&) = delete;

  int fd() const;
  bool lost() const;
  // Events already read into Xlib's queue (poll on the socket misses them).
  bool HasQueued() const;
  void Flush();
  // Handles every pending event; returns whether there was any.
  bool Pump();
  // A new, unmapped window.
  std::unique_ptr<NativeWindow> CreateWindow(const NativeSpec& spec);
  Display* raw() const { return display_; }

 private:
  X11Display(Loop* loop, Display* display);
  Loop* loop_;
  Display* display_;
};

}  // namespace ui
