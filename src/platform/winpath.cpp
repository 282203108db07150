/*
 * Handles Windows-style paths as strings, taking both '\' and '/' as separators and ignoring a
 * leading "\\?\" prefix. Normalize and ToHost split the part after the drive or root with
 * Segments, which drops "." and clamps ".." at the root. ToHost maps a drive letter through
 * FindDrive to that drive's host folder and a '/'-rooted path onto the host root; ToHostOrInvalid
 * turns any failure into kUnmappedHostPath.
 */
#include "platform/winpath.h"

#include <cctype>
#include <vector>

#include "platform/drives.h"

namespace platform::winpath {
namespace {

std::string_view StripVerbatim(std::string_view p) {
  // Any mix of separators is accepted, so "//?/C:/x" is stripped to "C:/x" as well.
  if (p.size() >= 4 && IsSeparator(p[0]) && IsSeparator(p[1]) && p[2] == '?' && IsSeparator(p[3])) {
    p.remove_prefix(4);
  }
  return p;
}

bool IsDrivePath(std::string_view p) {
  // Accepts "C:" and "C:\..." but not the drive-relative "C:foo".
  return p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
         (p.size() == 2 || IsSeparator(p[2]));
}

// Segments of `rest` with "." dropped and ".." clamped at the root.
std::vector<std::string_view> Segments(std::string_view rest) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // "<=" also emits the segment after the last separator; setting i to size+1 then ends the loop.
  while (i <= rest.size()) {
    size_t j = i;
    while (j < rest.size() && !IsSeparator(rest[j])) ++j;
    std::string_view seg = rest.substr(i, j - i);
    if (seg == "..") {
      // ".." at the root is dropped: "a\..\..\b" gives just "b".
      if (!out.empty()) out.pop_back();
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    i = j + 1;
  }
  return out;
}

size_t LastSeparator(std::string_view p) {
  for (size_t i = p.size(); i > 0; --i) {
    if (IsSeparator(p[i - 1])) return i - 1;
  }
  return std::string_view::npos;
}

}  // namespace

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsAbsolute(std::string_view path) {
  path = StripVerbatim(path);
  // A path starting with '\' and no drive is not treated as absolute; only '/' roots count.
  return IsDrivePath(path) || (!path.empty() && path[0] == '/');
}

std::string Join(std::string_view base, std::string_view leaf) {
  if (base.empty()) return std::string(leaf);
  if (leaf.empty()) return std::string(base);
  std::string out(base);
  while (!leaf.empty() && IsSeparator(leaf.front())) leaf.remove_prefix(1);
  if (!IsSeparator(out.back())) out += '\\';
  out += leaf;
  return out;
}

std::string Parent(std::string_view path) {
  size_t pos = LastSeparator(path);
  if (pos == std::string_view::npos) return "";
  // The parent of "\a" is "\" itself.
  if (pos == 0) return std::string(path.substr(0, 1));
  std::string_view parent = path.substr(0, pos);
  while (parent.size() > 1 && IsSeparator(parent.back())) parent.remove_suffix(1);
  return std::string(parent);
}

std::string FileName(std::string_view path) {
  size_t pos = LastSeparator(path);
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::string Extension(std::string_view path) {
  std::string name = FileName(path);
  size_t dot = name.rfind('.');
  // A leading dot is part of the name: ".bashrc" has no extension, while "a.tar.gz" gives ".gz".
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot);
}

std::string Normalize(std::string_view path) {
  path = StripVerbatim(path);
  if (IsDrivePath(path)) {
    std::string out(path.substr(0, 2));
    auto segs = Segments(path.substr(2));
    // A drive with nothing left after "." and ".." handling, e.g. "C:" or "C:\..", becomes "C:\".
    if (segs.empty()) return out + "\\";
    for (auto s : segs) {
      out += '\\';
      out += s;
    }
    return out;
  }
  if (!path.empty() && path[0] == '/') {
    std::string out;
    for (auto s : Segments(path)) {
      out += '/';
      out += s;
    }
    // "/" and "/.." both come out as "/".
    return out.empty() ? "/" : out;
  }
  std::string out(path);
  for (char& c : out) {
    // Relative paths only get '/' turned into '\'; their "." and ".." segments are kept.
    if (c == '/') c = '\\';
  }
  return out;
}

std::optional<std::filesystem::path> ToHost(std::string_view path) {
  path = StripVerbatim(path);
  if (!path.empty() && path[0] == '/') {
    // A double leading separator names a network share, which has no host mapping.
    if (path.size() > 1 && IsSeparator(path[1])) return std::nullopt;  // "//server"
    std::filesystem::path host("/");
    for (auto s : Segments(path)) host /= std::string(s);
    return host;
  }
  if (!IsDrivePath(path)) return std::nullopt;
  // A letter the machine does not have maps nowhere, never to a guess.
  std::optional<DriveConfig> drive = FindDrive(path[0]);
  if (!drive) return std::nullopt;
  std::filesystem::path host = drive->host_path;
  // Skips the "C:" and appends the cleaned segments to the drive's host folder.
  for (auto s : Segments(path.substr(2))) host /= std::string(s);
  return host;
}

std::filesystem::path ToHostOrInvalid(std::string_view path) {
  auto host = ToHost(path);
  return host ? *host : std::filesystem::path(kUnmappedHostPath);
}

}  // namespace platform::winpath
