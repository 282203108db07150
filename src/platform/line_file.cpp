#include "platform/line_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/safe_open.h"

namespace platform {
namespace {

int OpenFlags(std::ios_base::openmode mode) {
  int flags = O_WRONLY;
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
  const std::filesystem::path folder = path.parent_path();
  UniqueFd held(::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return OpenIn(std::move(held), path.filename().string(), path, mode);
}

bool LineFile::OpenIn(UniqueFd folder, const std::string& name, const std::filesystem::path& path,
                      std::ios_base::openmode mode) {
  Close();
  path_ = path;
  folder_ = std::move(folder);
  name_ = name;
  lost_ = false;
  if (!folder_.valid()) return false;
  Found found = Found::kUnknown;
  fd_ = OpenRegularFd(folder_.get(), name_.c_str(), OpenFlags(mode), 0644, &found);
  if (fd_ >= 0 && (mode & std::ios_base::ate)) ::lseek(fd_, 0, SEEK_END);
  return fd_ >= 0;
}

void LineFile::Reopen() {
  Found found = Found::kUnknown;
  const int fd = OpenRegularFd(folder_.get(), name_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644, &found);
  // Keeping the old file would mean writing on into the rotated one, or
  // into one that is no longer at the name.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  lost_ = fd < 0;
}

void LineFile::FollowRotation(size_t adding) {
  struct stat own {};
  struct stat named {};
  if (::fstat(fd_, &own) != 0) return;
  auto is_ours = [&] {
    return ::fstatat(folder_.get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == own.st_dev &&
           named.st_ino == own.st_ino;
  };
  if (!is_ours()) {
    Reopen();
    return;
  }
  if (own.st_size == 0 || static_cast<uint64_t>(own.st_size) + adding <= rotate_at_) return;
  // One process rotates: the others wait on the lock of the same file and
  // then find the path taken by the new one.
  if (::flock(fd_, LOCK_EX) != 0) return;
  bool moved = true;
  if (is_ours()) {
    const std::string rotated = name_ + ".1";
    moved = ::renameat(folder_.get(), name_.c_str(), folder_.get(), rotated.c_str()) == 0;
    if (!moved) {
      // A name it cannot take (a folder there): the file starts again
      // rather than grow without end.
      if (::ftruncate(fd_, 0) == 0) ::lseek(fd_, 0, SEEK_SET);
    }
  }
  ::flock(fd_, LOCK_UN);
  if (moved) Reopen();
}

void LineFile::WriteWhole(std::string_view text) {
  if (fd_ < 0 && lost_) Reopen();
  if (fd_ < 0) return;
  if (rotate_at_ > 0 && !path_.empty()) FollowRotation(text.size());
  if (fd_ < 0) return;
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
  lost_ = false;
  folder_.Reset();
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

uint32_t CurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

}  // namespace platform
