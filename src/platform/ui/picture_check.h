// Limits for pictures that come from outside the skin (downloaded files):
// they are decoded only when small enough to be held in memory safely.
#pragma once

#include <cstdint>
#include <filesystem>

namespace ui {

inline constexpr uintmax_t kMaxPictureFileBytes = 8u * 1024 * 1024;
inline constexpr uint32_t kMaxPictureSide = 4096;

// True when `file` is a regular file of at most kMaxPictureFileBytes whose
// PNG header gives a width and height from 1 to kMaxPictureSide, and which
// cairo decodes completely. The header is checked before any decoding.
bool IsUsablePicture(const std::filesystem::path& file);

}  // namespace ui
