/*
 * Implements NativeWindow without a display: it keeps the position and size it is given and hands
 * out distinct handles, and it answers every screen or work-area query with the same 1280×800
 * rectangle at the origin. Showing, titling, painting, icons and control publishing do nothing.
 */
#include <atomic>

#include "platform/ui/native_window.h"

namespace ui {
namespace {

class HeadlessWindow : public NativeWindow {
 public:
  explicit HeadlessWindow(const NativeSpec& spec) : handle_(NextHandle()), size_(spec.size) {}
  WindowHandle handle() const override { return handle_; }
  void Show(bool) override {}
  void SetTitle(const std::string&) override {}
  void Move(Point top_left) override { position_ = top_left; }
  Point position() const override { return position_; }
  void Resize(Size size) override { size_ = size; }
  void Minimize() override {}
  void BringToFront() override {}
  Rect ScreenRectOf(WindowHandle) override { return {0, 0, 1280, 800}; }
  Rect WorkArea() override { return ScreenRectOf(0); }
  void Present(cairo_surface_t*) override {}
  void PublishControls(const std::string&) override {}
  void SetIcons(const std::vector<IconImage>&) override {}

 private:
  static WindowHandle NextHandle() {
    // Atomic because each thread has its own loop and may create windows at the same time; every
    // call takes the next value, so no two headless windows share a handle.
    static std::atomic<WindowHandle> next{0x7F000001};
    return next++;
  }
  WindowHandle handle_;
  Size size_;
  Point position_;
};

}  // namespace

std::unique_ptr<NativeWindow> MakeHeadlessWindow(const NativeSpec& spec) {
  return std::make_unique<HeadlessWindow>(spec);
}

}  // namespace ui
