// The control tree of a skinned window: containers (vertical, horizontal,
// plain, tab layout), label, button, option, progress and edit. The tree
// knows nothing of X11 or cairo; layout assigns each control its rectangle
// (layout.h), the painter draws it (painter.h), the window routes input.
#pragma once

#include <memory>
#include <typeinfo>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/geometry.h"

namespace ui {

class Window;

enum class Align { kLeft, kCentre, kRight };
enum class VAlign { kTop, kCentre, kBottom };

class Control {
 public:
  Control() = default;
  virtual ~Control() = default;
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // The skin's element name of the kind ("Button", "VerticalLayout", ...).
  virtual const char* ClassName() const { return "Control"; }
  // Whether a mouse press may land on this control (buttons, options, edits).
  virtual bool TakesClicks() const { return false; }

  const std::string& name() const { return name_; }
  void set_name(std::string name) { name_ = std::move(name); }

  const std::string& text() const { return text_; }
  void SetText(std::string text);

  // Own flags; the effective state also needs every ancestor's.
  bool visible() const { return visible_; }
  bool enabled() const { return enabled_; }
  void SetVisible(bool visible);
  void SetEnabled(bool enabled);
  // Visible when this control and all its ancestors are.
  bool IsVisibleInTree() const;
  // Enabled when this control and all its ancestors are.
  bool IsEnabledInTree() const;

  // Size requests: 0 means "stretch" along the container's axis, or "fill"
  // across it.
  int fixed_width() const { return fixed_width_; }
  int fixed_height() const { return fixed_height_; }
  void SetFixedWidth(int w);
  void SetFixedHeight(int h);

  // Outer margin inside the parent's flow.
  const Edges& padding() const { return padding_; }
  void SetPadding(Edges padding);

  // A float control is placed at `float_pos` (left, top, right, bottom)
  // relative to its parent's rectangle and takes no room in the flow.
  bool is_float() const { return float_; }
  const Edges& float_pos() const { return float_pos_; }
  void SetFloat(bool is_float, Edges pos);

  // Set by layout, in window coordinates.
  const Rect& rect() const { return rect_; }
  void set_rect(Rect r) { rect_ = r; }

  Control* parent() const { return parent_; }
  // The window that owns the tree (null for a detached tree).
  Window* window() const;

  // Drawing attributes. Change them through the setters on a live window
  // (or call NeedPaint after changing a field).
  void SetBkColour(Colour c) { bk_colour = c; NeedPaint(); }
  void SetBkImage(std::string image) { bk_image = std::move(image); NeedPaint(); }
  void SetTextColour(Colour c) { text_colour = c; NeedPaint(); }
  Colour bk_colour = 0;
  std::string bk_image;
  Colour border_colour = 0;
  int border_size = 0;
  Colour text_colour = 0xFF000000;
  Colour disabled_text_colour = 0xFF999999;
  int font = -1;  // index into the window's font table; -1 the default
  Align align = Align::kLeft;
  VAlign valign = VAlign::kCentre;
  bool word_wrap = false;
  Edges text_padding;

  // Called by mutators: the tree needs a new layout / a new paint.
  void NeedLayout();
  void NeedPaint();

 protected:
  friend class Container;
  friend class Window;
  Control* parent_ = nullptr;
  Window* window_ = nullptr;  // set on the root only

 private:
  std::string name_;
  std::string text_;
  bool visible_ = true;
  bool enabled_ = true;
  int fixed_width_ = 0;
  int fixed_height_ = 0;
  Edges padding_;
  bool float_ = false;
  Edges float_pos_;
  Rect rect_;
};

// A plain container: each child fills the inner rectangle (less its
// padding), or takes its fixed size at the inner top-left.
class Container : public Control {
 public:
  enum class Flow { kPlain, kVertical, kHorizontal };
  explicit Container(Flow flow = Flow::kPlain) : flow_(flow) {}
  const char* ClassName() const override;

