/*
 * Reads and writes INI files named by Windows paths, through their host paths. A read loads the
 * lines with ReadLines, scans them with SectionOf and EntryOf, and compares names with SameName. A
 * write first checks that no section or key name is empty, then takes a FolderLock on the file's
 * folder. Under that lock it reads the lines, applies each key with SetInLines, and writes the
 * whole text to a temporary file that is renamed over the original. The lock is taken before the
 * read, so the read, the edit and the rename all happen while it is held.
 */
#include "platform/private_profile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/safe_open.h"
#include "platform/winpath.h"

namespace platform {
namespace {

// Case folding covers ASCII A–Z only, so any other byte, including UTF-8 multibyte sequences, must
// match exactly: "Key" equals "KEY", but "É" does not equal "é".
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Strips blanks from both ends and a trailing CR. A CR at the front stays.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The file's lines; a missing file has none. nullopt with the reason in
// *problem when it is there but cannot be read or is not a regular file.
std::optional<std::vector<std::string>> ReadLines(const std::filesystem::path& path, std::string* problem) {
  std::error_code why;
  std::optional<std::string> text = ReadRegularFile(path, std::string::npos - 1, &why);
  if (!text) {
    // A missing file reads as empty, so a write can create it and a read falls back. Any other
    // error leaves the lines unread.
    if (why == std::errc::no_such_file_or_directory) return std::vector<std::string>{};
    if (problem) *problem = path.string() + ": " + why.message();
    return std::nullopt;
  }
  std::vector<std::string> lines;
  std::istringstream in(*text);
  std::string line;
  // getline splits on LF and the trailing CR is dropped, so LF and CR LF files read alike. A last
  // line without a newline is still kept.
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  // write may take fewer bytes than asked, so this loops until all are written. EINTR retries, and
  // a zero return counts as failure so the loop cannot spin.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Section name of a "[name]" line.
bool SectionOf(std::string_view line, std::string_view* name) {
  line = Trim(line);
  // The '[' must come first after trimming, and anything after the first ']' is ignored: "[a] x"
  // gives "a". A "[" without a closing ']' is not a header.
  if (line.size() < 2 || line.front() != '[') return false;
  size_t close = line.find(']');
  if (close == std::string_view::npos) return false;
  *name = Trim(line.substr(1, close - 1));
  return true;
}

// Key and value of a "key=value" line.
bool EntryOf(std::string_view line, std::string_view* key, std::string_view* value) {
  // The split is at the first '=', so a value may contain '=': "a=b=c" gives key "a" and value
  // "b=c".
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  *key = Trim(line.substr(0, eq));
  *value = Trim(line.substr(eq + 1));
  return true;
}

// An exclusive lock on a folder, held while the object lives.
class FolderLock {
 public:
  // held() is true once the folder opened. The lock goes away when the descriptor is closed in the
  // destructor.
  explicit FolderLock(const std::filesystem::path& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace

std::string GetPrivateProfileString(std::string_view section, std::string_view key, std::string_view fallback,
                                    std::string_view file, std::string* problem) {
  std::optional<std::filesystem::path> host = file.empty() ? std::nullopt : winpath::ToHost(file);
  if (!host) return std::string(fallback);
  std::optional<std::vector<std::string>> lines = ReadLines(*host, problem);
  if (!lines) return std::string(fallback);
  // Each header resets the flag, so a repeated section is searched again. The first matching key
  // wins.
  bool in_section = false;
  for (const std::string& line : *lines) {
    std::string_view name, k, v;
    if (SectionOf(line, &name)) {
      in_section = SameName(name, section);
    } else if (in_section && EntryOf(line, &k, &v) && SameName(k, key)) {
      return std::string(v);
    }
  }
  return std::string(fallback);
}

namespace {

// Sets one key in the lines of a file.
void SetInLines(std::vector<std::string>& lines, std::string_view section, std::string_view key,
                std::string_view value) {
  bool in_section = false;
  size_t section_end = std::string::npos;  // where a missing key goes
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view name, k, v;
    if (SectionOf(lines[i], &name)) {
      // Only the first occurrence of the section is edited. A later duplicate is never reached, so
      // a key that exists only there is added to the first occurrence.
      if (in_section) break;
      in_section = SameName(name, section);
      if (in_section) section_end = i + 1;
    } else if (in_section) {
      if (EntryOf(lines[i], &k, &v) && SameName(k, key)) {
        lines[i] = std::string(k) + "=" + std::string(value);  // the key keeps its spelling
        return;
      }
      // New keys go after the last non-blank line of the section. Example: "[s]", "a=1", "", "[t]"
      // gives section_end 2, so the key lands before the blank line.
      if (!Trim(lines[i]).empty()) section_end = i + 1;
    }
  }
  std::string entry = std::string(key) + "=" + std::string(value);
  if (section_end == std::string::npos) {
    lines.push_back("[" + std::string(section) + "]");
    lines.push_back(entry);
  } else {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(section_end), entry);
  }
}

}  // namespace

bool WritePrivateProfileStrings(const std::map<std::string, std::map<std::string, std::string>>& values,
                                std::string_view file, std::string* problem) {
  std::optional<std::filesystem::path> host = file.empty() ? std::nullopt : winpath::ToHost(file);
  if (!host) return false;
  for (const auto& [section, keys] : values) {
    // One empty name rejects the whole request before any lock or file access.
    if (section.empty()) return false;
    for (const auto& entry : keys) {
      if (entry.first.empty()) return false;
    }
  }
  // The folder is locked rather than the file, because the rename replaces the file and a lock on
  // the old one would not cover its successor.
  FolderLock lock(host->parent_path());
  if (!lock.held()) return false;

  // A file that is not one is left as it is.
  std::optional<std::vector<std::string>> read = ReadLines(*host, problem);
  if (!read) return false;
  std::vector<std::string>& lines = *read;
  for (const auto& [section, keys] : values) {
    for (const auto& [key, value] : keys) SetInLines(lines, section, key, value);
  }
  std::string text;
  // Every line, the last included, ends in CR LF, so an LF-only file comes back as CR LF.
  for (const std::string& line : lines) text += line + "\r\n";

  std::filesystem::path tmp = *host;
  // The temporary file sits in the same folder, so the rename swaps the file in one step.
  tmp += "." + std::to_string(::getpid()) + ".tmp";
  OpenedFile out = OpenFile(tmp, OpenHow::Rewrite());
  if (!out.ok()) return false;
  std::error_code ec;
  if (!WriteAll(out.fd.get(), text)) {
    std::filesystem::remove(tmp, ec);
    return false;
  }
  out.fd.Reset();
  std::filesystem::rename(tmp, *host, ec);
  if (!ec) return true;
  // When the rename fails, the temporary file is removed and the original file is left as it was.
  std::filesystem::remove(tmp, ec);
  return false;
}

bool WritePrivateProfileString(std::string_view section, std::string_view key, std::string_view value,
                               std::string_view file) {
  // The reason for a failure is not passed on here.
  return WritePrivateProfileStrings({{std::string(section), {{std::string(key), std::string(value)}}}}, file);
}

}  // namespace platform
