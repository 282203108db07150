// Plain geometry of the toolkit: window coordinates in pixels.
#pragma once

#include <cstdint>

namespace ui {

struct Point {
  int x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  int w = 0, h = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool Contains(Point p) const { return p.x >= x && p.y >= y && p.x < x + w && p.y < y + h; }
  Point Centre() const { return {x + w / 2, y + h / 2}; }
  bool operator==(const Rect&) const = default;
};

// Where a window of `size` whose top-left corner is asked at `wanted` goes so
// that it stays within `area` (a screen's work area). A window wider than
// the area has its right edge on the area's, where the caption's buttons
// are; one taller than the area has its top edge on the area's, where the
// caption is.
inline Point KeepWithin(const Rect& area, Size size, Point wanted) {
  auto axis = [](int at, int length, int from, int span, bool far_edge) {
    if (length > span) return far_edge ? from + span - length : from;
    if (at < from) return from;
    if (at > from + span - length) return from + span - length;
    return at;
  };
  return {axis(wanted.x, size.w, area.x, area.w, true), axis(wanted.y, size.h, area.y, area.h, false)};
}

// Left, top, right, bottom margins (a control's padding, a container's inset).
struct Edges {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const Edges&) const = default;
};

// 0xAARRGGBB, as skins write colours ("#FF336699").
using Colour = uint32_t;

}  // namespace ui
