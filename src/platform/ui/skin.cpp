/*
 * Builds Skin file maps from a zip in memory, from a name-to-bytes map or from a folder, all keyed
 * by the same normalised names. It also keeps one process-wide skin behind a mutex. ProcessSkin
 * builds that skin lazily on first use, from the registered zip or else the linked resource.
 * SetResourceZip drops any skin already built, so the next call rebuilds it.
 */
#include "platform/ui/skin.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/resources.h"

namespace ui {
namespace {

// Makes names from every source comparable: ".\\./img\\a.png" becomes "././img/a.png", then both
// leading "./" are removed to give "img/a.png".
std::string NormaliseName(std::string_view name) {
  std::string out(name);
  for (char& ch : out) {
    if (ch == '\\') ch = '/';
  }
  while (out.rfind("./", 0) == 0) out.erase(0, 2);
  return out;
}

// zip points at bytes the caller keeps alive; skin is built from them on demand.
struct ProcessSkinState {
  std::mutex mutex;
  std::shared_ptr<Skin> skin;
  const void* zip = nullptr;
  size_t zip_size = 0;
};

ProcessSkinState& State() {
  static ProcessSkinState state;
  return state;
}

}  // namespace

std::shared_ptr<Skin> Skin::FromZip(const void* data, size_t size) {
  if (!data || size == 0) return nullptr;
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  auto skin = std::make_shared<Skin>();
  bool ok = archive_read_open_memory(a, data, size) == ARCHIVE_OK;
  struct archive_entry* entry = nullptr;
  while (ok) {
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    // Warnings from libarchive are accepted; any other error rejects the whole zip.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      ok = false;
      break;
    }
    // Folders, links and other non-regular entries are skipped.
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    std::string content;
    char buf[16384];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) content.append(buf, static_cast<size_t>(n));
    if (n < 0) {
      ok = false;
      break;
    }
    // A later entry with the same normalised name replaces an earlier one.
    skin->files_[NormaliseName(archive_entry_pathname(entry))] = std::move(content);
  }
  archive_read_free(a);
  if (!ok) return nullptr;
  return skin;
}

std::shared_ptr<Skin> Skin::FromFiles(std::map<std::string, std::string, std::less<>> files) {
  auto skin = std::make_shared<Skin>();
  // Names that normalise alike collide, and the one later in map order wins: "./a" sorts before
  // "a", so the bytes given for "a" are kept.
  for (auto& [name, content] : files) skin->files_[NormaliseName(name)] = std::move(content);
  return skin;
}

std::shared_ptr<Skin> Skin::FromFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return nullptr;
  auto skin = std::make_shared<Skin>();
  // An error while walking the folder stops the walk and keeps the files read so far.
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    skin->files_[NormaliseName(std::filesystem::relative(it->path(), folder).generic_string())] = content.str();
  }
  return skin;
}

std::optional<std::string_view> Skin::File(std::string_view name) const {
  auto it = files_.find(NormaliseName(name));
  if (it == files_.end()) return std::nullopt;
  return std::string_view(it->second);
}

bool Skin::HasFileIgnoringCase(std::string_view name) const {
  const std::string wanted = NormaliseName(name);
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  // Scans every entry, comparing names ASCII case-insensitively.
  for (const auto& [entry, bytes] : files_) {
    if (entry.size() == wanted.size() &&
        std::equal(entry.begin(), entry.end(), wanted.begin(), [&](char a, char b) { return lower(a) == lower(b); })) {
      return true;
    }
  }
  return false;
}

void SetResourceZip(const void* data, size_t size) {
  std::lock_guard<std::mutex> lock(State().mutex);
  State().zip = data;
  State().zip_size = size;
  State().skin.reset();
}

void SetProcessSkin(std::shared_ptr<Skin> skin) {
  std::lock_guard<std::mutex> lock(State().mutex);
  State().skin = std::move(skin);
}

std::shared_ptr<Skin> ProcessSkin() {
  std::lock_guard<std::mutex> lock(State().mutex);
  ProcessSkinState& s = State();
  if (s.skin) return s.skin;
  if (s.zip && s.zip_size) {
    // A failed load leaves the skin null, so each later call tries again.
    s.skin = Skin::FromZip(s.zip, s.zip_size);
  } else if (const auto* res = platform::resources::Find("ZIPRES", 102); res && res->size) {
    s.skin = Skin::FromZip(res->data, res->size);
  }
  return s.skin;
}

}  // namespace ui
