/*
 * Windows-style path helpers. NormalizePath turns text into single-backslash form, and folders are
 * created one prefix at a time. Each prefix goes through platform::winpath::ToHost before the
 * filesystem is asked about it. GetAppDataFolder builds on CreateDirectories, which builds on
 * NormalizePath, AddTrailingBackslash and the local IsFolder and MakeFolder.
 */
#include "report/utils/tally_paths.h"

#include <filesystem>

#include "platform/self_executable.h"
#include "platform/special_folders.h"
#include "platform/winpath.h"

namespace utils {
namespace {

bool IsFolder(std::string_view path) {
  std::optional<std::filesystem::path> host = platform::winpath::ToHost(path);
  std::error_code ec;
  return host && std::filesystem::is_directory(*host, ec);
}

bool MakeFolder(std::string_view path) {
  std::optional<std::filesystem::path> host = platform::winpath::ToHost(path);
  if (!host) return false;
  std::error_code ec;
  // The error code is ignored, because success is judged by whether the folder exists afterwards.
  // A folder that was already there also counts as made.
  std::filesystem::create_directory(*host, ec);
  return std::filesystem::is_directory(*host, ec);
}

}  // namespace

std::string GetAppDataFolder() {
  std::string folder = platform::SpecialFolderPath(platform::Folder::kRoamingAppData);
  if (!folder.empty() && !IsFolder(folder)) CreateDirectories(folder);
  return folder;
}

std::string NormalizePath(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  // Erasing one character of each pair repeats until no pair is left, so a run of three
  // backslashes collapses to one.
  size_t pos;
  while ((pos = out.find("\\\\")) != std::string::npos) out.erase(pos, 1);
  return out;
}

std::string AddTrailingBackslash(std::string_view path) {
  std::string out(path);
  if (out.empty() || out.back() != '\\') out += '\\';
  return out;
}

bool CreateDirectories(std::string_view path) {
  if (path.empty()) return false;
  std::string normal = NormalizePath(path);
  size_t first = normal.find('\\');
  // An index below 2 rejects paths like "\x" or "a\x", while "C:\x" has its first backslash at
  // index 2.
  if (first == std::string::npos || first < 2) return false;
  // The trailing backslash makes the loop also visit the full path as its last prefix. For
  // example, C:\a\b gives the prefixes C:, C:\a and C:\a\b, and C: is skipped.
  normal = AddTrailingBackslash(normal);
  for (size_t pos = normal.find('\\'); pos != std::string::npos; pos = normal.find('\\', pos + 1)) {
    std::string prefix = normal.substr(0, pos);
    if (prefix.size() == 2 && prefix[1] == ':') continue;  // the drive itself
    if (!IsFolder(prefix) && !MakeFolder(prefix)) return false;
  }
  return true;
}

bool CreateParentDirectories(std::string_view file_path) {
  std::string normal = NormalizePath(file_path);
  size_t last = normal.rfind('\\');
  if (last == std::string::npos) return false;
  return CreateDirectories(normal.substr(0, last));
}

std::string GetExeFileName() {
  std::string exe = platform::SelfExecutablePath();
  if (exe.empty()) return {};
  return std::filesystem::path(exe).filename().string();
}

}  // namespace utils
