// Small file and text helpers used throughout the downloader. Paths are
// Windows-form UTF-8 text ("C:\Downloads\pkg.7z"), or host paths ("/..."),
// mapped to the host only when the file system is touched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ranger {

// Creates the parent folders and the file, then cuts or extends it to size
// bytes; existing bytes below size are kept. False on any failure.
bool CreateFixedSizeFile(const std::string& path, int64_t size);

// Checks a target path and yields it absolute and normalised in *full_path.
// "/" becomes "\" (except in host paths starting with "/"); the file name
// must be non-empty and free of " * / : < > ? \ |; relative paths are refused.
bool IsValidPath(const std::string& path, std::string* full_path);

// Text before the last separator; empty when there is none.
std::string ParentDirectory(const std::string& path);

// ASCII lower-casing; other bytes unchanged.
std::string ToLower(std::string_view text);

// Equal length and equal bytes after ASCII lower-casing.
bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace ranger
