// Icon files a caller leaves for the window ("app.ico"): every image read
// must have the size it says and its pixels.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/ui/icon_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const ui::IconImage& image : ui::LoadIconBytes(bytes)) {
    if (image.width <= 0 || image.height <= 0) std::abort();
    if (image.argb.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height)) std::abort();
  }
  return 0;
}
