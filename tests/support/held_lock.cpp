/*
 * Takes a non-blocking open-file-description write lock at construction; held() is false when the
 * file cannot be opened or a conflicting lock exists, and closing the descriptor releases the
 * lock.
 */
#include "support/held_lock.h"

#include <fcntl.h>
#include <unistd.h>

namespace testing_support {

HeldFileLock::HeldFileLock(const std::filesystem::path& file, off_t start, off_t length) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  held_ = fd_ >= 0 && ::fcntl(fd_, F_OFD_SETLK, &lock) == 0;
}

HeldFileLock::~HeldFileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace testing_support
