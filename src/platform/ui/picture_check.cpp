/*
 * Decides whether a PNG file on disk may be decoded, checking the cheap facts first: that it is a
 * regular file, its byte size, and the width and height in its header. Only then does it run a
 * full cairo decode, and it discards the resulting surface.
 */
#include "platform/ui/picture_check.h"

#include <cairo.h>

#include <array>
#include <fstream>
#include <system_error>

namespace ui {
namespace {

// PNG stores chunk lengths and sizes big-endian.
uint32_t BigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Signature, then the IHDR chunk first with its width and height.
bool HeaderWithinLimits(const std::filesystem::path& file) {
  // Bytes 0-7 are the signature, 8-11 the IHDR length (13), 12-15 the chunk type, 16-19 the width
  // and 20-23 the height; a file under 24 bytes fails the read.
  std::array<unsigned char, 24> head{};
  std::ifstream in(file, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(head.data()), head.size())) return false;
  static constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  for (size_t i = 0; i < 8; ++i) {
    if (head[i] != kSignature[i]) return false;
  }
  if (BigEndian32(&head[8]) != 13 || head[12] != 'I' || head[13] != 'H' || head[14] != 'D' || head[15] != 'R') {
    return false;
  }
  const uint32_t width = BigEndian32(&head[16]);
  const uint32_t height = BigEndian32(&head[20]);
  // A 5000 by 300 image fails here, and so does a zero side.
  return width >= 1 && height >= 1 && width <= kMaxPictureSide && height <= kMaxPictureSide;
}

}  // namespace

bool IsUsablePicture(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return false;
  const uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec || size > kMaxPictureFileBytes) return false;
  if (!HeaderWithinLimits(file)) return false;
  cairo_surface_t* surface = cairo_image_surface_create_from_png(file.c_str());
  const bool ok = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

}  // namespace ui
