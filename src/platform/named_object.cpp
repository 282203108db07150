#include "platform/named_object.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "platform/sysroot.h"

namespace platform::named_object {
namespace {

// A folder someone else made is only used when a user we trust owns it and
// it is sticky or writable by its owner alone.
bool LevelTrusted(const struct stat& st, const Level& level) {
  if (!S_ISDIR(st.st_mode)) return false;
  const bool owner_trusted = st.st_uid == 0 || st.st_uid == ::geteuid() ||
                             (level.extra_owner && st.st_uid == *level.extra_owner);
  if (!owner_trusted) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

}  // namespace

int OpenLevel(int parent_fd, const Level& level, bool create) {
  const char* name = level.name;
  bool replaced = false;
  // Other processes make and remove folders meanwhile: a few rounds.
  for (int round = 0; round < 8; ++round) {
    struct stat st {};
    if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || !create) return -1;
      if (::mkdirat(parent_fd, name, 0755) != 0 && errno != EEXIST) return -1;
      int fd = ::openat(parent_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0 && level.shared && ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid()) {
        // chmod through the O_PATH descriptor's path: the folder just made.
        ::chmod(fmt::format("/proc/self/fd/{}", fd).c_str(), 01777);
      }
      if (fd >= 0) ::close(fd);
      continue;
    }
    if (LevelTrusted(st, level)) {
      int fd = ::openat(parent_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      struct stat held {};
      if (fd >= 0 && ::fstat(fd, &held) == 0 && held.st_ino == st.st_ino && held.st_dev == st.st_dev) {
        if (create && level.shared && held.st_uid == ::geteuid() && (held.st_mode & 07777) != 01777) {
          ::chmod(fmt::format("/proc/self/fd/{}", fd).c_str(), 01777);
        }
        return fd;
      }
      if (fd >= 0) ::close(fd);
      continue;  // replaced meanwhile
    }
    if (!create || replaced) {
      errno = EACCES;
      return -1;
    }
    std::error_code ec;
    std::filesystem::remove_all(fmt::format("/proc/self/fd/{}/{}", parent_fd, name), ec);
    if (ec) {
      errno = EACCES;
      return -1;
    }
    replaced = true;
  }
  errno = ENOENT;  // still coming and going: the caller tries again
  return -1;
}

int OpenFolder(std::initializer_list<Level> levels, bool create, std::string* error) {
  std::filesystem::path path = SysrootPath();
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  int err = errno;
  for (const Level& level : levels) {
    if (fd < 0) break;
    path /= level.name;
    int next = OpenLevel(fd, level, create);
    err = errno;
    ::close(fd);
    fd = next;
  }
  if (fd < 0) {
    if (error) *error = fmt::format("{}: {}", path.string(), std::strerror(err));
    errno = err;
  }
  return fd;
}

bool LockByte(int fd, short type, off_t at, std::chrono::milliseconds wait) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = at;
  lock.l_len = 1;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EACCES) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Polled, since a blocking wait cannot be bounded; holders normally let
    // go within microseconds.
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
}

}  // namespace platform::named_object
