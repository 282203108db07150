#include "support/tmpfs_mount.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace testing_support {

TmpfsMount::TmpfsMount(const std::filesystem::path& folder, size_t size, unsigned mode) : folder_(folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  const std::string options = fmt::format("size={},mode={:o}", size, mode);
  mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  if (!mounted_) error_ = fmt::format("mount tmpfs on {}: {}", folder_.string(), std::strerror(errno));
}

TmpfsMount::~TmpfsMount() {
  // Detached, so that a descriptor the test still holds does not keep it.
  if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
}

bool TmpfsMount::RemountReadOnly() {
  return mounted_ && ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

void FillFileSystem(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string zeros(64 * 1024, '\0');
  while (::write(fd, zeros.data(), zeros.size()) > 0) {
  }
  // The last partial block.
  for (char c = 0; ::write(fd, &c, 1) == 1;) {
  }
  ::close(fd);
}

}  // namespace testing_support
