#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "platform/machine_fault.h"
#include "platform/named_object.h"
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

bool HeldElsewhere(int err) { return err == EAGAIN || err == EACCES; }

std::string SystemError(int err) { return std::strerror(err); }

// Opens (creating) the lock file of `name` in its checked namespace folder;
// -1 with the reason in *error on failure.
int OpenLockFile(std::string_view name, std::string* error) {
  std::string_view rest = name;
  const char* space = "local";
  if (rest.substr(0, kGlobalPrefix.size()) == kGlobalPrefix) {
    rest.remove_prefix(kGlobalPrefix.size());
    space = "global";
  } else if (rest.substr(0, kLocalPrefix.size()) == kLocalPrefix) {
    rest.remove_prefix(kLocalPrefix.size());
  }
  std::string folder_error;
  int dir_fd = named_object::OpenFolder({{"objects"}, {"mutex"}, {space}}, true, &folder_error);
  if (dir_fd < 0) {
    *error = fmt::format("the folder of the named mutex {} cannot be used: {}", name, folder_error);
    return -1;
  }
  const std::string file = EscapeObjectName(rest);
  int fd = ::openat(dir_fd, file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  const int err = errno;
  ::close(dir_fd);
  if (fd < 0) {
    *error = fmt::format("the named mutex {} cannot be opened: {}: {}", name,
                         (SysrootPath() / "objects" / "mutex" / space / file).string(), SystemError(err));
    return -1;
  }
  // Other accounts of the machine take the same name (umask aside).
  ::fchmod(fd, 0666);
  return fd;
}

}  // namespace

std::unique_ptr<NamedMutex> NamedMutex::Make(std::string_view name, bool keep_existing, bool* already_exists,
                                             std::string* error, named_object::Need need) {
  if (already_exists) *already_exists = false;
  std::string reason;
  auto fail = [&](int fd, std::string why) -> std::unique_ptr<NamedMutex> {
    if (fd >= 0) ::close(fd);
    if (need == named_object::Need::kRequired) NoteMachineFault(why);
    if (error) *error = std::move(why);
    return nullptr;
  };
  int fd = OpenLockFile(name, &reason);
  if (fd < 0) return fail(-1, reason);
  // Only the first handle gets the open byte exclusively, so "created" and
  // "opened" are told apart with no window before the shared lock.
  bool first = named_object::LockByte(fd, F_WRLCK, kOpenByte, std::chrono::milliseconds(0));
  if (!first && !HeldElsewhere(errno)) {
    return fail(fd, fmt::format("the named mutex {} cannot be locked: {}", name, SystemError(errno)));
  }
  bool owned = first && named_object::LockByte(fd, F_WRLCK, kOwnerByte, std::chrono::milliseconds(0));
  if (!owned && !keep_existing) {
    ::close(fd);
    if (already_exists) *already_exists = true;
    return nullptr;
  }
  // The first handle's exclusive hold becomes shared in place; a later one
  // waits only while another handle is being created, which takes no time:
  // a lock held on past the bound is someone else's doing.
  if (!named_object::LockByte(fd, F_RDLCK, kOpenByte, first ? std::chrono::milliseconds(0) : named_object::kLockWait)) {
    const int err = errno;
    return fail(fd, HeldElsewhere(err)
                        ? fmt::format("the named mutex {} stays locked by another process for more than {} ms", name,
                                      named_object::kLockWait.count())
                        : fmt::format("the named mutex {} cannot be locked: {}", name, SystemError(err)));
  }
  if (already_exists) *already_exists = !owned;
  return std::unique_ptr<NamedMutex>(new NamedMutex(std::string(name), fd, owned));
}

std::unique_ptr<NamedMutex> NamedMutex::Create(std::string_view name, bool* already_exists, std::string* error) {
  return Make(name, false, already_exists, error, named_object::Need::kRequired);
}

std::unique_ptr<NamedMutex> NamedMutex::CreateOrOpen(std::string_view name, bool* already_exists,
                                                     std::string* error, named_object::Need need) {
  return Make(name, true, already_exists, error, need);
}

bool NamedMutex::Exists(std::string_view name) { return Probe(name) == Presence::kHeld; }

NamedMutex::Presence NamedMutex::Probe(std::string_view name, std::string* error) {
  std::string reason;
  int fd = OpenLockFile(name, &reason);
  if (fd < 0) {
    if (error) *error = std::move(reason);
    return Presence::kUnknown;
  }
  // Any lock of another handle, owner's or opener's, conflicts with this.
  ::flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  int rc = ::fcntl(fd, F_OFD_GETLK, &lock);
  const int err = errno;
  ::close(fd);
  if (rc != 0) {
    if (error) *error = fmt::format("the named mutex {} cannot be looked at: {}", name, SystemError(err));
    return Presence::kUnknown;
  }
  return lock.l_type != F_UNLCK ? Presence::kHeld : Presence::kFree;
}

NamedMutex::~NamedMutex() {
  // Closing the last descriptor of the description drops its locks.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform
