/*
 * Reads a Windows icon file, checks its header and directory, and splits it into one single-image
 * icon file per directory entry, each rebuilt with a one-entry header whose entry points at the
 * image bytes right after it. gdk-pixbuf's ico loader decodes each of these, and Decode turns the
 * pixbuf into unpremultiplied ARGB words. Entries whose bounds fall outside the bytes, or that do
 * not decode, are skipped, so the result keeps file order with gaps.
 */
#include "platform/ui/icon_file.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/ui/log_sink.h"

namespace ui {
namespace {

// An icon file is small; anything far larger is not one.
constexpr uintmax_t kMaxFileBytes = 4 << 20;
// The header is three 16-bit fields (reserved, type, count); in each 16-byte entry the image
// length sits at +8 and its offset at +12.
constexpr size_t kHeaderBytes = 6;
constexpr size_t kEntryBytes = 16;

// Little-endian; the caller makes sure at + 1 is inside b.
uint16_t U16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

uint32_t U32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(U16(b, at)) | static_cast<uint32_t>(U16(b, at + 2)) << 16;
}

void PutU32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Decodes one image given as an icon file of its own (the ico loader takes
// the best image of a file; one image per file keeps them all).
bool Decode(const std::string& single, IconImage* out) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("ico", nullptr);
  if (!loader) return false;
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(single.data()), single.size(), nullptr);
  // Close runs even when the write failed, so the loader is always finished; ok needs both to
  // succeed.
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // Only 8-bit RGB pixbufs are converted; any other format makes Decode fail.
  if (pixbuf && gdk_pixbuf_get_colorspace(pixbuf) == GDK_COLORSPACE_RGB &&
      gdk_pixbuf_get_bits_per_sample(pixbuf) == 8) {
    const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    out->width = w;
    out->height = h;
    out->argb.clear();
    out->argb.reserve(static_cast<size_t>(w) * static_cast<size_t>(h));
    for (int y = 0; y < h; ++y) {
      const guchar* p = pixels + static_cast<ptrdiff_t>(y) * stride;
      for (int x = 0; x < w; ++x, p += channels) {
        // A pixel with bytes 0x33, 0x66, 0x99 and no alpha becomes 0xFF336699.
        const uint32_t a = alpha ? p[3] : 0xFF;
        out->argb.push_back(a << 24 | static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2]);
      }
    }
  } else {
    ok = false;
  }
  // The pixbuf belongs to the loader, so this one unref frees both.
  g_object_unref(loader);
  return ok;
}

}  // namespace

std::vector<IconImage> LoadIconFile(const std::filesystem::path& path) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  // Checking the size before reading keeps an oversized file from being read at all.
  if (ec || size > kMaxFileBytes) return {};
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A short read, or a file that changed size after the check, yields no images.
  if (bytes.size() != size) return {};
  std::vector<IconImage> images = LoadIconBytes(bytes);
  if (images.empty()) UI_LOG("[ui] no icon image decodes in {}", path.string());
  return images;
}

std::vector<IconImage> LoadIconBytes(std::string_view view) {
  std::vector<IconImage> images;
  if (view.size() < kHeaderBytes || view.size() > kMaxFileBytes) return images;
  const std::string bytes(view);
  if (U16(bytes, 0) != 0 || U16(bytes, 2) != 1) return images;
  const size_t count = U16(bytes, 4);
  // Three entries need 6 + 3 × 16 = 54 bytes before any image data.
  if (kHeaderBytes + count * kEntryBytes > bytes.size()) return images;
  for (size_t i = 0; i < count; ++i) {
    const size_t entry = kHeaderBytes + i * kEntryBytes;
    const uint32_t length = U32(bytes, entry + 8), offset = U32(bytes, entry + 12);
    // offset ≤ size is checked first so that size - offset cannot wrap, and the comparison never
    // has to add offset and length.
    if (length == 0 || offset > bytes.size() || length > bytes.size() - offset) continue;
    // Keeps the reserved and type fields, sets the count to 1 and copies this entry.
    std::string single = bytes.substr(0, 4) + std::string("\x01\x00", 2) + bytes.substr(entry, kEntryBytes);
    // The entry's offset field becomes 22, because in the single file the image data follows the
    // 6-byte header and the 16-byte entry directly.
    PutU32(single, kHeaderBytes + 12, static_cast<uint32_t>(kHeaderBytes + kEntryBytes));
    single.append(bytes, offset, length);
    IconImage image;
    if (Decode(single, &image)) images.push_back(std::move(image));
  }
  return images;
}

}  // namespace ui
