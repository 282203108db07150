// Path helpers of the analytics SDK. Paths are Windows paths of the machine
// (UTF-8 text); a host path ("/...") passes through.
#pragma once

#include <string>
#include <string_view>

namespace utils {

// The user's roaming application-data folder, created when missing; ""
// when it cannot be had.
std::string GetAppDataFolder();

// Every "/" becomes "\", doubled backslashes are reduced to one.
std::string NormalizePath(std::string_view path);

// Appends "\" unless the path already ends with one.
std::string AddTrailingBackslash(std::string_view path);

// Creates the folder and every missing parent. False for a path without a
// backslash, one whose first backslash stands before index 2, or when a
// folder cannot be made.
bool CreateDirectories(std::string_view path);

// Creates the folder of a file path; false when it has no backslash.
bool CreateParentDirectories(std::string_view file_path);

// The running executable's file name without its folder; "" when unknown.
std::string GetExeFileName();

}  // namespace utils
