/*
 * Runs a skinned window's lifecycle. Create loads the layout from the skin, makes a native window
 * (X11 when the loop has a display, headless otherwise), registers with the loop and calls OnInit.
 * The input handlers keep three pointers into the control tree (hot_, pushed_ and focus_) and turn
 * a press and release on the same control into notifications that reach the subclass through
 * SendNotify and Notify. Changes only set layout_needed_ or paint_needed_; Update, which the loop
 * calls, lays out, republishes the controls JSON when it changed and presents a frame. Close first
 * closes the windows this one owns, then drops the loop registration, the token and the native
 * window, and runs only once.
 */
#include "platform/ui/window.h"

#include <nlohmann/json.hpp>

#include "platform/ui/layout.h"
#include "platform/ui/log_sink.h"
#include "platform/ui/painter.h"
#include "platform/ui/x11_display.h"

namespace ui {

// The image cache exists from construction, so Create can load the icon before there is a native
// window.
Window::Window(Loop& loop) : loop_(loop), images_(std::make_unique<ImageCache>()) {}

Window::~Window() {
  // A window destroyed while open is closed with kResultClosed first, so the windows it owns are
  // closed as well. Unregister also covers a window that was never created.
  if (native_) Close(kResultClosed);
  loop_.Unregister(this);
}

bool Window::Create(const WindowSpec& spec) {
  // A Window is single-use: a second Create, or a Create after Close, fails.
  if (native_ || closed_) return false;
  spec_ = spec;
  skin_ = spec.skin ? spec.skin : ProcessSkin();
  if (!skin_) {
    UI_LOG("[ui] no skin for {}", spec.layout);
    return false;
  }
  std::optional<std::string_view> xml = skin_->File(spec.layout);
  if (!xml) {
    UI_LOG("[ui] layout {} not in the skin", spec.layout);
    return false;
  }
  std::string error;
  std::optional<WindowLayout> parsed = ParseLayout(*xml, &error);
  if (!parsed) {
    UI_LOG("[ui] layout {}: {}", spec.layout, error);
    return false;
  }
  // ParseLayout yields nothing without a control inside <Window>, so root is non-null here, and it
  // gets a back pointer to this window.
  layout_ = std::move(*parsed);
  layout_.root->window_ = this;
  // The spec's size wins only when both sides are positive. For example, a spec of {0, 300} takes
  // the layout's size, and when that is also empty the window is 400x300.
  size_ = spec.size.w > 0 && spec.size.h > 0 ? spec.size : layout_.size;
  if (size_.w <= 0 || size_.h <= 0) size_ = {400, 300};

  NativeSpec native{spec.window_class, spec.title, spec.parent, spec.dialog, size_, nullptr};
  if (!spec.icon.empty()) native.icon = images_->Get(skin_.get(), spec.icon);
  // A loop without a display gets a headless native window, so the same code runs in tests.
  if (X11Display* display = loop_.display()) native_ = display->CreateWindow(native);
  else native_ = MakeHeadlessWindow(native);
  if (!native_) {
    UI_LOG("[ui] cannot create the window {}", spec.window_class);
    return false;
  }
  // handle_ is kept apart from native_, so handle() still answers after Close has reset native_.
  // The token is what posters share, and Close resets it.
  handle_ = native_->handle();
  token_ = std::make_shared<WindowToken>(WindowToken{this});
  loop_.Register(this);
  OnInit();
  // layout_needed_ starts true, so this lays out and publishes. It does not paint, because shown_
  // is still false.
  Update();
  return true;
}

void Window::Show() {
  if (!native_) return;
  // Laying out before the map means the first Expose finds a ready tree. shown_ and Invalidate
  // then let the next Update present a frame.
  Update();
  native_->Show(true);
  shown_ = true;
  Invalidate();
}

void Window::Hide() {
  if (!native_) return;
  native_->Show(false);
  shown_ = false;
}

void Window::Minimize() {
  if (native_) native_->Minimize();
}

void Window::BringToFront() {
  if (!native_) return;
  // Show maps a hidden window before it is raised and activated.
  Show();
  native_->BringToFront();
}

void Window::CentreOnParent() {
  if (!native_) return;
  Rect around = native_->ScreenRectOf(spec_.parent);
  // For example, an owner at (100, 100) of 800x600 and a window of 480x260 give (260, 270).
  // Without an owner the rect is the whole screen.
  Move({around.x + (around.w - size_.w) / 2, around.y + (around.h - size_.h) / 2});
}

void Window::Move(Point top_left) {
  if (native_) native_->Move(KeepWithin(native_->WorkArea(), size_, top_left));
}

Point Window::position() const { return native_ ? native_->position() : Point{}; }

bool Window::SetIconFile(const std::filesystem::path& ico) {
  if (!native_) return false;
  std::vector<IconImage> images = LoadIconFile(ico);
  if (images.empty()) return false;
  native_->SetIcons(images);
  return true;
}

void Window::Resize(Size size) {
  // Non-positive sizes are ignored. OnConfigure updates size_ at once, so the later
  // ConfigureNotify of the same size does nothing.
  if (!native_ || size.w <= 0 || size.h <= 0) return;
  native_->Resize(size);
  OnConfigure(size);
}

int Window::ShowModal() {
  // A window that was never created, or is already closed, returns its current result_ (0 before
  // any Close) without running the loop.
  if (closed_ || !native_) return result_;
  Show();
  // The window stays modal for the loop during the run. RunUntil returns once Close sets closed_,
  // whether the Close comes from a handler, a posted close or the window manager.
  loop_.PushModal(this);
  loop_.RunUntil([this] { return closed_; });
  loop_.PopModal(this);
  return result_;
}

int Window::ShowModalBox() {
  // Without an interactive loop the box is neither centred nor shown.
  if (!loop_.interactive()) return kResultClosed;
  CentreOnParent();
  return ShowModal();
}

void Window::Close(int result) {
  if (closed_) return;
  closed_ = true;
  result_ = result;
  // The list is copied because each Close unregisters a window from loop_.windows(). Each owned
  // window's own Close closes the windows it owns in turn.
  for (Window* w : std::vector<Window*>(loop_.windows())) {
    if (w != this && w->parent_handle() == handle_ && !w->closed()) w->Close(kResultClosed);
  }
  // Unregistering before the native window is reset stops further events from being routed here.
  // The tree itself stays alive, so the state pointers are cleared and a later RenderPng draws no
  // hover or press.
  loop_.Unregister(this);
  token_.reset();
  native_.reset();
  shown_ = false;
  hot_ = pushed_ = focus_ = nullptr;
  OnClosed();
}

// After Close the token is null, so a poster made then carries no live token.
Poster Window::poster() const { return Poster(token_, loop_.queue()); }

void Window::DeliverPosted(PostedMessage& message) {
  if (message.id == kPostedClose) {
    // A close message may carry an int result; without one the window ends with kResultClosed.
    const int* result = message.Get<int>();
    Close(result ? *result : kResultClosed);
  } else if (message.id == kPostedHide) {
    Hide();
  } else {
    OnPosted(message);
  }
}

void Window::OnMouseMove(Point p) {
  // The window repaints only when the hot control changes, so plain motion inside one control
  // costs nothing.
  if (!native_ || !loop_.AcceptsInput(this)) return;
  Control* c = HitTest(p);
  if (c != hot_) {
    hot_ = c;
    Invalidate();
  }
}

void Window::OnMouseLeave() {
  if (hot_) Invalidate();
  hot_ = nullptr;
}

void Window::OnButtonPress(Point p) {
  if (!native_ || !loop_.AcceptsInput(this)) return;
  // Laying out first makes the hit test use the current rects.
  Update();
  pushed_ = HitTest(p);
  hot_ = pushed_;
  // Pressing an Edit focuses it; pressing anything else, or nothing, clears the focus because the
  // cast yields null.
  focus_ = dynamic_cast<Edit*>(pushed_);
  Invalidate();
}

void Window::OnButtonRelease(Point p) {
  if (!native_) return;
  Control* was = pushed_;
  pushed_ = nullptr;
  Invalidate();
  // A release always clears pushed_. A click counts only when the release lands on the control
  // that was pressed, so dragging off a button cancels it.
  if (!was || !loop_.AcceptsInput(this) || HitTest(p) != was) return;
  if (dynamic_cast<Edit*>(was)) return;  // a press only focuses an edit
  SendNotify(kClick, was);
  // Notify may have closed the window; the option is not toggled then.
  if (closed_) return;  // the click ended the window
  if (auto* option = dynamic_cast<Option*>(was); option && option->IsEnabledInTree()) {
    // An option with a group acts as a radio button and is only ever selected. One without a group
    // toggles like a check box.
    if (!option->group().empty()) option->Select(true);
    else option->Select(!option->selected());
  }
}

void Window::OnTextInput(std::string_view utf8) {
  auto* edit = dynamic_cast<Edit*>(focus_);
  if (!edit || edit->read_only || !edit->IsEnabledInTree()) return;
  std::string text = edit->text();
  // The whole chunk is rejected when any byte is a control character, so keys that yield Tab or
  // Enter add nothing. UTF-8 bytes of 0x80 and above pass.
  for (unsigned char ch : utf8) {
    if (ch < 0x20 || ch == 0x7F) return;  // control characters are not text
  }
  text.append(utf8);
  // max_chars counts UTF-8 bytes, and an append that would exceed it is dropped whole. For
  // example, with a limit of 4, "abc" plus "é" (2 bytes) makes 5 and is rejected.
  if (text.size() > edit->max_chars) return;
  edit->SetText(text);
  SendNotify(kTextChanged, edit);
}

void Window::OnBackspace() {
  auto* edit = dynamic_cast<Edit*>(focus_);
  if (!edit || edit->read_only || edit->text().empty()) return;
  std::string text = edit->text();
  // Step back over continuation bytes. For example, "aé" is 61 C3 A9: cut starts at 2 (A9 is a
  // continuation byte), moves to 1 (C3 is not) and stops, so erasing leaves "a".
  size_t cut = text.size() - 1;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 sequence
  text.erase(cut);
  edit->SetText(text);
  SendNotify(kTextChanged, edit);
}

bool Window::ClickControl(std::string_view name) {
  if (!native_ || !loop_.AcceptsInput(this)) return false;
  Update();
  Control* c = FindByName(root(), name);
  if (!c || !c->IsVisibleInTree()) return false;
  Point p = c->rect().Centre();
  // The centre must hit-test to the control itself, so a control that is covered or disabled
  // cannot be clicked this way.
  if (HitTest(p) != c) return false;
  OnButtonPress(p);
  OnButtonRelease(p);
  return true;
}

void Window::OnCloseRequested() {
  if (!native_ || !loop_.AcceptsInput(this)) return;
  // A subclass can refuse the close by returning false.
  if (OnCloseRequest()) Close(kResultClosed);
}

void Window::OnClientMessage(uint32_t msg, int64_t wparam, int64_t lparam) {
  if (!native_) return;
  // Only message ids registered through AcceptClientMessage reach the subclass; any other id is
  // logged and dropped.
  if (!accepted_client_messages_.count(msg)) {
    UI_LOG("[ui] {} drops cross-process message {:#x}", spec_.window_class, msg);
    return;
  }
  OnCrossProcessMessage(msg, wparam, lparam);
}

void Window::OnConfigure(Size size) {
  // A repeated ConfigureNotify of the same size, such as one sent after a move, does not relayout.
  if (size == size_ || size.w <= 0 || size.h <= 0) return;
  size_ = size;
  InvalidateLayout();
}

void Window::InvalidateLayout() {
  layout_needed_ = true;
  paint_needed_ = true;
}

void Window::LayoutNow() {
  Layout(root(), size_);
  layout_needed_ = false;
  // A hot control that the layout hid stops being hot.
  if (hot_ && !hot_->IsVisibleInTree()) hot_ = nullptr;
}

void Window::Update() {
  if (!native_) return;
  if (layout_needed_) {
    LayoutNow();
    // The controls are published only after a layout, and the property is written only when the
    // JSON text differs from what was last published.
    std::string json = ControlsJson();
    if (json != published_) {
      native_->PublishControls(json);
      published_ = std::move(json);
    }
  }
  // Paints only when shown and not headless. paint_needed_ stays set otherwise, so a later Show
  // still paints.
  if (paint_needed_ && shown_ && !loop_.headless()) {
    cairo_surface_t* frame = RenderFrame();
    native_->Present(frame);
    cairo_surface_destroy(frame);
    paint_needed_ = false;
  }
}

std::string Window::ControlsJson() const {
  nlohmann::json controls = nlohmann::json::array();
  ForEachControl(root(), [&](Control* c) {
    // Unnamed controls are left out of the automation tree.
    if (c->name().empty()) return;
    const Rect& r = c->rect();
    auto* option = dynamic_cast<Option*>(c);
    controls.push_back({{"name", c->name()},
                        {"class", c->ClassName()},
                        {"x", r.x},
                        {"y", r.y},
                        {"w", r.w},
                        {"h", r.h},
                        {"visible", c->IsVisibleInTree()},
                        {"enabled", c->IsEnabledInTree()},
                        {"text", c->text()},
                        {"checked", option ? option->selected() : false}});
  });
  nlohmann::json doc = {{"card", CurrentCard()}, {"controls", std::move(controls)}};
  // The output is compact, and invalid UTF-8 in names or texts is replaced rather than throwing.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// The deepest visible control at `p` that takes clicks, whether enabled or not.
Control* DeepestClickable(Control* c, Point p) {
  // A hidden control hides its whole subtree from hits.
  if (!c->visible() || !c->rect().Contains(p)) return nullptr;
  if (auto* box = dynamic_cast<Container*>(c)) {
    const auto& children = box->children();
    // Children are tried last first, so later siblings win over earlier ones where they overlap.
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      if (Control* hit = DeepestClickable(it->get(), p)) return hit;
    }
  }
  // A container is the hit only when no child took the point. A disabled control is still returned
  // here, so it blocks the clicks to whatever lies beneath it.
  return c->TakesClicks() ? c : nullptr;
}

}  // namespace

