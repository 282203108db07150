#include "platform/line_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

int OpenFlags(std::ios_base::openmode mode) {
  int flags = O_WRONLY | O_CLOEXEC;
  if (mode & std::ios_base::app) return flags | O_CREAT | O_APPEND;
  if ((mode & std::ios_base::in) && !(mode & std::ios_base::trunc)) return flags;
  return flags | O_CREAT | O_TRUNC;
}

}  // namespace

LineFile::~LineFile() { Close(); }

std::filesystem::path RotatedPath(const std::filesystem::path& path) {
  std::filesystem::path rotated = path;
  rotated += ".1";
  return rotated;
}

bool LineFile::Open(const std::filesystem::path& path, std::ios_base::openmode mode) {
  Close();
  path_ = path;
  fd_ = ::open(path.c_str(), OpenFlags(mode), 0644);
  if (fd_ >= 0 && (mode & std::ios_base::ate)) ::lseek(fd_, 0, SEEK_END);
  return fd_ >= 0;
}

void LineFile::Reopen() {
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ::close(fd_);
  fd_ = fd;
}

void LineFile::FollowRotation(size_t adding) {
  struct stat own {};
  struct stat named {};
  if (::fstat(fd_, &own) != 0) return;
  auto is_ours = [&] {
    return ::stat(path_.c_str(), &named) == 0 && named.st_dev == own.st_dev && named.st_ino == own.st_ino;
  };
  if (!is_ours()) {
    Reopen();
    return;
  }
  if (own.st_size == 0 || static_cast<uint64_t>(own.st_size) + adding <= rotate_at_) return;
  // One process rotates: the others wait on the lock of the same file and
  // then find the path taken by the new one.
  if (::flock(fd_, LOCK_EX) != 0) return;
  if (is_ours()) ::rename(path_.c_str(), RotatedPath(path_).c_str());
  ::flock(fd_, LOCK_UN);
  Reopen();
}

void LineFile::WriteWhole(std::string_view text) {
  if (fd_ < 0) return;
  if (rotate_at_ > 0 && !path_.empty()) FollowRotation(text.size());
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void LineFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

uint32_t CurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

}  // namespace platform
