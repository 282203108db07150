// Windows-form paths ("C:\Program Files\x") as UTF-8 text, and their mapping
// to host paths inside the sysroot. Only this mapping touches the host file
// system; everything else treats the path as text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::winpath {

// True for "\" and "/".
bool IsSeparator(char c);

// "X:\..." or "X:/..." (also after a "\\?\" prefix), or a host path "/...".
bool IsAbsolute(std::string_view path);

// Joins with one backslash: Join("C:\a\", "b") == "C:\a\b". An empty side
// gives the other.
std::string Join(std::string_view base, std::string_view leaf);

// Text up to the last separator, without it; "C:\a" -> "C:", "C:\" -> "C:".
std::string Parent(std::string_view path);

// Text after the last separator.
std::string FileName(std::string_view path);

// Extension of the file name with its dot (".exe"), or "".
std::string Extension(std::string_view path);

// Backslashes only, no doubled separators, "." removed and ".." resolved
// (clamped at the drive root), "\\?\" stripped, no trailing separator except
// for a drive root ("C:\"). Host paths ("/...") are normalised with "/".
// Other paths (relative, UNC, "\\?\" before anything but a drive or host
// path) only get backslashes. Normalize(Normalize(p)) == Normalize(p), and
// ToHost(Normalize(p)) == ToHost(p).
std::string Normalize(std::string_view path);

// Host path of a Windows path: "X:\a\b" -> <sysroot>/drives/x/a/b, or the
// folder drives.json gives the letter. Host paths ("/...") pass unchanged.
// UNC ("\\server\share") and relative paths give nullopt.
std::optional<std::filesystem::path> ToHost(std::string_view path);

// Like ToHost, but an unmappable path gives a path that cannot exist
// ("/nonexistent/velmars-unmapped"), so file calls on it fail normally.
std::filesystem::path ToHostOrInvalid(std::string_view path);

}  // namespace platform::winpath
