// A skinned top-level window: its layout from the skin, the control tree,
// input and notifications, timers, posted and cross-process messages, and
// modal runs. The same class runs on X11 and headless.
//
//   class MyBox : public ui::Window {
//     void OnInit() override { ok_ = Find<ui::Button>("ok_btn"); }
//     void Notify(const ui::Notification& n) override {
//       if (n.type == ui::kClick && n.sender == ok_) Close(1);
//     }
//     ui::Button* ok_ = nullptr;
//   };
//   MyBox box;
//   box.Create({.window_class = "my_box", .title = "T", .layout = "my_box.xml",
//               .parent = owner, .dialog = true});
//   int result = box.ShowModal();
#pragma once

#include <cairo.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "platform/ui/control.h"
#include "platform/ui/loop.h"
#include "platform/ui/native_window.h"
#include "platform/ui/posted_message.h"
#include "platform/ui/skin.h"
#include "platform/ui/skin_layout.h"

namespace ui {

class ImageCache;

inline constexpr std::string_view kClick = "click";
inline constexpr std::string_view kTimer = "timer";
inline constexpr std::string_view kSelectChanged = "selectchanged";
inline constexpr std::string_view kTextChanged = "textchanged";

struct Notification {
  std::string_view type;   // kClick, kTimer, kSelectChanged, kTextChanged
  Control* sender = nullptr;
  int64_t wparam = 0;      // the timer id for kTimer
};

// The result a window closed by its owner, the window manager or a lost
// display ends with.
inline constexpr int kResultClosed = 8;

struct WindowSpec {
  std::string window_class{};
  std::string title{};
  std::string layout{};             // file name in the skin
  std::shared_ptr<Skin> skin{};     // null: ProcessSkin()
  WindowHandle parent = 0;          // owner (a box is transient for it)
  bool dialog = false;
  Size size{};                      // 0: the layout's size
  std::string icon{};               // PNG in the skin: the window's icon
};

class Window {
 public:
  explicit Window(Loop& loop = Loop::Current());
  virtual ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Reads the layout, builds the tree, makes the native window (hidden),
  // calls OnInit and lays out. False (logged) when the skin or the layout
  // is missing or malformed.
  bool Create(const WindowSpec& spec);

  void Show();
  void Hide();
  bool shown() const { return shown_; }
  void Minimize();
  void BringToFront();
  // Centres on the owner, or on the screen without one.
  void CentreOnParent();
  // Puts the window's top-left corner at `top_left` (screen coordinates),
  // kept within the screen's work area as KeepWithin places it, so that the
  // caption and its buttons stay reachable on any screen.
  void Move(Point top_left);
  // Where the window was last placed (Move or CentreOnParent); {0, 0} before.
  Point position() const;
  // The window's icons from an .ico file (every size it holds); false when
  // no image of it can be read.
  bool SetIconFile(const std::filesystem::path& ico);
  const std::string& title() const { return spec_.title; }
  void Resize(Size size);

  // Shows the window and runs the loop until Close; returns its result.
  int ShowModal();
  // A box's run: centred on its owner and modal, or kResultClosed at once
  // when no user can answer (a headless loop without a test's idle hook).
  int ShowModalBox();
  // Ends the window with `result`: first every open window it owns (with
  // kResultClosed), then its timers, its token (pending posts are dropped)
  // and the native window. Later calls do nothing.
  void Close(int result);
  bool is_open() const { return native_ != nullptr; }
  bool closed() const { return closed_; }
  int result() const { return result_; }

  WindowHandle handle() const { return handle_; }
  WindowHandle parent_handle() const { return spec_.parent; }
  const std::string& window_class() const { return spec_.window_class; }
  Loop& loop() { return loop_; }

  Control* root() const { return layout_.root.get(); }
  // The control named `name` when it is a T; null (and logged) otherwise.
  template <typename T>
  T* Find(std::string_view name) const {
    return FindAs<T>(root(), name);
  }
  const WindowLayout& layout() const { return layout_; }
  const std::shared_ptr<Skin>& skin() const { return skin_; }
  Size client_size() const { return size_; }

