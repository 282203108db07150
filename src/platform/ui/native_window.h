// What a Window needs of the platform: one implementation over X11
// (x11_display.cpp) and one without a display (headless).
#pragma once

#include <cairo.h>

#include <cstdint>
#include <memory>
#include <string>

#include <vector>

#include "platform/ui/geometry.h"
#include "platform/ui/icon_file.h"

namespace ui {

// A window handle: the X window id (a made-up id when headless).
using WindowHandle = uint64_t;

struct NativeSpec {
  std::string window_class;  // WM_CLASS (name and class)
  std::string title;         // _NET_WM_NAME, UTF-8
  WindowHandle parent = 0;   // owner: transient-for
  bool dialog = false;       // _NET_WM_WINDOW_TYPE_DIALOG
  Size size;
  cairo_surface_t* icon = nullptr;  // _NET_WM_ICON (ARGB32 image), may be null
};

class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  virtual WindowHandle handle() const = 0;
  virtual void Show(bool shown) = 0;
  virtual void SetTitle(const std::string& title) = 0;
  // Places the window's top-left corner on screen (the window manager may
  // still choose otherwise for a mapped window).
  virtual void Move(Point top_left) = 0;
  // The last position asked for with Move ({0, 0} before any).
  virtual Point position() const = 0;
  virtual void Resize(Size size) = 0;
  virtual void Minimize() = 0;
  // Raises and activates (_NET_ACTIVE_WINDOW).
  virtual void BringToFront() = 0;
  // The rectangle of `handle` on screen (or the screen's when 0 / unknown).
  virtual Rect ScreenRectOf(WindowHandle handle) = 0;
  // The part of the screen that windows may use (_NET_WORKAREA of the
  // current desktop, within the screen), or the whole screen.
  virtual Rect WorkArea() = 0;
  // Puts a rendered frame (client size, ARGB32) on screen.
  virtual void Present(cairo_surface_t* frame) = 0;
  // The _VELMARS_CONTROLS property.
  virtual void PublishControls(const std::string& json) = 0;
  // Replaces the window's icons (_NET_WM_ICON) with `images`, all sizes in
  // one property.
  virtual void SetIcons(const std::vector<IconImage>& images) = 0;
};

// The headless implementation: keeps the state, draws nothing.
std::unique_ptr<NativeWindow> MakeHeadlessWindow(const NativeSpec& spec);

}  // namespace ui
