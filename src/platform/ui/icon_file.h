// Window icons from Windows icon files (.ico): every image the file holds,
// decoded by gdk-pixbuf, in the form _NET_WM_ICON carries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace ui {

struct IconImage {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> argb;  // row by row, not premultiplied
};

// The images of the .ico at `path`, in file order; those that do not decode
// are left out. Empty when the file is missing, too big or not an icon.
std::vector<IconImage> LoadIconFile(const std::filesystem::path& path);
// The same for the bytes of an icon file.
std::vector<IconImage> LoadIconBytes(std::string_view bytes);

}  // namespace ui