  // Per-control timers (a "timer" notification with the id in wparam).
  void SetTimer(Control* control, int id, int period_ms) { loop_.SetTimer(this, control, id, period_ms); }
  void KillTimer(Control* control, int id) { loop_.KillTimer(this, control, id); }

  // A handle that posts to this window from any thread.
  Poster poster() const;

  // Cross-process messages (ClientMessages of our atom) this window takes.
  void AcceptClientMessage(uint32_t msg) { accepted_client_messages_.insert(msg); }

  // Input, as the X11 window or a test delivers it (window coordinates).
  void OnMouseMove(Point p);
  void OnMouseLeave();
  void OnButtonPress(Point p);
  void OnButtonRelease(Point p);
  void OnTextInput(std::string_view utf8);
  void OnBackspace();
  // Presses and releases at the centre of the named control; false when the
  // click lands on nothing that takes clicks, or on another control.
  bool ClickControl(std::string_view name);
  // The window manager asks the window to close (WM_DELETE_WINDOW).
  void OnCloseRequested();
  void OnClientMessage(uint32_t msg, int64_t wparam, int64_t lparam);
  void OnExpose() { Invalidate(); }
  void OnConfigure(Size size);
  void DeliverPosted(PostedMessage& message);

  // The tree changed: lay out (and publish) before the next paint.
  void InvalidateLayout();
  void Invalidate() { paint_needed_ = true; }
  // Lays out now when needed, publishes _VELMARS_CONTROLS when it changed
  // and presents a new frame when one is due (the loop calls this).
  void Update();
  // The published automation tree (JSON text).
  std::string ControlsJson() const;
  // Whether `p` lies in the caption band (the layout's caption height) and
  // on nothing that takes clicks: a press there moves the window.
  bool InCaption(Point p) const;
  // The control under `p` that would take a click, if any.
  Control* HitTest(Point p) const;

  // Renders the laid-out tree (client size) to a new image surface / a PNG.
  cairo_surface_t* RenderFrame();
  bool RenderPng(const std::filesystem::path& path);

  void OnOptionChanged(Option* option, bool notify);
  Control* hot() const { return hot_; }
  Control* pushed() const { return pushed_; }
  Control* focused() const { return focus_; }

 protected:
  // The tree exists; bind controls here.
  virtual void OnInit() {}
  virtual void Notify(const Notification&) {}
  // WM_DELETE_WINDOW: return true to close with kResultClosed.
  virtual bool OnCloseRequest() { return true; }
  virtual void OnPosted(PostedMessage&) {}
  virtual void OnCrossProcessMessage(uint32_t, int64_t, int64_t) {}
  // The card on show, published with the controls.
  virtual std::string CurrentCard() const { return {}; }
  // After Close has run (the native window is gone).
  virtual void OnClosed() {}

  void SendNotify(std::string_view type, Control* sender, int64_t wparam = 0);

 private:
  friend class Loop;
  void FireTimer(Control* control, int id) { SendNotify(kTimer, control, id); }
  void LayoutNow();

  Loop& loop_;
  WindowSpec spec_;
  std::shared_ptr<Skin> skin_;
  std::unique_ptr<ImageCache> images_;
  WindowLayout layout_;
  std::unique_ptr<NativeWindow> native_;
  std::shared_ptr<WindowToken> token_;
  WindowHandle handle_ = 0;
  Size size_;
  bool shown_ = false;
  bool closed_ = false;
  int result_ = 0;
  bool layout_needed_ = true;
  bool paint_needed_ = true;
  std::string published_;
  Control* hot_ = nullptr;
  Control* pushed_ = nullptr;
  Control* focus_ = nullptr;
  std::set<uint32_t> accepted_client_messages_;
};

}  // namespace ui
