// Draws a laid-out control tree with cairo and pango: background colours
// and images, borders, state images of buttons and options, progress bars,
// and text in the window's fonts.
#pragma once

#include <cairo.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ui/control.h"
#include "platform/ui/skin.h"
#include "platform/ui/skin_layout.h"

namespace ui {

// Decoded PNG images by name: a skin entry, or an absolute host path (for
// images downloaded at run time, decoded only within IsUsablePicture's
// limits).
class ImageCache {
 public:
  ImageCache() = default;
  ~ImageCache();
  ImageCache(const ImageCache&) = delete;
  ImageCache& operator=(const ImageCache&) = delete;
  // Null when the image is missing or not a PNG.
  cairo_surface_t* Get(const Skin* skin, const std::string& name);

 private:
  std::map<std::string, cairo_surface_t*> images_;
};

// An image attribute: "a.png", or "file='a.png' source='l,t,r,b'
// dest='l,t,r,b'" (source in the image, dest relative to the control).
struct ImageRef {
  std::string file;
  std::optional<Edges> source;
  std::optional<Edges> dest;
};
ImageRef ParseImageRef(std::string_view text);

struct PaintContext {
  const Skin* skin = nullptr;
  const std::map<int, FontSpec>* fonts = nullptr;
  int default_font = -1;
  const Control* hot = nullptr;
  const Control* pushed = nullptr;
  const Control* focus = nullptr;
  ImageCache* images = nullptr;
};

// Paints `root` and its visible descendants onto `cr` (window coordinates).
void PaintTree(cairo_t* cr, const Control* root, const PaintContext& context);

}  // namespace ui
