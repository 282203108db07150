#include "support/small_tmpfs.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace testing_support {

SmallTmpfs::SmallTmpfs(const std::filesystem::path& folder, uint64_t bytes, unsigned mode) : folder_(folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::string options = fmt::format("size={},mode={:o}", bytes, mode);
  if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
    mounted_ = true;
  } else {
    problem_ = fmt::format("mount tmpfs on {}: {}", folder.string(), std::strerror(errno));
  }
}

SmallTmpfs::~SmallTmpfs() {
  if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
}

}  // namespace testing_support
