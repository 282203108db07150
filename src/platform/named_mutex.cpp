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

::flock WholeFile(short type) {
  ::flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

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

std::unique_ptr<NamedMutex> NamedMutex::Create(std::string_view name, bool* already_exists) {
  if (already_exists) *already_exists = false;
  int fd = OpenLockFile(name);
  if (fd < 0) return nullptr;
  ::flock lock = WholeFile(F_WRLCK);
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    int err = errno;
    ::close(fd);
    if ((err == EAGAIN || err == EACCES) && already_exists) *already_exists = true;
    return nullptr;
  }
  return std::unique_ptr<NamedMutex>(new NamedMutex(std::string(name), fd));
}

bool NamedMutex::Exists(std::string_view name) { return Probe(name) == Presence::kHeld; }

NamedMutex::Presence NamedMutex::Probe(std::string_view name) {
  int fd = OpenLockFile(name);
  if (fd < 0) return Presence::kUnknown;
  ::flock lock = WholeFile(F_WRLCK);
  int rc = ::fcntl(fd, F_OFD_GETLK, &lock);
  ::close(fd);
  if (rc != 0) return Presence::kUnknown;
  return lock.l_type != F_UNLCK ? Presence::kHeld : Presence::kFree;
}

NamedMutex::~NamedMutex() {
  // Closing the last descriptor of the description drops the lock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform
