/*
 * Lays controls out top-down. Layout places the root in the client area less its padding, and
 * Place sets one control's rectangle and, for a container, lays its children out inside its inset.
 * Hidden children and all their descendants first get empty rectangles; visible non-float children
 * then go through the plain or flow rules; float children come last, relative to the container's
 * outer rectangle. Place and the two layout functions recurse into each other through the forward
 * declaration.
 */
#include "platform/ui/layout.h"

#include <algorithm>
#include <vector>

namespace ui {
namespace {

void Place(Control* c, Rect r);

void HideTree(Control* c) {
  ForEachControl(c, [](Control* each) { each->set_rect({}); });
}

Rect FloatRect(const Control* c, const Rect& parent) {
  const Edges& p = c->float_pos();
  // right and bottom are coordinates, so the size is their difference, clamped: left 10 and right
  // 4 give width 0.
  int w = c->fixed_width() ? c->fixed_width() : std::max(0, p.right - p.left);
  int h = c->fixed_height() ? c->fixed_height() : std::max(0, p.bottom - p.top);
  return {parent.x + p.left, parent.y + p.top, w, h};
}

void LayoutFlow(Container* box, const Rect& inner) {
  bool vertical = box->flow() == Container::Flow::kVertical;
  std::vector<Control*> flow;
  for (auto& child : box->children()) {
    if (!child->visible() || child->is_float()) continue;
    flow.push_back(child.get());
  }
  int avail = vertical ? inner.h : inner.w;
  int used = 0;
  int stretch = 0;
  // First pass: padding, fixed sizes and the gaps between children are counted as used; each child
  // without a fixed size along the axis counts as one stretched share.
  for (size_t i = 0; i < flow.size(); ++i) {
    Control* c = flow[i];
    const Edges& pad = c->padding();
    used += vertical ? pad.top + pad.bottom : pad.left + pad.right;
    int fixed = vertical ? c->fixed_height() : c->fixed_width();
    if (fixed) used += fixed;
    else ++stretch;
    if (i > 0) used += box->child_padding;
  }
  // When fixed sizes exceed the room, stretched children get 0 and the fixed ones run past the
  // inner rectangle.
  int remain = std::max(0, avail - used);
  int share = stretch ? remain / stretch : 0;
  // With remain 10 and three stretched children, share is 3 and extra 1, so the last stretched
  // child gets 4.
  int extra = stretch ? remain - share * stretch : 0;  // to the last stretched child
  int pos = vertical ? inner.y : inner.x;
  int stretched_seen = 0;
  for (size_t i = 0; i < flow.size(); ++i) {
    Control* c = flow[i];
    const Edges& pad = c->padding();
    // A gap goes only between children, matching the first pass.
    if (i > 0) pos += box->child_padding;
    int fixed = vertical ? c->fixed_height() : c->fixed_width();
    int along = fixed;
    if (!fixed) {
      ++stretched_seen;
      along = share + (stretched_seen == stretch ? extra : 0);
    }
    Rect r;
    if (vertical) {
      pos += pad.top;
      // Across the axis a child fills the inner width less its side padding unless it has a fixed
      // width.
      int across = c->fixed_width() ? c->fixed_width() : std::max(0, inner.w - pad.left - pad.right);
      r = {inner.x + pad.left, pos, across, along};
      pos += along + pad.bottom;
    } else {
      pos += pad.left;
      int across = c->fixed_height() ? c->fixed_height() : std::max(0, inner.h - pad.top - pad.bottom);
      r = {pos, inner.y + pad.top, along, across};
      pos += along + pad.right;
    }
    Place(c, r);
  }
}

void LayoutPlain(Container* box, const Rect& inner) {
  for (auto& child : box->children()) {
    Control* c = child.get();
    if (!c->visible() || c->is_float()) continue;
    const Edges& pad = c->padding();
    int w = c->fixed_width() ? c->fixed_width() : std::max(0, inner.w - pad.left - pad.right);
    int h = c->fixed_height() ? c->fixed_height() : std::max(0, inner.h - pad.top - pad.bottom);
    Place(c, {inner.x + pad.left, inner.y + pad.top, w, h});
  }
}

void Place(Control* c, Rect r) {
  c->set_rect(r);
  auto* box = dynamic_cast<Container*>(c);
  if (!box) return;
  Rect inner{r.x + box->inset.left, r.y + box->inset.top,
             std::max(0, r.w - box->inset.left - box->inset.right),
             std::max(0, r.h - box->inset.top - box->inset.bottom)};
  for (auto& child : box->children()) {
    // Hidden subtrees are emptied before layout, so a child that was visible on an earlier pass
    // keeps no stale rectangle.
    if (!child->visible()) HideTree(child.get());
  }
  if (box->flow() == Container::Flow::kPlain) LayoutPlain(box, inner);
  else LayoutFlow(box, inner);
  for (auto& child : box->children()) {
    // Float children use the outer rectangle r, not the inset one, and take no room from the flow.
    if (child->visible() && child->is_float()) Place(child.get(), FloatRect(child.get(), r));
  }
}

}  // namespace

void Layout(Control* root, Size client) {
  if (!root) return;
  const Edges& pad = root->padding();
  // A hidden root empties its whole tree and is not placed.
  if (!root->visible()) {
    HideTree(root);
    return;
  }
  Place(root, {pad.left, pad.top, std::max(0, client.w - pad.left - pad.right),
               std::max(0, client.h - pad.top - pad.bottom)});
}

}  // namespace ui
