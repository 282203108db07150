// The skin: the files of the installer's skin (layouts, images), read from a
// zip held in memory (the program's "ZIPRES" 102 resource) or a folder.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ui {

class Skin {
 public:
  // Reads every regular entry of a zip in memory (libarchive). Null when
  // the bytes are not a readable zip. Entry names keep their folders
  // ("img/close.png"); a leading "./" is dropped.
  static std::shared_ptr<Skin> FromZip(const void* data, size_t size);
  // A skin of the given files (name to bytes).
  static std::shared_ptr<Skin> FromFiles(std::map<std::string, std::string, std::less<>> files);
  // Reads a folder's files, recursively.
  static std::shared_ptr<Skin> FromFolder(const std::filesystem::path& folder);

  // The bytes of `name` (case-sensitive, '\\' read as '/'); nothing when absent.
  std::optional<std::string_view> File(std::string_view name) const;
  // Whether an entry named `name` exists, ASCII letters compared without
  // regard to case ('\\' read as '/').
  bool HasFileIgnoringCase(std::string_view name) const;
  size_t size() const { return files_.size(); }

 private:
  std::map<std::string, std::string, std::less<>> files_;
};

// The process's skin, as start-up registers it: SetResourceZip keeps the
// bytes (not copied; they must stay, like a linked resource).
void SetResourceZip(const void* data, size_t size);
// Replaces the process skin (tests).
void SetProcessSkin(std::shared_ptr<Skin> skin);
// The process skin: the one set, else the zip given to SetResourceZip,
// else the linked "ZIPRES" 102 resource. Null when there is none.
std::shared_ptr<Skin> ProcessSkin();

}  // namespace ui
