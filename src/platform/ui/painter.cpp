/*
 * Paints a control tree onto a cairo context, recursing through containers so that each visible
 * child is drawn after its parent and clipped to it. Images come through an ImageCache, which
 * decodes each PNG name once, from the skin's in-memory files or, for absolute paths, from disk
 * once IsUsablePicture passes; failed loads are cached as null too. ParseImageRef splits an image
 * attribute into a file name plus optional source and destination rectangles, which DrawImage maps
 * by scaling. Text is laid out with pango using the font table in PaintContext. The context's hot,
 * pushed and focus pointers choose button images, text colours and the caret.
 */
#include "platform/ui/painter.h"

#include <pango/pangocairo.h>

#include <charconv>
#include <cstring>
#include <vector>

#include "platform/ui/picture_check.h"

namespace ui {
namespace {

// Cursor over PNG bytes that ReadPng advances as cairo pulls data; the bytes must outlive the
// decode.
struct PngReader {
  std::string_view bytes;
  size_t offset = 0;
};

// Fails the whole decode when fewer than `length` bytes remain, rather than giving a short read.
cairo_status_t ReadPng(void* closure, unsigned char* data, unsigned int length) {
  auto* reader = static_cast<PngReader*>(closure);
  if (reader->bytes.size() - reader->offset < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, reader->bytes.data() + reader->offset, length);
  reader->offset += length;
  return CAIRO_STATUS_SUCCESS;
}

// Colour is packed as 0xAARRGGBB: for 0xFF336699, alpha is 0xFF, red 0x33, green 0x66 and blue
// 0x99, each divided by 255.
void SetColour(cairo_t* cr, Colour c) {
  cairo_set_source_rgba(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0,
                        ((c >> 24) & 0xFF) / 255.0);
}

// Reads four integers separated by any run of spaces and commas, so "0,0,16,16" and "0 0 16 16"
// both give left 0, top 0, right 16, bottom 16; fails when any of the four is missing or not a
// number.
std::optional<Edges> Quad(std::string_view text) {
  int v[4];
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 4; ++i) {
    while (p < end && (*p == ' ' || *p == ',')) ++p;
    auto r = std::from_chars(p, end, v[i]);
    if (r.ec != std::errc()) return std::nullopt;
    p = r.ptr;
  }
  return Edges{v[0], v[1], v[2], v[3]};
}

// Draws the source rectangle (the whole image when absent) scaled onto the destination rectangle
// (the whole `rect` when absent), clipped to it; missing images and empty or inverted rectangles
// draw nothing.
void DrawImage(cairo_t* cr, const PaintContext& ctx, const Rect& rect, const std::string& spec) {
  if (spec.empty() || !ctx.images) return;
  ImageRef ref = ParseImageRef(spec);
  cairo_surface_t* image = ctx.images->Get(ctx.skin, ref.file);
  if (!image) return;
  double iw = cairo_image_surface_get_width(image), ih = cairo_image_surface_get_height(image);
  double sx = 0, sy = 0, sw = iw, sh = ih;
  if (ref.source) {
    sx = ref.source->left;
    sy = ref.source->top;
    sw = ref.source->right - ref.source->left;
    sh = ref.source->bottom - ref.source->top;
  }
  Rect dest = rect;
  // Dest edges are offsets from the control's corner: dest '4,4,20,20' on a control at (100,50)
  // gives a 16 by 16 box at (104,54).
  if (ref.dest) {
    dest = {rect.x + ref.dest->left, rect.y + ref.dest->top, ref.dest->right - ref.dest->left,
            ref.dest->bottom - ref.dest->top};
  }
  if (sw <= 0 || sh <= 0 || dest.w <= 0 || dest.h <= 0) return;
  cairo_save(cr);
  cairo_rectangle(cr, dest.x, dest.y, dest.w, dest.h);
  cairo_clip(cr);
  // Translate, then scale, then place the image at (-sx,-sy) in the scaled space, so the source
  // point (sx,sy) lands on the destination corner; a 20-pixel source into 40 pixels scales by 2.
  cairo_translate(cr, dest.x, dest.y);
  cairo_scale(cr, dest.w / sw, dest.h / sh);
  cairo_set_source_surface(cr, image, -sx, -sy);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
  cairo_paint(cr);
  cairo_restore(cr);
}

// Uses the control's own font index when it is non-negative, else the window default; an index
// missing from the table, or no table, gives a default FontSpec.
FontSpec FontOf(const Control* c, const PaintContext& ctx) {
  if (ctx.fonts) {
    auto it = ctx.fonts->find(c->font >= 0 ? c->font : ctx.default_font);
    if (it != ctx.fonts->end()) return it->second;
  }
  return FontSpec{};
}

void DrawText(cairo_t* cr, const PaintContext& ctx, const Control* c, Colour colour) {
  if (c->text().empty()) return;
  Rect r = c->rect();
  const Edges& tp = c->text_padding;
  // Text box is the control rectangle less text_padding: a 100 by 30 control with padding 5,2,5,2
  // gives 90 by 26, starting 5 right and 2 down.
  Rect box{r.x + tp.left, r.y + tp.top, r.w - tp.left - tp.right, r.h - tp.top - tp.bottom};
  if (box.w <= 0 || box.h <= 0) return;
  PangoLayout* layout = pango_cairo_create_layout(cr);
  // Fixed rendering, whatever the desktop's settings: the same pixels on
  // every machine with the same font.
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  pango_cairo_context_set_font_options(pango_layout_get_context(layout), options);
  cairo_font_options_destroy(options);
  pango_layout_context_changed(layout);

  FontSpec font = FontOf(c, ctx);
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, font.family.c_str());
  pango_font_description_set_absolute_size(desc, font.size_px * PANGO_SCALE);
  pango_font_description_set_weight(desc, font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(desc, font.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  pango_layout_set_font_description(layout, desc);
  pango_font_description_free(desc);
  if (font.underline) {
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);
  }
  pango_layout_set_text(layout, c->text().c_str(), -1);
  // Width bounds every line, and a line that is too long ends in an ellipsis. With word wrap the
  // height also bounds the number of lines, and the last one is ellipsized; without it, newlines
  // do not start new lines.
  pango_layout_set_width(layout, box.w * PANGO_SCALE);
  if (c->word_wrap) {
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_height(layout, box.h * PANGO_SCALE);
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  } else {
    pango_layout_set_single_paragraph_mode(layout, TRUE);
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  }
  pango_layout_set_alignment(layout, c->align == Align::kCentre ? PANGO_ALIGN_CENTER
                                     : c->align == Align::kRight ? PANGO_ALIGN_RIGHT
                                                                 : PANGO_ALIGN_LEFT);
  int text_w = 0, text_h = 0;
  pango_layout_get_pixel_size(layout, &text_w, &text_h);
  int y = box.y;
  // For box height 26 and text height 16, centring puts the top at box.y+5; taller text gets a
  // negative offset and is cut by the clip below.
  if (c->valign == VAlign::kCentre) y = box.y + (box.h - text_h) / 2;
  else if (c->valign == VAlign::kBottom) y = box.y + box.h - text_h;
  cairo_save(cr);
  cairo_rectangle(cr, box.x, box.y, box.w, box.h);
  cairo_clip(cr);
  SetColour(cr, colour);
  cairo_move_to(cr, box.x, y);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  g_object_unref(layout);
}

// Draws in a fixed order, each step over the last: background colour, background image, the
// progress fill or button state image, text, the edit caret, the border, then the children.
// Zero-sized controls draw nothing, children included.
void PaintControl(cairo_t* cr, const Control* c, const PaintContext& ctx) {
  const Rect& r = c->rect();
  if (r.w <= 0 || r.h <= 0) return;
  bool enabled = c->IsEnabledInTree();
  if (c->bk_colour) {
    SetColour(cr, c->bk_colour);
    cairo_rectangle(cr, r.x, r.y, r.w, r.h);
    cairo_fill(cr);
  }
  DrawImage(cr, ctx, r, c->bk_image);

  Colour text_colour = enabled ? c->text_colour : c->disabled_text_colour;
  if (auto* progress = dynamic_cast<const Progress*>(c)) {
    int span = progress->max - progress->min;
    // Filled width is the control width times value's share of min..max, computed in 64 bits:
    // width 200, min 0, max 100, value 25 gives 50. An empty or inverted range fills nothing.
    int filled = span > 0 ? static_cast<int>(static_cast<long long>(r.w) * (progress->value() - progress->min) / span) : 0;
    if (filled > 0) {
      cairo_save(cr);
      cairo_rectangle(cr, r.x, r.y, filled, r.h);
      cairo_clip(cr);
      // The fore image is laid over the whole bar and clipped to the filled part, so it is
      // revealed rather than squeezed.
      if (!progress->fore_image.empty()) {
        DrawImage(cr, ctx, r, progress->fore_image);
      } else {
        SetColour(cr, progress->fore_colour);
        cairo_rectangle(cr, r.x, r.y, filled, r.h);
        cairo_fill(cr);
      }
      cairo_restore(cr);
    }
  } else if (auto* button = dynamic_cast<const Button*>(c)) {
    bool hot = ctx.hot == c;
    // Pushed counts only while the pointer is still over the button.
    bool pushed = ctx.pushed == c && hot;
    // Falls back to normal_image whenever the image for the state is empty. Disabled wins over
    // pushed, and pushed over hot; a selected option then uses selected_image if set, and
    // selected_hot_image while hot and enabled.
    const std::string* image = &button->normal_image;
    auto pick = [&](const std::string& candidate) {
      if (!candidate.empty()) image = &candidate;
    };
    auto* option = dynamic_cast<const Option*>(c);
    if (!enabled) pick(button->disabled_image);
    else if (pushed) pick(button->pushed_image);
    else if (hot) pick(button->hot_image);
    if (option && option->selected()) {
      image = option->selected_image.empty() ? image : &option->selected_image;
      if (hot && enabled) pick(option->selected_hot_image);
    }
    DrawImage(cr, ctx, r, *image);
    // A zero text colour counts as unset and leaves the normal or disabled colour.
    if (enabled && pushed && button->pushed_text_colour) text_colour = button->pushed_text_colour;
    else if (enabled && hot && button->hot_text_colour) text_colour = button->hot_text_colour;
  }
  DrawText(cr, ctx, c, text_colour);
  if (auto* edit = dynamic_cast<const Edit*>(c); edit && ctx.focus == c && enabled) {
    SetColour(cr, c->text_colour);  // a plain caret at the end of the text
    // Caret is one pixel wide at the right end of the text box, inset 4 pixels from the top and
    // bottom.
    cairo_rectangle(cr, r.x + r.w - c->text_padding.right - 1, r.y + 4, 1, r.h - 8);
    cairo_fill(cr);
  }
  if (c->border_size > 0 && c->border_colour) {
    SetColour(cr, c->border_colour);
    cairo_set_line_width(cr, c->border_size);
    // A stroke is centred on its path, so the path is inset by half the width to keep the border
    // inside the control: size 2 puts the path at x+1 with width w-2.
    double half = c->border_size / 2.0;
    cairo_rectangle(cr, r.x + half, r.y + half, r.w - c->border_size, r.h - c->border_size);
    cairo_stroke(cr);
  }
  if (auto* box = dynamic_cast<const Container*>(c)) {
    // Children are clipped to this control and painted in list order, later ones on top; hidden
    // children and their subtrees are skipped.
    cairo_save(cr);
    cairo_rectangle(cr, r.x, r.y, r.w, r.h);
    cairo_clip(cr);
    for (const auto& child : box->children()) {
      if (child->visible()) PaintControl(cr, child.get(), ctx);
    }
    cairo_restore(cr);
  }
}

}  // namespace

