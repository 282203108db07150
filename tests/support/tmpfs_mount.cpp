/*
 * Mounts a tmpfs through FileSystemMount with its size and octal mode as options, can remount it
 * read-only, and fills a file system with zeros so tests can meet a full disk.
 */
#include "support/tmpfs_mount.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace testing_support {

TmpfsMount::TmpfsMount(const std::filesystem::path& folder, size_t size, unsigned mode)
    : folder_(folder), mount_(folder, "tmpfs", fmt::format("size={},mode={:o}", size, mode)) {}

bool TmpfsMount::RemountReadOnly() {
  // Skipped when the first mount failed; the remount keeps the files already written.
  return ok() && ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

void FillFileSystem(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string zeros(64 * 1024, '\0');
  // 64 KiB writes go on, partial ones included, until write returns no progress.
  while (::write(fd, zeros.data(), zeros.size()) > 0) {
  }
  // The last partial block.
  for (char c = 0; ::write(fd, &c, 1) == 1;) {
  }
  ::close(fd);
}

}  // namespace testing_support
