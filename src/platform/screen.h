// The default screen's size and resolution, read over a short-lived X
// connection of its own (the toolkit's connection belongs to the UI
// thread).
#pragma once

#include <optional>
#include <string_view>

namespace platform::screen {

struct ScreenFacts {
  int width_px = 0;
  int height_px = 0;
  int width_mm = 0;
  int height_mm = 0;
  int logical_dpi = 96;  // what Windows calls LOGPIXELSX
};

// nullopt when there is no display (DISPLAY unset or unreachable). The
// logical DPI is the "Xft.dpi" resource when set (the desktop's scaling),
// else the server's resolution from its pixel and millimetre widths.
std::optional<ScreenFacts> ReadScreenFacts();

// The "Xft.dpi" value of a resource-manager text; 0 when absent.
int XftDpiOf(std::string_view resources);

}  // namespace platform::screen
