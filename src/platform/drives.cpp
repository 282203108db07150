#include "platform/drives.h"

#include <cctype>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "platform/sysroot.h"
#include "platform/sysroot_cache.h"

namespace platform {
namespace {

template <typename T>
std::optional<T> Opt(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  try {
    return it->get<T>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::vector<DriveConfig> Load(const std::filesystem::path& root) {
  std::map<char, DriveConfig> drives;
  DriveConfig c;
  c.letter = 'C';
  drives['C'] = c;

  std::ifstream in(root / "drives.json");
  if (in) {
    nlohmann::json doc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (doc.is_object()) {
      for (auto& [key, value] : doc.items()) {
        if (key.size() != 1 || !std::isalpha(static_cast<unsigned char>(key[0])) || !value.is_object()) continue;
        DriveConfig d;
        d.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])));
        if (auto p = Opt<std::string>(value, "path")) d.host_path = *p;
        d.type = Opt<std::string>(value, "type");
        d.fs = Opt<std::string>(value, "fs");
        d.total = Opt<uint64_t>(value, "total");
        d.free = Opt<uint64_t>(value, "free");
        d.ssd = Opt<bool>(value, "ssd");
        d.usb = Opt<bool>(value, "usb");
        d.system = Opt<bool>(value, "system");
        drives[d.letter] = d;
      }
    }
  }
  std::vector<DriveConfig> out;
  for (auto& [letter, d] : drives) {
    if (d.host_path.empty()) {
      d.host_path = root / "drives" / std::string(1, static_cast<char>(std::tolower(letter)));
      MakeDirs(d.host_path);
    }
    out.push_back(d);
  }
  return out;
}

internal::SysrootCached<std::vector<DriveConfig>>& Cache() {
  static internal::SysrootCached<std::vector<DriveConfig>> cache;
  return cache;
}

}  // namespace

std::vector<DriveConfig> ConfiguredDrives() { return Cache().Get(Load); }

std::optional<DriveConfig> FindDrive(char letter) {
  char up = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  for (const auto& d : ConfiguredDrives()) {
    if (d.letter == up) return d;
  }
  return std::nullopt;
}

}  // namespace platform
