#include "support/file_system_mount.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace testing_support {

FileSystemMount::FileSystemMount(const std::filesystem::path& folder, const std::string& type,
                                 const std::string& options)
    : folder_(folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  mounted_ = ::mount(type.c_str(), folder_.c_str(), type.c_str(), 0, options.c_str()) == 0;
  if (!mounted_) error_ = fmt::format("mount {} on {}: {}", type, folder_.string(), std::strerror(errno));
}

FileSystemMount::~FileSystemMount() {
  // Detached, so that a descriptor the test still holds does not keep it.
  if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
}

}  // namespace testing_support
