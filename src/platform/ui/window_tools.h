// Other processes' windows on the X display (each call opens and closes its
// own connection, so any thread may use them). Every function fails softly
// (empty / false) without a display.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/native_window.h"

namespace ui {

// The atom of our cross-process window messages (ClientMessage, format 32:
// l[0] message id, l[1] wparam, l[2] lparam).
inline constexpr const char* kWindowMessageAtom = "_VELMARS_WINDOW_MESSAGE";
inline constexpr const char* kControlsProperty = "_VELMARS_CONTROLS";

// Top-level windows (mapped or not) whose WM_CLASS name or class equals
// `window_class` exactly, topmost first. A client a window manager has put
// in a frame is found too (up to three levels below the root).
std::vector<WindowHandle> FindWindowsByClass(std::string_view window_class);

// The _VELMARS_CONTROLS text of `window` ("" when absent).
std::string ReadControlsProperty(WindowHandle window);

// Maps, raises and asks the window manager to activate `window`: a
// _NET_ACTIVE_WINDOW ClientMessage to the root with source indication 2 (a
// direct user action, which window managers honour). Without a window
// manager the map and raise take effect themselves. False without a display
// or when the window is gone.
bool ActivateWindow(WindowHandle window);

// ActivateWindow on the topmost window FindWindowsByClass finds. False when
// there is no display or no such window (nothing is sent then).
bool BringWindowToFront(std::string_view window_class);

// Asks `window` to close as a window manager does (WM_DELETE_WINDOW).
bool RequestClose(WindowHandle window);

// Sends message `msg` to `window` only when its WM_CLASS is `expected_class`
// (a window id reused by another program gets nothing). The receiving
// window delivers it only when it accepts that message id.
bool SendWindowMessage(WindowHandle window, std::string_view expected_class, uint32_t msg, int64_t wparam,
                       int64_t lparam);

}  // namespace ui
