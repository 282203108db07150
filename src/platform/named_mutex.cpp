#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/object_name.h"
#include "platform/sysroot.h"

namespace platform {
namespace {

constexpr std::string_view kGlobalPrefix = "Global\\";
constexpr std::string_view kLocalPrefix = "Local\\";

// Byte 0: held (written) by the owner. Byte 1: held shared by every open
// handle, the owner's included.
constexpr off_t kOwnerByte = 0;
constexpr off_t kOpenByte = 1;

::flock Range(short type, off_t start, off_t length) {
  ::flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  return lock;
}

// One byte's lock; errno tells why it was not had.
bool LockByte(int fd, short type, off_t byte, bool wait) {
  ::flock lock = Range(type, byte, 1);
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool HeldElsewhere(int err) { return err == EAGAIN || err == EACCES; }

// Opens (creating) the lock file of `name`; -1 on failure.
int OpenLockFile(std::string_view name) {
  std::string_view rest = name;
  const char* space = "local";
  if (rest.substr(0, kGlobalPrefix.size()) == kGlobalPrefix) {
    rest.remove_prefix(kGlobalPrefix.size());
    space = "global";
  } else if (rest.substr(0, kLocalPrefix.size()) == kLocalPrefix) {
    rest.remove_prefix(kLocalPrefix.size());
  }
  std::filesystem::path dir = SysrootPath() / "objects" / "mutex" / space;
  if (!MakeDirs(dir, 0755)) return -1;
  std::filesystem::path file = dir / EscapeObjectName(rest);
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  // Other accounts of the machine take the same name (umask aside).
  if (fd >= 0) ::fchmod(fd, 0666);
  return fd;
}

}  // namespace

std::unique_ptr<NamedMutex> NamedMutex::Make(std::string_view name, bool keep_existing, bool* already_exists) {
  if (already_exists) *already_exists = false;
  int fd = OpenLockFile(name);
  if (fd < 0) return nullptr;
  // Only the first handle gets the open byte exclusively, so "created" and
  // "opened" are told apart with no window before the shared lock.
  bool first = LockByte(fd, F_WRLCK, kOpenByte, false);
  if (!first && !HeldElsewhere(errno)) {
    ::close(fd);
    return nullptr;
  }
  bool owned = first && LockByte(fd, F_WRLCK, kOwnerByte, false);
  if (!owned && !keep_existing) {
    ::close(fd);
    if (already_exists) *already_exists = true;
    return nullptr;
  }
  // The first handle's exclusive hold becomes shared in place; a later one
  // waits only while another handle is being created.
  if (!LockByte(fd, F_RDLCK, kOpenByte, !first)) {
    ::close(fd);
    return nullptr;
  }
  if (already_exists) *already_exists = !owned;
  return std::unique_ptr<NamedMutex>(new NamedMutex(std::string(name), fd, owned));
}

std::unique_ptr<NamedMutex> NamedMutex::Create(std::string_view name, bool* already_exists) {
  return Make(name, false, already_exists);
}

std::unique_ptr<NamedMutex> NamedMutex::CreateOrOpen(std::string_view name, bool* already_exists) {
  return Make(name, true, already_exists);
}

bool NamedMutex::Exists(std::string_view name) { return Probe(name) == Presence::kHeld; }

NamedMutex::Presence NamedMutex::Probe(std::string_view name) {
  int fd = OpenLockFile(name);
  if (fd < 0) return Presence::kUnknown;
  // Any lock of another handle, owner's or opener's, conflicts with this.
  ::flock lock = Range(F_WRLCK, 0, 0);
  int rc = ::fcntl(fd, F_OFD_GETLK, &lock);
  ::close(fd);
  if (rc != 0) return Presence::kUnknown;
  return lock.l_type != F_UNLCK ? Presence::kHeld : Presence::kFree;
}

NamedMutex::~NamedMutex() {
  // Closing the last descriptor of the description drops its locks.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform
