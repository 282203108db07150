// Shared by the loop's connection and the one-shot helpers.
#pragma once

#include <X11/Xlib.h>

#include <string>

namespace ui::x11 {

// XInitThreads once, and the error handlers: an X error is logged, a lost
// connection marks the display lost instead of ending the process.
void InitOnce();
// Opens DISPLAY (null when unset or unreachable).
Display* OpenDisplay();
Atom GetAtom(Display* d, const char* name);
// Sends a format-32 ClientMessage about `about` of `type` with `data` to
// `target` (the root with the window-manager masks, or the window itself).
bool SendClientMessage(Display* d, ::Window target, ::Window about, const char* type, long l0, long l1 = 0,
                       long l2 = 0, long l3 = 0, long l4 = 0);

// Whether the connection broke (set by the I/O error exit handler).
bool IsLost(Display* d);

}  // namespace ui::x11