ImageCache::~ImageCache() {
  for (auto& [name, surface] : images_) {
    if (surface) cairo_surface_destroy(surface);
  }
}

cairo_surface_t* ImageCache::Get(const Skin* skin, const std::string& name) {
  auto it = images_.find(name);
  // A cached null is returned as well, so a missing or bad image is not looked up again.
  if (it != images_.end()) return it->second;
  cairo_surface_t* surface = nullptr;
  // A name starting with '/' is a host path; any other name is looked up in the skin, and with no
  // skin it fails.
  if (!name.empty() && name.front() == '/') {
    // Files from outside the skin are decoded only within the size limits.
    if (IsUsablePicture(name)) surface = cairo_image_surface_create_from_png(name.c_str());
  } else if (skin) {
    if (auto bytes = skin->File(name)) {
      PngReader reader{*bytes};
      surface = cairo_image_surface_create_from_png_stream(ReadPng, &reader);
    }
  }
  // Cairo reports a failed decode as an error surface, not null, so that surface is destroyed and
  // null is stored instead.
  if (surface && cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    surface = nullptr;
  }
  images_[name] = surface;
  return surface;
}

// Text with no '=' is taken as a bare file name. Otherwise it is read as key='value' pairs, such
// as file='a.png' source='0,0,16,16'; parsing stops at the first pair without a quoted value,
// keeping what was read, and unknown keys are skipped.
ImageRef ParseImageRef(std::string_view text) {
  ImageRef ref;
  if (text.find('=') == std::string_view::npos) {
    ref.file = std::string(text);
    return ref;
  }
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eq = text.find('=', pos);
    if (eq == std::string_view::npos) break;
    std::string_view key = text.substr(pos, eq - pos);
    while (!key.empty() && key.front() == ' ') key.remove_prefix(1);
    if (eq + 1 >= text.size() || text[eq + 1] != '\'') break;
    size_t close = text.find('\'', eq + 2);
    if (close == std::string_view::npos) break;
    std::string_view value = text.substr(eq + 2, close - eq - 2);
    if (key == "file") ref.file = std::string(value);
    else if (key == "source") ref.source = Quad(value);
    else if (key == "dest") ref.dest = Quad(value);
    pos = close + 1;
  }
  return ref;
}

// A null or hidden root paints nothing.
void PaintTree(cairo_t* cr, const Control* root, const PaintContext& context) {
  if (root && root->visible()) PaintControl(cr, root, context);
}

}  // namespace ui
