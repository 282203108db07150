#include "report/utils/ini_cache.h"

#include <cerrno>
#include <cstdlib>

#include "platform/private_profile.h"
#include "report/tally_client.h"
#include "report/utils/tally_paths.h"

IniCache& IniCache::Instance() {
  static IniCache* cache = new IniCache();
  return *cache;
}

std::string IniCache::GetLocked(const std::string& file, const std::string& section, const std::string& key,
                                const std::string& fallback) {
  auto& keys = entries_[file][section];
  auto it = keys.find(key);
  if (it != keys.end()) return it->second;
  std::string value = file.empty() ? fallback : platform::GetPrivateProfileString(section, key, fallback, file);
  keys[key] = value;
  return value;
}

std::string IniCache::Get(const std::string& file, const std::string& section, const std::string& key,
                          const std::string& fallback) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return GetLocked(file, section, key, fallback);
}

void IniCache::Set(const std::string& file, const std::string& section, const std::string& key,
                   const std::string& value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  entries_[file][section][key] = value;
}

void IniCache::FlushLocked() {
  for (const auto& [file, sections] : entries_) {
    if (file.empty()) continue;
    auto done = written_.find(file);
    if (done != written_.end() && done->second == sections) continue;
    if (platform::WritePrivateProfileStrings(sections, file)) written_[file] = sections;
  }
}

void IniCache::Flush() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  FlushLocked();
}

std::string IniCache::Increment(const std::string& file, const std::string& section, const std::string& key) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::string current = GetLocked(file, section, key, "0");
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(current.c_str(), &end, 10);
  if (end == current.c_str() || errno == ERANGE) n = 0;
  std::string next = std::to_string(n + 1);
  entries_[file][section][key] = next;
  FlushLocked();
  return next;
}

namespace {

std::string IniPath(const char* folder_name) {
  const std::string& key = TallyClient::config().app_key;
  if (key.empty()) return {};
  std::string folder = utils::GetAppDataFolder();
  if (folder.empty()) return {};
  std::string path = utils::AddTrailingBackslash(folder) + "Corvane\\" + folder_name + "\\" + key + ".ini";
  utils::CreateParentDirectories(path);
  return path;
}

}  // namespace

std::string TallyConfigIniPath() {
  static const std::string path = IniPath("TallyConfig");
  return path;
}

std::string TlConfigIniPath() {
  static const std::string path = IniPath("TlConfig");
  return path;
}

std::string NextLogId() { return IniCache::Instance().Increment(TallyConfigIniPath(), utils::GetExeFileName(), "logid"); }

std::string SeqTimestamp() { return IniCache::Instance().Get(TlConfigIniPath(), "seq_time", "timestamp", "0"); }
