// The layout step: assigns every control of a tree its rectangle for a
// client size. A pure function of the tree's attributes and the size.
#pragma once

#include "platform/ui/control.h"

namespace ui {

// Lays `root` out in (0, 0, client.w, client.h). Rules:
// - a vertical (horizontal) container stacks its visible, non-float
//   children top to bottom (left to right) inside its inset, with
//   child_padding between them and each child's padding around it; a child
//   with a fixed height (width) takes it, the others share what remains
//   equally (never below 0); across the axis a child takes its fixed size
//   or fills;
// - a plain container (and a tab layout) gives each child the inner
//   rectangle less its padding, or its fixed size at the inner top-left;
// - a float child sits at its float_pos relative to the parent's rectangle
//   (right/bottom as coordinates; a fixed width/height wins over them);
// - a hidden child takes no room and keeps an empty rectangle.
void Layout(Control* root, Size client);

}  // namespace ui
