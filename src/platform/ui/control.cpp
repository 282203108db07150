/*
 * Implements the control tree's mutators and lookups. Setters store the new value and ask the
 * owning window, found by climbing to the root, for a new layout or paint; a detached tree has no
 * window, so the request is dropped. Most setters return early on an unchanged value, which spares
 * a layout. Visibility and enablement hold only when every ancestor agrees, and tab switching is
 * done through child visibility.
 */
#include "platform/ui/control.h"

#include "platform/ui/log_sink.h"
#include "platform/ui/window.h"

namespace ui {

void Control::SetText(std::string text) {
  if (text == text_) return;
  text_ = std::move(text);
  NeedLayout();  // the published tree carries the text
}

void Control::SetVisible(bool visible) {
  if (visible == visible_) return;
  visible_ = visible;
  NeedLayout();
}

void Control::SetEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  NeedLayout();
}

bool Control::IsVisibleInTree() const {
  for (const Control* c = this; c; c = c->parent_) {
    if (!c->visible_) return false;
  }
  return true;
}

bool Control::IsEnabledInTree() const {
  for (const Control* c = this; c; c = c->parent_) {
    if (!c->enabled_) return false;
  }
  return true;
}

void Control::SetFixedWidth(int w) {
  // Negative sizes become 0, the header's stretch or fill.
  fixed_width_ = w < 0 ? 0 : w;
  NeedLayout();
}

void Control::SetFixedHeight(int h) {
  fixed_height_ = h < 0 ? 0 : h;
  NeedLayout();
}

void Control::SetPadding(Edges padding) {
  padding_ = padding;
  NeedLayout();
}

void Control::SetFloat(bool is_float, Edges pos) {
  float_ = is_float;
  float_pos_ = pos;
  NeedLayout();
}

Window* Control::window() const {
  // Only the root carries window_, so the walk climbs to it; a child's own window_ stays null.
  const Control* c = this;
  while (c->parent_) c = c->parent_;
  return c->window_;
}

void Control::NeedLayout() {
  if (Window* w = window()) w->InvalidateLayout();
}

void Control::NeedPaint() {
  if (Window* w = window()) w->Invalidate();
}

const char* Container::ClassName() const {
  switch (flow_) {
    case Flow::kVertical: return "VerticalLayout";
    case Flow::kHorizontal: return "HorizontalLayout";
    case Flow::kPlain: break;
  }
  return "Container";
}

Control* Container::Add(std::unique_ptr<Control> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  NeedLayout();
  return children_.back().get();
}

bool TabLayout::SelectItem(int index) {
  if (index < 0 || static_cast<size_t>(index) >= count()) return false;
  selected_ = index;
  // Each child whose visibility changes asks for a layout; e.g. selecting 2 of 3 shows child 2 and
  // hides 0 and 1.
  for (size_t i = 0; i < count(); ++i) child(i)->SetVisible(static_cast<int>(i) == index);
  return true;
}

void Option::Select(bool selected, bool notify) {
  if (selected == selected_) return;
  selected_ = selected;
  NeedLayout();
  if (Window* w = window()) w->OnOptionChanged(this, notify);
}

void Progress::SetValue(int value) {
  // Clamping comes before the equality test, so an out-of-range value that clamps to the current
  // one causes no repaint.
  if (value < min) value = min;
  if (value > max) value = max;
  if (value == value_) return;
  value_ = value;
  NeedPaint();
}

Control* FindByName(Control* root, std::string_view name) {
  if (!root || name.empty()) return nullptr;
  Control* found = nullptr;
  ForEachControl(root, [&](Control* c) {
    // The !found test keeps the first match in parent-first order; the walk still visits the rest.
    if (!found && c->name() == name) found = c;
  });
  return found;
}

void LogKindMismatch(std::string_view name, const char* wanted, const char* found) {
  UI_LOG("[ui] control {} is a {}, not {}", name, found, wanted);
}

}  // namespace ui
