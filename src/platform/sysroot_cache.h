// Invalidation of values that the platform layer caches from sysroot files.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/sysroot.h"

namespace platform::internal {

inline std::atomic<unsigned>& SysrootCacheGeneration() {
  static std::atomic<unsigned> generation{0};
  return generation;
}

// A value loaded from the sysroot once, reloaded when the sysroot changes
// (another VELMARS_SYSROOT) or after ResetSysrootCaches(). Instances are
// never destroyed: threads still running at exit read them.
template <typename T>
class SysrootCached {
 public:
  template <typename Loader>
  T Get(Loader&& load) {
    std::filesystem::path root = SysrootPath();
    unsigned gen = SysrootCacheGeneration().load();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!value_ || gen != generation_ || root != root_) {
      value_ = load(root);
      generation_ = gen;
      root_ = root;
    }
    return *value_;
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
  unsigned generation_ = 0;
  std::filesystem::path root_;
};

}  // namespace platform::internal
