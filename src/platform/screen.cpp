/*
 * Reads the default screen's pixel and millimetre size over a connection of its own and chooses a
 * logical DPI: the Xft.dpi resource when it is positive, else one computed from pixels per
 * millimetre, else 96.
 */
#include "platform/screen.h"

#include <X11/Xlib.h>

#include <cmath>
#include <cstdlib>
#include <string>

namespace platform::screen {

int XftDpiOf(std::string_view resources) {
  size_t pos = 0;
  while (pos < resources.size()) {
    size_t end = resources.find('\n', pos);
    if (end == std::string_view::npos) end = resources.size();
    std::string_view line = resources.substr(pos, end - pos);
    pos = end + 1;
    // Only a line starting exactly with "Xft.dpi:" counts. The first such line decides, even when
    // its value is unusable.
    if (line.rfind("Xft.dpi:", 0) != 0) continue;
    std::string value(line.substr(8));
    // strtod skips the spaces after the colon. For example, "96.4" rounds to 96, and text with no
    // number gives 0.
    double dpi = std::strtod(value.c_str(), nullptr);
    return dpi > 0 ? static_cast<int>(std::lround(dpi)) : 0;
  }
  return 0;
}

std::optional<ScreenFacts> ReadScreenFacts() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return std::nullopt;
  Display* display = XOpenDisplay(name);
  if (!display) return std::nullopt;
  int screen = DefaultScreen(display);
  ScreenFacts facts;
  facts.width_px = DisplayWidth(display, screen);
  facts.height_px = DisplayHeight(display, screen);
  facts.width_mm = DisplayWidthMM(display, screen);
  facts.height_mm = DisplayHeightMM(display, screen);
  const char* resources = XResourceManagerString(display);
  int dpi = resources ? XftDpiOf(resources) : 0;
  // For example, 1920 px across 508 mm gives 1920 * 25.4 / 508 = 96.
  if (dpi == 0 && facts.width_mm > 0) dpi = static_cast<int>(std::lround(facts.width_px * 25.4 / facts.width_mm));
  facts.logical_dpi = dpi > 0 ? dpi : 96;
  XCloseDisplay(display);
  return facts;
}

}  // namespace platform::screen
