// Reads a layout XML of the skin (a DuiLib-like subset) into a control tree.
//
//   <Window size="480,260" caption="0,0,0,40">
//     <Font id="0" name="WenQuanYi Micro Hei" size="14" bold="false" default="true"/>
//     <VerticalLayout bkcolor="#FFFFFFFF" inset="0,0,0,0" childpadding="4">
//       <Label name="title_label" height="40" font="0" textcolor="#FF333333" align="left"/>
//       <Button name="close_btn" float="true" pos="440,0,480,40" normalimage="img/close.png"/>
//       ...
//
// Elements: Control, Container, VerticalLayout, HorizontalLayout, TabLayout,
// Label (also Text), Button, Option (also CheckBox), Progress, Edit.
// Attributes: name, text, width, height, padding, float + pos, visible,
// enabled, bkcolor, bkimage, bordercolor, bordersize, textcolor,
// disabledtextcolor, font, align (left|center|right), valign
// (top|vcenter|bottom), wordwrap, textpadding; containers: inset,
// childpadding, selectedid (tab layout); buttons: normalimage, hotimage,
// pushedimage, disabledimage, hottextcolor, pushedtextcolor; options:
// group, selected, selectedimage, selectedhotimage; progress: min, max,
// value, foreimage, forecolor; edit: readonly, maxchar.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ui/control.h"

namespace ui {

struct FontSpec {
  std::string family = "WenQuanYi Micro Hei";
  int size_px = 12;
  bool bold = false;
  bool italic = false;
  bool underline = false;
};

struct WindowLayout {
  Size size;                       // initial client size
  Size min_size;
  int caption_height = 0;          // the drag area at the top
  std::map<int, FontSpec> fonts;   // by id
  int default_font = -1;
  std::unique_ptr<Control> root;
};

// Parses `xml`. Nothing (and *error set) when it is not well-formed, has no
// <Window> root or no control inside it, or an element is unknown.
std::optional<WindowLayout> ParseLayout(std::string_view xml, std::string* error = nullptr);

// "#AARRGGBB", "#RRGGBB" (opaque) or "0xAARRGGBB"; nothing when malformed.
std::optional<Colour> ParseColour(std::string_view text);

}  // namespace ui
