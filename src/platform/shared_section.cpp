#include "platform/shared_section.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/object_name.h"
#include "platform/sysroot.h"

namespace platform {
namespace {

// Lock bytes far beyond the data: [kLockBase] serialises attaching,
// [kLockBase + 1] is held shared by every attacher, slots follow.
constexpr off_t kLockBase = off_t{1} << 40;
constexpr off_t kAttachByte = kLockBase;
constexpr off_t kPresenceByte = kLockBase + 1;
constexpr off_t kFirstSlot = kLockBase + 2;

bool Lock(int fd, short type, off_t at, bool wait) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = at;
  lock.l_len = 1;
  int rc;
  do {
    rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
  } while (rc != 0 && errno == EINTR && wait);
  return rc == 0;
}

}  // namespace

std::unique_ptr<SharedSection> SharedSection::Attach(std::string_view name, size_t size) {
  if (size == 0) return nullptr;
  std::filesystem::path dir = SysrootPath() / "objects" / "section";
  if (!MakeDirs(dir)) return nullptr;
  int fd = ::open((dir / EscapeObjectName(name)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  Lock(fd, F_WRLCK, kAttachByte, true);
  // Nobody holds the presence byte shared: we are the first, start clean.
  bool first = Lock(fd, F_WRLCK, kPresenceByte, false);
  bool ok = true;
  if (first) {
    ok = ::ftruncate(fd, 0) == 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  } else {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) < size) {
      ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    }
  }
  ok = ok && Lock(fd, F_RDLCK, kPresenceByte, true);
  Lock(fd, F_UNLCK, kAttachByte, false);
  void* data = ok ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  if (data == MAP_FAILED) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<SharedSection>(new SharedSection(fd, data, size));
}

SharedSection::~SharedSection() {
  if (data_) ::munmap(data_, size_);
  if (fd_ >= 0) ::close(fd_);  // drops the presence and slot locks
}

bool SharedSection::TryLockSlot(unsigned slot) {
  if (slot >= 64) return false;
  return Lock(fd_, F_WRLCK, kFirstSlot + static_cast<off_t>(slot), false);
}

void SharedSection::UnlockSlot(unsigned slot) {
  if (slot >= 64) return;
  Lock(fd_, F_UNLCK, kFirstSlot + static_cast<off_t>(slot), false);
}

}  // namespace platform
