#include "platform/line_file.h"

#include <fcntl.h>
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

bool LineFile::Open(const std::filesystem::path& path, std::ios_base::openmode mode) {
  Close();
  fd_ = ::open(path.c_str(), OpenFlags(mode), 0644);
  if (fd_ >= 0 && (mode & std::ios_base::ate)) ::lseek(fd_, 0, SEEK_END);
  return fd_ >= 0;
}

void LineFile::WriteWhole(std::string_view text) {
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
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

uint32_t CurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

}  // namespace platform
