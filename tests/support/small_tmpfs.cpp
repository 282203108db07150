#include "support/small_tmpfs.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

namespace testing_support {

SmallTmpfs::SmallTmpfs(std::filesystem::path folder, uint64_t bytes) : folder_(std::move(folder)) {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

SmallTmpfs::~SmallTmpfs() {
  // Lazily: a process of the test may still hold a file there.
  if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
}

void SmallTmpfs::Fill(const std::string& name) const {
  const int fd = ::open((folder_ / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  static const char zeros[4096] = {};
  while (::write(fd, zeros, sizeof(zeros)) > 0) {
  }
  // The last partial page, byte by byte.
  while (::write(fd, zeros, 1) > 0) {
  }
  ::close(fd);
}

}  // namespace testing_support
