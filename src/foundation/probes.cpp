/*
 * Maps CSIDL values to the platform's special folders and answers folder lookups through a
 * replaceable query function, keeping non-empty answers in one process-wide map. Readers take the
 * shared lock; on a miss the lock is dropped, the query runs with no lock held, and the exclusive
 * lock is taken only to insert. Tests swap the query and empty the cache together, so answers from
 * the old query are not served afterwards.
 */
#include "foundation/probes.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "platform/special_folders.h"
#include "platform/winpath.h"

namespace {

std::optional<platform::Folder> FolderOf(int csidl) {
  // Flag bits are masked off first, so CSIDL_APPDATA | CSIDL_FLAG_CREATE (0x801A) maps like 0x001A
  // to roaming app data.
  switch (csidl & ~CSIDL_FLAG_MASK) {
    case CSIDL_DESKTOP: return platform::Folder::kDesktop;
    case CSIDL_PROGRAMS: return platform::Folder::kUserPrograms;
    case CSIDL_COMMON_PROGRAMS: return platform::Folder::kCommonPrograms;
    case CSIDL_APPDATA: return platform::Folder::kRoamingAppData;
    case CSIDL_LOCAL_APPDATA: return platform::Folder::kLocalAppData;
    case CSIDL_COMMON_APPDATA: return platform::Folder::kProgramData;
    case CSIDL_WINDOWS: return platform::Folder::kWindows;
    case CSIDL_SYSTEM: return platform::Folder::kSystem32;
    case CSIDL_PROGRAM_FILES: return platform::Folder::kProgramFiles;
    case CSIDL_PROFILE: return platform::Folder::kUserProfile;
  }
  return std::nullopt;
}

std::optional<std::string> QueryMachine(int csidl) {
  const auto folder = FolderOf(csidl);
  if (!folder) return std::nullopt;
  return platform::SpecialFolderPath(*folder);
}

std::atomic<SpecialFolderQuery>& Query() {
  static std::atomic<SpecialFolderQuery> query{&QueryMachine};
  return query;
}

struct FolderCache {
  std::shared_mutex mutex;
  std::map<int, std::string> paths;
};

FolderCache& Cache() {
  // Allocated and never deleted, so the cache is never destroyed at exit and stays usable from any
  // thread until the process ends.
  static FolderCache* cache = new FolderCache();
  return *cache;
}

}  // namespace

std::string GetSpecialFolderPath(int csidl) {
  FolderCache& cache = Cache();
  {
    std::shared_lock<std::shared_mutex> lock(cache.mutex);
    if (auto it = cache.paths.find(csidl); it != cache.paths.end()) return it->second;
  }
  // Two threads that miss at the same time may both query; emplace keeps the first stored path and
  // ignores the second.
  std::string path = QuerySpecialFolderPath(csidl).value_or(std::string());
  if (!path.empty()) {
    std::unique_lock<std::shared_mutex> lock(cache.mutex);
    cache.paths.emplace(csidl, path);  // the first insertion wins
  }
  return path;
}

std::optional<std::string> QuerySpecialFolderPath(int csidl) {
  ImpersonationGuard guard;
  // The guard stays empty unless the flag is on and the process sees the system profile.
  if (impersonate_console_user.load() && IsSystemProfile()) guard = ImpersonateConsoleUser();
  return Query().load()(csidl);
}

bool PathExists(std::string_view path) {
  const auto host = platform::winpath::ToHost(path);
  if (!host) return false;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link still counts; errors go into ec and
  // read as false.
  return std::filesystem::exists(std::filesystem::symlink_status(*host, ec));
}

bool IsSystemProfile() {
  // Calls the machine query directly, so the test query and the cache never affect this check.
  const auto appdata = QueryMachine(CSIDL_APPDATA | CSIDL_FLAG_CREATE);
  return appdata && appdata->find("config\\systemprofile") != std::string::npos;
}

ImpersonationGuard ImpersonateConsoleUser() { return ImpersonationGuard(true); }

SpecialFolderQuery SetSpecialFolderQueryForTesting(SpecialFolderQuery query) {
  ClearSpecialFolderCacheForTesting();
  return Query().exchange(query ? query : &QueryMachine);
}

void ClearSpecialFolderCacheForTesting() {
  FolderCache& cache = Cache();
  std::unique_lock<std::shared_mutex> lock(cache.mutex);
  cache.paths.clear();
}
