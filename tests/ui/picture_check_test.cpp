// Pictures from outside the skin are decoded only within the size limits.
#include "platform/ui/picture_check.h"

#include <cairo.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/ui/painter.h"
#include "support/test_sysroot.h"

namespace {

namespace fs = std::filesystem;

// Writes a solid PNG of the given size through cairo, a file that decodes fine, so only its size
// decides the case.
void WritePng(const fs::path& file, int width, int height) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0.2, 0.5, 0.9);
  cairo_paint(cr);
  cairo_destroy(cr);
  ASSERT_EQ(cairo_surface_write_to_png(surface, file.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(surface);
}

std::string Read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Write(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

TEST(PictureCheckTest, DecodesOnlyPicturesWithinTheLimits) {
  testing_support::TestSysroot sysroot;
  const fs::path dir = sysroot.path();
  WritePng(dir / "ok.png", 64, 40);
  // Exactly kMaxPictureSide on a side is allowed; one more in either direction is refused.
  WritePng(dir / "edge.png", ui::kMaxPictureSide, 2);
  WritePng(dir / "wide.png", ui::kMaxPictureSide + 1, 1);
  WritePng(dir / "tall.png", 1, ui::kMaxPictureSide + 1);
  const std::string ok = Read(dir / "ok.png");
  // A decodable picture made larger than the file cap by trailing bytes.
  Write(dir / "padded.png", ok + std::string(ui::kMaxPictureFileBytes, '\0'));
  // The first half of a valid PNG, so the image data is cut short.
  Write(dir / "truncated.png", ok.substr(0, ok.size() / 2));
  Write(dir / "text.png", "<html>not found</html>");
  Write(dir / "empty.png", "");
  // A header that claims 100000 x 100000 pixels: refused before decoding.
  std::string huge = ok;
  const unsigned char side[4] = {0x00, 0x01, 0x86, 0xA0};
  // In a PNG, the IHDR width and height are big-endian 4-byte fields at offsets 16 and 20, after
  // the 8-byte signature and the chunk's length and type; the rest of the file is still the small
  // valid picture.
  huge.replace(16, 4, reinterpret_cast<const char*>(side), 4);
  huge.replace(20, 4, reinterpret_cast<const char*>(side), 4);
  Write(dir / "huge_header.png", huge);
  // A folder with a picture's name, and missing.png, which is never written, must both give false.
  fs::create_directories(dir / "folder.png");
  struct Case {
    const char* name;
    bool usable;
  } cases[] = {
      {"ok.png", true},          {"edge.png", true},       {"wide.png", false},      {"tall.png", false},
      {"padded.png", false},     {"truncated.png", false}, {"text.png", false},      {"empty.png", false},
      {"huge_header.png", false}, {"folder.png", false},   {"missing.png", false},
  };
  // Each row names a file made above, and the file name is printed on a mismatch.
  for (const auto& c : cases) EXPECT_EQ(ui::IsUsablePicture(dir / c.name), c.usable) << c.name;

  // The painter's cache applies the same limits to host paths.
  ui::ImageCache cache;
  // Get returns null for a refused file and non-null for a usable one.
  EXPECT_NE(cache.Get(nullptr, (dir / "ok.png").string()), nullptr);
  EXPECT_EQ(cache.Get(nullptr, (dir / "padded.png").string()), nullptr);
  EXPECT_EQ(cache.Get(nullptr, (dir / "wide.png").string()), nullptr);
}

}  // namespace
