// Bringing another program's top-level window to the front on the X display
// named by DISPLAY (a window handle is its X window id). Uses a connection
// of its own for the call; without a display there is nothing to find.
#pragma once

#include <string>

namespace platform::x11 {

// The first top-level window whose WM_CLASS (instance or class part)
// equals `window_class`, also when a window manager has put it in a frame;
// 0 when there is none or no display.
unsigned long FindTopLevelWindow(const std::string& window_class);

// Shows that window normally (mapped and raised) and asks the window
// manager to activate it: a _NET_ACTIVE_WINDOW ClientMessage to the root
// window with source indication 2 (a direct user action, which window
// managers honour). False when there is no display or no such window. X
// errors (a window that goes away meanwhile) never end the process.
bool BringWindowToFront(const std::string& window_class);

}  // namespace platform::x11
