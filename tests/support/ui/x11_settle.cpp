#include "support/ui/x11_settle.h"

#include <X11/Xlib.h>

#include <vector>

#include "platform/ui/window.h"
#include "platform/ui/x11_display.h"

namespace ui_testing {

void SettleX11Loop(ui::Loop& loop) {
  ui::X11Display* display = loop.display();
  if (!display) return;
  do {
    for (ui::Window* w : std::vector<ui::Window*>(loop.windows())) w->Update();
    // Every event sent before the reply is read with it.
    XSync(display->raw(), False);
  } while (loop.RunPending());
}

}  // namespace ui_testing
