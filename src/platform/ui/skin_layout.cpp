/*
 * Turns a skin's window XML into a WindowLayout. The root Window element supplies the size,
 * minimum size, caption height and a font table, and its single control child is built recursively
 * into a Control tree. Each element name maps to a control type, and its attributes are applied in
 * document order. Keys meant for other control types are ignored. Any failure stops the parse and
 * reports a message through the error string.
 */
#include "platform/ui/skin_layout.h"

#include <pugixml.hpp>

#include <charconv>
#include <cstring>
#include <vector>

namespace ui {
namespace {

// Splits on commas and trims spaces, so "10, 20" gives {10, 20}. Any part that is not wholly a
// number, including an empty one, empties the result: "", "1,,2" and "1,2," all give {}.
std::vector<int> Ints(std::string_view text) {
  std::vector<int> out;
  size_t start = 0;
  // The `<=` lets a trailing comma yield an empty final part, which then fails.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view part = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    int v = 0;
    auto r = std::from_chars(part.data(), part.data() + part.size(), v);
    if (r.ec != std::errc() || r.ptr != part.data() + part.size()) return {};
    out.push_back(v);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Only "true" and "1" count as true.
bool Bool(const char* v) { return std::strcmp(v, "true") == 0 || std::strcmp(v, "1") == 0; }

// Reads a leading integer: "12px" gives 12, and text with none gives 0.
int Int(const char* v) {
  int out = 0;
  std::from_chars(v, v + std::strlen(v), out);
  return out;
}

std::optional<Edges> ParseEdges(const char* v) {
  std::vector<int> n = Ints(v);
  if (n.size() != 4) return std::nullopt;
  return Edges{n[0], n[1], n[2], n[3]};
}

// Several element names share one type, and the three layout names differ only in flow; unknown
// names give null.
std::unique_ptr<Control> MakeControl(std::string_view kind) {
  if (kind == "Control") return std::make_unique<Control>();
  if (kind == "Container") return std::make_unique<Container>(Container::Flow::kPlain);
  if (kind == "VerticalLayout") return std::make_unique<Container>(Container::Flow::kVertical);
  if (kind == "HorizontalLayout") return std::make_unique<Container>(Container::Flow::kHorizontal);
  if (kind == "TabLayout") return std::make_unique<TabLayout>();
  if (kind == "Label" || kind == "Text") return std::make_unique<Label>();
  if (kind == "Button") return std::make_unique<Button>();
  if (kind == "Option" || kind == "CheckBox") return std::make_unique<Option>();
  if (kind == "Progress") return std::make_unique<Progress>();
  if (kind == "Edit") return std::make_unique<Edit>();
  return nullptr;
}

bool ApplyAttribute(Control* c, std::string_view key, const char* value, std::string* error) {
  auto colour = [&](Colour& target) {
    auto parsed = ParseColour(value);
    if (!parsed) {
      *error = "bad colour " + std::string(value);
      return false;
    }
    target = *parsed;
    return true;
  };
  // Only the casts that match c's type are non-null, and they gate the kind-specific keys below; a
  // key meant for another type falls through and is ignored.
  auto* box = dynamic_cast<Container*>(c);
  auto* button = dynamic_cast<Button*>(c);
  auto* option = dynamic_cast<Option*>(c);
  auto* progress = dynamic_cast<Progress*>(c);
  auto* edit = dynamic_cast<Edit*>(c);
  if (key == "name") c->set_name(value);
  else if (key == "text") c->SetText(value);
  else if (key == "width") c->SetFixedWidth(Int(value));
  else if (key == "height") c->SetFixedHeight(Int(value));
  else if (key == "padding" || key == "pos" || key == "inset" || key == "textpadding") {
    // Malformed edges fail even for keys this control then ignores, such as inset on a
    // non-container.
    auto e = ParseEdges(value);
    if (!e) {
      *error = std::string(key) + " needs four numbers: " + value;
      return false;
    }
    // pos keeps the current float flag and float keeps the current position, so the two attributes
    // work in either order.
    if (key == "padding") c->SetPadding(*e);
    else if (key == "pos") c->SetFloat(c->is_float(), *e);
    else if (key == "textpadding") c->text_padding = *e;
    else if (box) box->inset = *e;
  } else if (key == "float") c->SetFloat(Bool(value), c->float_pos());
  else if (key == "visible") c->SetVisible(Bool(value));
  else if (key == "enabled") c->SetEnabled(Bool(value));
  else if (key == "bkcolor") return colour(c->bk_colour);
  else if (key == "bkimage") c->bk_image = value;
  else if (key == "bordercolor") return colour(c->border_colour);
  else if (key == "bordersize") c->border_size = Int(value);
  else if (key == "textcolor") return colour(c->text_colour);
  else if (key == "disabledtextcolor") return colour(c->disabled_text_colour);
  else if (key == "font") c->font = Int(value);
  else if (key == "align") c->align = std::strcmp(value, "center") == 0 ? Align::kCentre
                                    : std::strcmp(value, "right") == 0  ? Align::kRight
                                                                        : Align::kLeft;
  else if (key == "valign") c->valign = std::strcmp(value, "top") == 0      ? VAlign::kTop
                                      : std::strcmp(value, "bottom") == 0 ? VAlign::kBottom
                                                                          : VAlign::kCentre;
  else if (key == "wordwrap") c->word_wrap = Bool(value);
  else if (key == "childpadding" && box) box->child_padding = Int(value);
  else if (key == "selectedid" && box) {
    // applied after the children exist
  } else if (key == "normalimage" && button) button->normal_image = value;
  else if (key == "hotimage" && button) button->hot_image = value;
  else if (key == "pushedimage" && button) button->pushed_image = value;
  else if (key == "disabledimage" && button) button->disabled_image = value;
  else if (key == "hottextcolor" && button) return colour(button->hot_text_colour);
  else if (key == "pushedtextcolor" && button) return colour(button->pushed_text_colour);
  else if (key == "group" && option) option->set_group(value);
  else if (key == "selected" && option) option->Select(Bool(value), false);
  else if (key == "selectedimage" && option) option->selected_image = value;
  else if (key == "selectedhotimage" && option) option->selected_hot_image = value;
  else if (key == "min" && progress) progress->min = Int(value);
  else if (key == "max" && progress) progress->max = Int(value);
  else if (key == "value" && progress) progress->SetValue(Int(value));
  else if (key == "foreimage" && progress) progress->fore_image = value;
  else if (key == "forecolor" && progress) return colour(progress->fore_colour);
  else if (key == "readonly" && edit) edit->read_only = Bool(value);
  else if (key == "maxchar" && edit) edit->max_chars = static_cast<size_t>(Int(value));
  // Unknown attributes are ignored, as skins carry editor-only ones.
  return true;
}

// Builds depth first; the first failure anywhere returns null and discards the partly built tree.
std::unique_ptr<Control> Build(const pugi::xml_node& node, std::string* error) {
  std::unique_ptr<Control> c = MakeControl(node.name());
  if (!c) {
    *error = std::string("unknown element ") + node.name();
    return nullptr;
  }
  for (const pugi::xml_attribute& attr : node.attributes()) {
    if (!ApplyAttribute(c.get(), attr.name(), attr.value(), error)) return nullptr;
  }
  auto* box = dynamic_cast<Container*>(c.get());
  for (const pugi::xml_node& child : node.children()) {
    // Text and comment nodes are skipped; only elements become children.
    if (child.type() != pugi::node_element) continue;
    if (!box) {
      *error = std::string(node.name()) + " cannot hold " + child.name();
      return nullptr;
    }
    std::unique_ptr<Control> built = Build(child, error);
    if (!built) return nullptr;
    box->Add(std::move(built));
  }
  // Tab selection runs after all children are added, so selectedid can name any of them; without
  // the attribute, item 0 is selected.
  if (auto* tab = dynamic_cast<TabLayout*>(c.get())) tab->SelectItem(node.attribute("selectedid").as_int(0));
  return c;
}

}  // namespace

// Needs a "#", "0x" or "0X" prefix and then exactly six or eight hex digits. Six digits get alpha
// 0xFF, so "#336699" gives 0xFF336699; eight digits are taken as given.
std::optional<Colour> ParseColour(std::string_view text) {
  if (text.rfind("#", 0) == 0) text.remove_prefix(1);
  else if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) text.remove_prefix(2);
  else return std::nullopt;
  if (text.size() != 6 && text.size() != 8) return std::nullopt;
  uint32_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  if (text.size() == 6) v |= 0xFF000000u;
  return v;
}

namespace {

// The document's root element, or an empty node (and *error) when the text
// is not well-formed.
pugi::xml_node LoadRoot(pugi::xml_document& doc, std::string_view xml, std::string* error) {
  // The returned node belongs to doc, so doc must outlive every use of it.
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
  if (!parsed) {
    *error = parsed.description();
    return {};
  }
  return doc.document_element();
}

}  // namespace

std::optional<WindowLayout> ParseLayout(std::string_view xml, std::string* error) {
  std::string scratch;
  // A null error pointer is allowed; messages then go to a local string.
  if (!error) error = &scratch;
  pugi::xml_document doc;
  pugi::xml_node window = LoadRoot(doc, xml, error);
  if (!window || std::strcmp(window.name(), "Window") != 0) {
    if (error->empty()) *error = "no Window element";
    return std::nullopt;
  }
  WindowLayout layout;
  // Each size attribute is used only with exactly two numbers; otherwise the layout keeps its
  // default.
  if (auto size = Ints(window.attribute("size").value()); size.size() == 2) layout.size = {size[0], size[1]};
  if (auto size = Ints(window.attribute("mininfo").value()); size.size() == 2) layout.min_size = {size[0], size[1]};
  // Of caption's four numbers, only the fourth is used, as the caption height.
  if (auto caption = Ints(window.attribute("caption").value()); caption.size() == 4) layout.caption_height = caption[3];
  for (const pugi::xml_node& child : window.children()) {
    if (child.type() != pugi::node_element) continue;
    if (std::strcmp(child.name(), "Font") == 0) {
      FontSpec font;
      if (const char* name = child.attribute("name").value(); *name) font.family = name;
      // A Font with no size gets 12 pixels.
      font.size_px = child.attribute("size").as_int(12);
      font.bold = child.attribute("bold").as_bool();
      font.italic = child.attribute("italic").as_bool();
      font.underline = child.attribute("underline").as_bool();
      // A font without an id takes the current table size, so two Fonts with no ids get 0 and 1;
      // an id already taken replaces that font.
      int id = child.attribute("id").as_int(static_cast<int>(layout.fonts.size()));
      layout.fonts[id] = font;
      if (child.attribute("default").as_bool()) layout.default_font = id;
      continue;
    }
    // Font elements may appear anywhere, but only one other element is allowed.
    if (layout.root) {
      *error = "more than one root control";
      return std::nullopt;
    }
    layout.root = Build(child, error);
    if (!layout.root) return std::nullopt;
  }
  if (!layout.root) {
    *error = "no control in Window";
    return std::nullopt;
  }
  return layout;
}

}  // namespace ui
