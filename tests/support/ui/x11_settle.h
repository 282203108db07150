// Bringing a window test's loop to rest on its X server.
#pragma once

#include "platform/ui/loop.h"

namespace ui_testing {

// Handles everything the X server has sent `loop` so far (a round trip,
// then the loop's ready work and updates until none is left), so that the
// loop has nothing to do until something new happens.
void SettleX11Loop(ui::Loop& loop);

}  // namespace ui_testing
