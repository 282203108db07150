/*
 * Holds path checks and file creation for download targets, plus ASCII case helpers. A leading '/'
 * marks a host path, and IsValidPath and ParentDirectory both use that rule to pick '/' or '\\' as
 * the separator. CreateFixedSizeFile maps the path to the host first and creates parent folders
 * only when ParentDirectory finds a separator.
 */
#include "downloader/file_helpers.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/file_io.h"
#include "platform/winpath.h"

namespace ranger {

// Negative sizes are refused before the disk is touched, and a path that cannot be mapped to the
// host creates nothing.
bool CreateFixedSizeFile(const std::string& path, int64_t size) {
  if (size < 0) return false;
  auto host = platform::winpath::ToHost(path);
  if (!host) return false;
  // A bare file name has no separator, so there is no folder to create and create_directories is
  // skipped.
  if (!ParentDirectory(path).empty()) {
    std::error_code ec;
    std::filesystem::create_directories(host->parent_path(), ec);
    if (ec) return false;
  }
  platform::File file;
  return file.Open(*host, platform::File::Mode::kReadWriteCreate) && file.Resize(size);
}

bool IsValidPath(const std::string& path, std::string* full_path) {
  const bool host_form = !path.empty() && path[0] == '/';
  std::string converted = path;
  if (!host_form) std::replace(converted.begin(), converted.end(), '/', '\\');
  size_t last = converted.find_last_of(host_form ? "/" : "\\");
  // For "C:/Downloads/pkg.7z" the converted text is "C:\Downloads\pkg.7z" and the name is
  // "pkg.7z"; a path that ends in a separator gives an empty name and is refused.
  std::string name = last == std::string::npos ? converted : converted.substr(last + 1);
  if (name.empty() || name.find_first_of("\"*/:<>?\\|") != std::string::npos) return false;
  if (!platform::winpath::IsAbsolute(converted) || !platform::winpath::ToHost(converted)) {
    return false;
  }
  std::string normalized = platform::winpath::Normalize(converted);
  if (normalized.empty()) return false;
  if (full_path != nullptr) *full_path = normalized;
  return true;
}

std::string ParentDirectory(const std::string& path) {
  size_t last = path.find_last_of(!path.empty() && path[0] == '/' ? "/" : "\\");
  return last == std::string::npos ? std::string() : path.substr(0, last);
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // Comparing sizes first skips both lower-case copies when the lengths differ.
  return a.size() == b.size() && ToLower(a) == ToLower(b);
}

}  // namespace ranger
