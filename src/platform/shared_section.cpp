/*
 * Attaches a fixed-size block kept in a file under the sysroot's objects/section folder, shared by
 * name between processes. Attach opens or creates the file and serialises attachers on one lock
 * byte. When no holder has the presence byte, it empties the file; it then reserves size bytes and
 * holds the presence byte shared until the descriptor is closed. Read and Write move bytes with
 * pread and pwrite. Slot lock bytes let holders exclude one another, and all the lock bytes sit
 * far past the data.
 */
#include "platform/shared_section.h"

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

// Lock bytes far beyond the data: [kLockBase] serialises attaching,
// [kLockBase + 1] is held shared by every attacher, slots follow.
constexpr off_t kLockBase = off_t{1} << 40;
// At 2^40 bytes, the lock bytes lie beyond any block size used, so lock ranges and data never
// overlap.
constexpr off_t kAttachByte = kLockBase;
constexpr off_t kPresenceByte = kLockBase + 1;
constexpr off_t kFirstSlot = kLockBase + 2;

// With wait false the timeout is zero, so a byte that is already held fails at once.
bool Lock(int fd, short type, off_t at, bool wait) {
  return named_object::LockByte(fd, type, at, wait ? named_object::kLockWait : std::chrono::milliseconds(0));
}

}  // namespace

std::unique_ptr<SharedSection> SharedSection::Attach(std::string_view name, size_t size, std::string* error,
                                                     named_object::Need need) {
  // Closes the file when it is open, notes a machine fault only for a required section, and passes
  // the reason back; the result is always null.
  auto fail = [&](int fd, std::string why) -> std::unique_ptr<SharedSection> {
    if (fd >= 0) ::close(fd);
    if (need == named_object::Need::kRequired) NoteMachineFault(why);
    if (error) *error = std::move(why);
    return nullptr;
  };
  // A zero size returns null with no reason and no fault.
  if (size == 0) return nullptr;
  std::string folder_error;
  int dir_fd = named_object::OpenFolder({{"objects"}, {"section"}}, true, &folder_error);
  if (dir_fd < 0) return fail(-1, fmt::format("the folder of the shared section {} cannot be used: {}", name, folder_error));
  const std::string file = EscapeObjectName(name);
  const std::string path = (SysrootPath() / "objects" / "section" / file).string();
  int fd = ::openat(dir_fd, file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  // errno is saved before close, which may change it.
  int err = errno;
  ::close(dir_fd);
  if (fd < 0) return fail(-1, fmt::format("the shared section {} cannot be opened: {}: {}", name, path, std::strerror(err)));
  // The attach byte keeps two attachers from both finding themselves first and emptying the file
  // under each other.
  if (!Lock(fd, F_WRLCK, kAttachByte, true)) {
    err = errno;
    return fail(fd, fmt::format("the shared section {} ({}) stays locked by another process: {}", name, path,
                                std::strerror(err)));
  }
  // Nobody holds the presence byte shared: we are the first, start clean.
  bool first = Lock(fd, F_WRLCK, kPresenceByte, false);
  // Truncating to 0 before fallocate gives the first attacher all-zero bytes, since the newly
  // reserved range reads as zeros.
  std::string problem;
  if (first && ::ftruncate(fd, 0) != 0) problem = fmt::format("cannot be emptied: {}", std::strerror(errno));
  // The blocks are reserved now (again, when someone cut the file short):
  // a full disk is an error here rather than at the first write.
  if (problem.empty()) {
    if (int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(size)); rc != 0) {
      problem = fmt::format("cannot be reserved ({} bytes): {}", size, std::strerror(rc));
    }
  }
  // Taking a read lock on a byte this descriptor already holds for writing converts that lock in
  // place. The shared lock marks this holder present until the descriptor is closed.
  if (problem.empty() && !Lock(fd, F_RDLCK, kPresenceByte, true)) {
    problem = fmt::format("stays locked by another process: {}", std::strerror(errno));
  }
  // The attach byte is released on success and failure alike, so the next attacher can go ahead.
  Lock(fd, F_UNLCK, kAttachByte, false);
  if (!problem.empty()) return fail(fd, fmt::format("the shared section {} ({}) {}", name, path, problem));
  return std::unique_ptr<SharedSection>(new SharedSection(fd, fmt::format("{} ({})", name, path), size));
}

SharedSection::~SharedSection() {
  if (fd_ >= 0) ::close(fd_);  // drops the presence and slot locks
}

bool SharedSection::Read(void* out, std::string* problem) const {
  auto* bytes = static_cast<char*>(out);
  size_t got = 0;
  int err = 0;
  // pread may return fewer bytes than asked, so the loop continues. EINTR retries; an error or end
  // of file stops it.
  while (got < size_) {
    ssize_t n = ::pread(fd_, bytes + got, size_ - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == size_) return true;
  // A short or unreadable block is handed out as all zeros, which callers treat as a fresh block.
  std::memset(out, 0, size_);
  if (problem) {
    *problem = err ? fmt::format("the shared section {} cannot be read: {}", shown_, std::strerror(err))
                   : fmt::format("the shared section {} was cut short ({} of {} bytes)", shown_, got, size_);
  }
  return false;
}

bool SharedSection::Write(size_t offset, const void* data, size_t length, std::string* problem) {
  // The check is written as length > size_ - offset so that offset + length cannot overflow. An
  // offset equal to size_ with length 0 passes.
  if (offset > size_ || length > size_ - offset) {
    if (problem) *problem = fmt::format("the shared section {} has no bytes {}..{}", shown_, offset, offset + length);
    return false;
  }
  const auto* bytes = static_cast<const char*>(data);
  size_t put = 0;
  while (put < length) {
    ssize_t n = ::pwrite(fd_, bytes + put, length - put, static_cast<off_t>(offset + put));
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes with data left is reported as EIO, so the loop cannot spin.
    if (n <= 0) {
      if (problem) {
        *problem = fmt::format("the shared section {} cannot be written: {}", shown_,
                               std::strerror(n < 0 ? errno : EIO));
      }
      return false;
    }
    put += static_cast<size_t>(n);
  }
  return true;
}

bool SharedSection::TryLockSlot(unsigned slot) {
  // Only slots 0 to 63 exist; each one is a single byte after kFirstSlot.
  if (slot >= 64) return false;
  // The lock does not wait: it returns false at once when another process holds the slot.
  return Lock(fd_, F_WRLCK, kFirstSlot + static_cast<off_t>(slot), false);
}

void SharedSection::UnlockSlot(unsigned slot) {
  // An out-of-range slot is ignored here, just as TryLockSlot refuses it.
  if (slot >= 64) return;
  Lock(fd_, F_UNLCK, kFirstSlot + static_cast<off_t>(slot), false);
}

}  // namespace platform