  Flow flow() const { return flow_; }
  // Space between the container's edge and its children.
  Edges inset;
  // Space between two children in the flow.
  int child_padding = 0;

  Control* Add(std::unique_ptr<Control> child);
  const std::vector<std::unique_ptr<Control>>& children() const { return children_; }
  size_t count() const { return children_.size(); }
  Control* child(size_t i) const { return i < children_.size() ? children_[i].get() : nullptr; }

 private:
  Flow flow_;
  std::vector<std::unique_ptr<Control>> children_;
};

// Cards: only the selected child is visible.
class TabLayout : public Container {
 public:
  TabLayout() : Container(Flow::kPlain) {}
  const char* ClassName() const override { return "TabLayout"; }
  int selected() const { return selected_; }
  // Shows child `index` and hides the others; false when out of range.
  bool SelectItem(int index);
  Control* selected_item() const { return child(static_cast<size_t>(selected_)); }

 private:
  int selected_ = 0;
};

class Label : public Control {
 public:
  const char* ClassName() const override { return "Label"; }
};

// Four images by state: normal, hot (under the mouse), pushed, disabled.
class Button : public Label {
 public:
  const char* ClassName() const override { return "Button"; }
  bool TakesClicks() const override { return true; }
  void SetNormalImage(std::string image) { normal_image = std::move(image); NeedPaint(); }
  void SetHotImage(std::string image) { hot_image = std::move(image); NeedPaint(); }
  void SetPushedImage(std::string image) { pushed_image = std::move(image); NeedPaint(); }
  void SetDisabledImage(std::string image) { disabled_image = std::move(image); NeedPaint(); }
  std::string normal_image, hot_image, pushed_image, disabled_image;
  Colour hot_text_colour = 0;
  Colour pushed_text_colour = 0;
};

// A check box, or a radio button when it has a group (one selected per
// group and window).
class Option : public Button {
 public:
  const char* ClassName() const override { return "Option"; }
  bool selected() const { return selected_; }
  const std::string& group() const { return group_; }
  void set_group(std::string group) { group_ = std::move(group); }
  // Changes the selection (clearing the rest of a radio group); with
  // `notify` the window delivers "selectchanged". No effect when the state
  // is already `selected`.
  void Select(bool selected, bool notify = true);
  std::string selected_image, selected_hot_image;

 private:
  bool selected_ = false;
  std::string group_;
};

class Progress : public Label {
 public:
  const char* ClassName() const override { return "Progress"; }
  int min = 0, max = 100;
  int value() const { return value_; }
  // Clamped to [min, max].
  void SetValue(int value);
  void SetForeImage(std::string image) { fore_image = std::move(image); NeedPaint(); }
  std::string fore_image;
  Colour fore_colour = 0xFF2D8CF0;

 private:
  int value_ = 0;
};

// A one-line text field (keyboard input on the X11 window; SetText in tests).
class Edit : public Label {
 public:
  const char* ClassName() const override { return "Edit"; }
  bool TakesClicks() const override { return !read_only; }
  bool read_only = false;
  size_t max_chars = 255;
};

// Depth-first search by name from `root` (itself included); null if absent.
Control* FindByName(Control* root, std::string_view name);

// The control named `name` when it is of kind T, else null (and a log line
// saying which kind it was).
template <typename T>
T* FindAs(Control* root, std::string_view name);

void LogKindMismatch(std::string_view name, const char* wanted, const char* found);

template <typename T>
T* FindAs(Control* root, std::string_view name) {
  Control* found = FindByName(root, name);
  if (!found) return nullptr;
  T* typed = dynamic_cast<T*>(found);
  if (!typed) LogKindMismatch(name, typeid(T).name(), found->ClassName());
  return typed;
}

// Calls fn for `root` and every descendant, parents first.
template <typename Fn>
void ForEachControl(Control* root, Fn&& fn) {
  if (!root) return;
  fn(root);
  if (auto* c = dynamic_cast<Container*>(root)) {
    for (auto& child : c->children()) ForEachControl(child.get(), fn);
  }
}

}  // namespace ui
