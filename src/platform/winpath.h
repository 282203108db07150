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
std::string Normalize(std::string_view path);

// Host path of a Windows path: "X:\a\b" -> <sysroot>/drives/x/a/b, or the
// folder drives.json gives the letter. Host paths ("/...") pass unchanged.
// Unmappable paths give nullopt: UNC ("\\server\share"), relative paths
// and drive letters the machine does not have (not C: and not in
// drives.json). Callers fail those with Win32 error 3 (path not found).
std::optional<std::filesystem::path> ToHost(std::string_view path);

// Stands for an unmappable path where a host path is needed: it lies below
// a character device, so every file call on it fails (ENOTDIR) and nothing
// can be created there, not even by root.
inline constexpr char kUnmappedHostPath[] = "/dev/null/velmars-unmapped";

// Like ToHost, but an unmappable path gives kUnmappedHostPath.
std::filesystem::path ToHostOrInvalid(std::string_view path);

}  // namespace platform::winpath