bool Window::InCaption(Point p) const {
  // The band is y in [0, caption_height), so a caption height of 0 never matches.
  if (!native_ || p.y < 0 || p.y >= layout_.caption_height || !loop_.AcceptsInput(this)) return false;
  // Any clickable control in the band, even a disabled one, keeps the press from moving the
  // window.
  return DeepestClickable(root(), p) == nullptr;
}

Control* Window::HitTest(Point p) const {
  if (!root()) return nullptr;
  Control* hit = DeepestClickable(root(), p);
  // A hit on a disabled control gives null, so the click is swallowed rather than passed to the
  // control underneath.
  return hit && hit->IsEnabledInTree() ? hit : nullptr;
}

cairo_surface_t* Window::RenderFrame() {
  // The caller owns the returned surface and must destroy it.
  if (layout_needed_) LayoutNow();
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size_.w, size_.h);
  cairo_t* cr = cairo_create(surface);
  PaintContext context{skin_.get(), &layout_.fonts, layout_.default_font, hot_, pushed_, focus_, images_.get()};
  PaintTree(cr, root(), context);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  return surface;
}

bool Window::RenderPng(const std::filesystem::path& path) {
  // Rendering needs a tree, so a window that was never created fails.
  if (!root()) return false;
  cairo_surface_t* frame = RenderFrame();
  bool ok = cairo_surface_write_to_png(frame, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(frame);
  return ok;
}

void Window::OnOptionChanged(Option* option, bool notify) {
  // Selecting an option with a group deselects every other option of that group; notify is passed
  // on, so the peers notify too.
  if (option->selected() && !option->group().empty()) {
    ForEachControl(root(), [&](Control* c) {
      auto* other = dynamic_cast<Option*>(c);
      if (other && other != option && other->group() == option->group()) other->Select(false, notify);
    });
  }
  if (notify) SendNotify(kSelectChanged, option);
}

void Window::SendNotify(std::string_view type, Control* sender, int64_t wparam) {
  Notification n{type, sender, wparam};
  Notify(n);
}

}  // namespace ui
