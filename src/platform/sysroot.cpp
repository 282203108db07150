#include "platform/sysroot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "platform/sysroot_cache.h"

namespace platform {
namespace {

std::filesystem::path DefaultSysroot() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    return std::filesystem::path(xdg) / "velmars" / "sysroot";
  }
  const char* home = std::getenv("HOME");
  std::filesystem::path base = (home && *home) ? std::filesystem::path(home) : std::filesystem::path("/tmp");
  return base / ".local" / "share" / "velmars" / "sysroot";
}

}  // namespace

bool MakeDirs(const std::filesystem::path& dir, unsigned mode) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return true;
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    MakeDirs(dir.parent_path(), mode);
  }
  if (::mkdir(dir.c_str(), mode) == 0) return true;
  return std::filesystem::is_directory(dir, ec);
}

std::filesystem::path SysrootPath() {
  const char* env = std::getenv("VELMARS_SYSROOT");
  std::filesystem::path root = (env && *env) ? std::filesystem::path(env) : DefaultSysroot();
  if (root.is_relative()) {
    std::error_code ec;
    root = std::filesystem::absolute(root, ec);
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) {
    MakeDirs(root.parent_path(), 0755);
    ::mkdir(root.c_str(), 0700);
  }
  return root;
}

std::filesystem::path SysrootFile(const std::string& relative) { return SysrootPath() / relative; }

void ResetSysrootCaches() { internal::SysrootCacheGeneration().fetch_add(1); }

}  // namespace platform
