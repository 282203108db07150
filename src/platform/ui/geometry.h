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

// Left, top, right, bottom margins (a control's padding, a container's inset).
struct Edges {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const Edges&) const = default;
};

// 0xAARRGGBB, as skins write colours ("#FF336699").
using Colour = uint32_t;

}  // namespace ui
