/*
 * Caches INI values per file, section and key under one recursive mutex. A file is read only on a
 * key's first lookup, and files are written back on Flush and after every Increment. The file also
 * fixes the two counter-file paths from the app key and hands out event counters. Before
 * ResolveIniPaths runs, NextEventCounters queues a CounterSlot per event; ResolveIniPaths then
 * fills the slots oldest first while holding the counters' lock. Where both locks are held, the
 * counters' lock is taken before the cache's.
 */
#include "report/utils/ini_cache.h"

#include <cerrno>
#include <cstdlib>
#include <deque>

#include "foundation/logger.h"
#include "platform/private_profile.h"
#include "report/utils/tally_paths.h"

IniCache& IniCache::Instance() {
  // The cache is never deleted, so it stays reachable from code that runs during static
  // destruction.
  static IniCache* cache = new IniCache();
  return *cache;
}

std::string IniCache::GetLocked(const std::string& file, const std::string& section, const std::string& key,
                                const std::string& fallback) {
  // operator[] creates the file and section maps on a miss.
  auto& keys = entries_[file][section];
  auto it = keys.find(key);
  if (it != keys.end()) return it->second;
  std::string problem;
  // An empty file path never touches the disk; the fallback becomes the cached value.
  std::string value =
      file.empty() ? fallback : platform::GetPrivateProfileString(section, key, fallback, file, &problem);
  if (!problem.empty()) NoteDamagedLocked(file, problem);
  // Both file values and fallbacks are cached. Later Gets for the key never read the file again,
  // even if it changes on disk.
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

// written_ is updated only after a successful write. A file that failed to write is tried again at
// the next flush, and an unchanged file is skipped.
void IniCache::FlushLocked() {
  for (const auto& [file, sections] : entries_) {
    if (file.empty()) continue;
    auto done = written_.find(file);
    if (done != written_.end() && done->second == sections) continue;
    std::string problem;
    if (platform::WritePrivateProfileStrings(sections, file, &problem)) written_[file] = sections;
    if (!problem.empty()) NoteDamagedLocked(file, problem);
  }
}

void IniCache::NoteDamagedLocked(const std::string& file, const std::string& problem) {
  // insert reports true only on the first insertion, so each damaged file is logged once per
  // process.
  if (damaged_.insert(file).second) LOG("analytics goes on without its counter file {}", problem);
}

void IniCache::Flush() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  FlushLocked();
}

std::string IniCache::Increment(const std::string& file, const std::string& section, const std::string& key) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The "0" fallback makes a missing key start at "1".
  std::string current = GetLocked(file, section, key, "0");
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(current.c_str(), &end, 10);
  // Text with no leading digits, or out of the long long range, restarts at 0. "abc" gives "1" and
  // "12x" gives "13".
  if (end == current.c_str() || errno == ERANGE) n = 0;
  std::string next = std::to_string(n + 1);
  entries_[file][section][key] = next;
  // Flushing before the lock is released puts the new value on disk, when the file is writable,
  // before the next Increment can read it.
  FlushLocked();
  return next;
}

// Carries the values of an event prepared before the paths were known. filled turns true once
// ResolveIniPaths has set values.
class CounterSlot {
 public:
  EventCounters values;  // guarded by the counters' lock
  bool filled = false;
};

namespace {

struct Counters {
  std::mutex lock;  // taken before the cache's
  bool resolved = false;
  std::string tally_config_path;
  std::string tl_config_path;
  std::deque<std::shared_ptr<CounterSlot>> waiting;  // oldest first
};

Counters& TheCounters() {
  static auto* counters = new Counters();
  return *counters;
}

// An empty app key or an unknown app-data folder gives "", which the cache keeps in memory only.
// Otherwise the parent folders are created first.
std::string IniPath(const std::string& app_key, const char* folder_name) {
  if (app_key.empty()) return {};
  std::string folder = utils::GetAppDataFolder();
  if (folder.empty()) return {};
  std::string path = utils::AddTrailingBackslash(folder) + "Corvane\\" + folder_name + "\\" + app_key + ".ini";
  utils::CreateParentDirectories(path);
  return path;
}

EventCounters TakeCountersLocked(const Counters& counters) {
  EventCounters values;
  // Each call takes a new log id, so every event gets its own.
  values.log_id = IniCache::Instance().Increment(counters.tally_config_path, utils::GetExeFileName(), "logid");
  values.seq_timestamp = IniCache::Instance().Get(counters.tl_config_path, "seq_time", "timestamp", "0");
  return values;
}

}  // namespace

void ResolveIniPaths(const std::string& app_key) {
  Counters& counters = TheCounters();
  std::lock_guard<std::mutex> lock(counters.lock);
  // Only the first call sets the paths; a later call with another key changes nothing.
  if (counters.resolved) return;
  counters.tally_config_path = IniPath(app_key, "TallyConfig");
  counters.tl_config_path = IniPath(app_key, "TlConfig");
  counters.resolved = true;
  // Slots are filled in queue order under the lock. The first prepared event gets the lowest id,
  // and all of them come before any event numbered after this call.
  for (const auto& slot : counters.waiting) {
    slot->values = TakeCountersLocked(counters);
    slot->filled = true;
  }
  counters.waiting.clear();
}

std::string TallyConfigIniPath() {
  Counters& counters = TheCounters();
  std::lock_guard<std::mutex> lock(counters.lock);
  return counters.tally_config_path;
}

std::string TlConfigIniPath() {
  Counters& counters = TheCounters();
  std::lock_guard<std::mutex> lock(counters.lock);
  return counters.tl_config_path;
}

// Before ResolveIniPaths the path is "". The count then lives only in memory, under the empty
// file, and is never flushed.
std::string NextLogId() { return IniCache::Instance().Increment(TallyConfigIniPath(), utils::GetExeFileName(), "logid"); }

std::string SeqTimestamp() { return IniCache::Instance().Get(TlConfigIniPath(), "seq_time", "timestamp", "0"); }

std::shared_ptr<CounterSlot> NextEventCounters(EventCounters* values) {
  Counters& counters = TheCounters();
  std::lock_guard<std::mutex> lock(counters.lock);
  // A null result tells the caller the values are already set and there is no slot to poll.
  if (counters.resolved) {
    *values = TakeCountersLocked(counters);
    return nullptr;
  }
  *values = {};
  auto slot = std::make_shared<CounterSlot>();
  counters.waiting.push_back(slot);
  return slot;
}

bool FilledCounters(const CounterSlot& slot, EventCounters* values) {
  Counters& counters = TheCounters();
  std::lock_guard<std::mutex> lock(counters.lock);
  // filled is read under the same lock ResolveIniPaths writes it under.
  if (!slot.filled) return false;
  *values = slot.values;
  return true;
}
