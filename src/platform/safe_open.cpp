/*
 * Opens files by name and hands back only regular files. OpenRegularFd does the raw openat without
 * following a final link and without blocking, checks the result with fstat, and reports through a
 * Found value what stood at the name. OpenFileAt and OpenFile wrap it into an OpenedFile holding
 * the descriptor and the saved errno; its code() turns a non-regular kind into an error in a
 * private category. OpenFileStream, PrepareDatabaseFile and ReadRegularFile build on OpenFile.
 * OpenFolderBelow walks folder levels with O_PATH descriptors and refuses a link at any level.
 */
#include "platform/safe_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform {
namespace {

// The S_IS tests exclude one another, so their order does not change the result; a mode matching
// none of them, such as 0, is kOther.
Found KindOf(mode_t mode) {
  if (S_ISREG(mode)) return Found::kRegular;
  if (S_ISLNK(mode)) return Found::kLink;
  if (S_ISFIFO(mode)) return Found::kFifo;
  if (S_ISDIR(mode)) return Found::kDirectory;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return Found::kDevice;
  if (S_ISSOCK(mode)) return Found::kSocket;
  return Found::kOther;
}

// The category behind NotRegularFile: a code's int value is the Found enumerator itself, so
// message() casts it back. kOther, kUnknown and any unlisted value fall through to the generic
// text.
class FileKindCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "file kind"; }
  std::string message(int kind) const override {
    switch (static_cast<Found>(kind)) {
      case Found::kRegular: return "a regular file";
      case Found::kMissing: return "not there";
      case Found::kLink: return "a link, which is not followed";
      case Found::kFifo: return "a FIFO, not a regular file";
      case Found::kDirectory: return "a folder, not a regular file";
      case Found::kDevice: return "a device, not a regular file";
      case Found::kSocket: return "a socket, not a regular file";
      case Found::kOther:
      case Found::kUnknown: break;
    }
    return "not a regular file";
  }
};

// There is a single static instance because error categories compare equal by address.
const FileKindCategory& KindCategory() {
  static const FileKindCategory category;
  return category;
}

// For example, Rewrite() gives O_WRONLY | O_CREAT | O_TRUNC. Setting exclusive without create adds
// nothing.
int OpenFlags(const OpenHow& how) {
  int flags = how.access == OpenHow::Access::kRead    ? O_RDONLY
              : how.access == OpenHow::Access::kWrite ? O_WRONLY
                                                      : O_RDWR;
  if (how.create) flags |= O_CREAT;
  if (how.create && how.exclusive) flags |= O_EXCL;
  if (how.truncate) flags |= O_TRUNC;
  if (how.append) flags |= O_APPEND;
  return flags;
}

// errno is captured before Reset, while it still holds the failed open's error; a valid descriptor
// leaves error at 0.
OpenedFile Opened(int fd, Found found) {
  OpenedFile opened;
  opened.error = fd < 0 ? errno : 0;
  opened.fd.Reset(fd);
  opened.found = found;
  return opened;
}

}  // namespace

// kMissing becomes the standard ENOENT code, so callers can compare it with
// errc::no_such_file_or_directory. Every other kind, kRegular included, becomes a code in the
// file-kind category.
std::error_code NotRegularFile(Found found) {
  if (found == Found::kMissing) return std::make_error_code(std::errc::no_such_file_or_directory);
  return {static_cast<int>(found), KindCategory()};
}

// An open regular file gives the empty code. Any known non-regular kind comes before errno, so a
// FIFO reports its kind rather than ENXIO. In every other case the saved errno is returned in the
// generic category.
std::error_code OpenedFile::code() const {
  if (found == Found::kRegular && ok()) return {};
  if (found != Found::kUnknown && found != Found::kRegular) return NotRegularFile(found);
  return {error, std::generic_category()};
}

int OpenRegularFd(int dir_fd, const char* name, int flags, mode_t mode, Found* found) {
  // O_NONBLOCK: a FIFO or a device in the file's place must not hold the
  // open; O_NOFOLLOW: a link at the name is refused (ELOOP).
  int fd;
  // The open is retried only when a signal interrupts it. The protective flags are added whatever
  // flags the caller passes.
  do {
    fd = ::openat(dir_fd, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  // The struct is zeroed so that a failed fstat below leaves st_mode at 0, which is then reported
  // as kUnknown.
  struct stat st {};
  if (fd < 0) {
    const int err = errno;
    *found = Found::kUnknown;
    // For any error other than ENOENT, the name is stat'd without following a link. kUnknown stays
    // when that stat fails or finds a regular file, as with EACCES on an ordinary file.
    if (err == ENOENT) {
      *found = Found::kMissing;
    } else if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
      // ELOOP for a link, ENXIO for a FIFO without a reader, EISDIR, ...
      *found = KindOf(st.st_mode);
    }
    // errno is restored because fstatat may have changed it, so the caller sees the open's own
    // error.
    errno = err;
    return -1;
  }
  // An open that succeeded on something other than a regular file is undone. A folder opened
  // read-only is one example. errno becomes EISDIR for a folder, and EINVAL for any other kind or
  // for a failed fstat.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    *found = st.st_mode == 0 ? Found::kUnknown : KindOf(st.st_mode);
    ::close(fd);
    errno = err;
    return -1;
  }
  // O_NONBLOCK only guarded the open. Clearing it makes later reads and writes block as usual; if
  // F_GETFL fails, the flag stays set.
  const int status = ::fcntl(fd, F_GETFL);
  if (status != -1) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  *found = Found::kRegular;
  return fd;
}

OpenedFile OpenFileAt(int dir_fd, const std::string& name, const OpenHow& how) {
  Found found = Found::kUnknown;
  const int fd = OpenRegularFd(dir_fd, name.c_str(), OpenFlags(how), how.mode, &found);
  return Opened(fd, found);
}

// AT_FDCWD makes a relative path resolve against the current directory.
OpenedFile OpenFile(const std::filesystem::path& path, const OpenHow& how) {
  return OpenFileAt(AT_FDCWD, path.string(), how);
}

// fdopen wraps the descriptor that is already open, so any creating or truncating was done by
// OpenFile. The stdio mode only mirrors the access: kWrite with append gives "ab", and kReadWrite
// without append gives "r+b".
std::FILE* OpenFileStream(const std::filesystem::path& path, const OpenHow& how) {
  OpenedFile opened = OpenFile(path, how);
  if (!opened.ok()) {
    // EINVAL is the fallback, so a null return always comes with a nonzero errno.
    errno = opened.error != 0 ? opened.error : EINVAL;
    return nullptr;
  }
  const char* mode = how.access == OpenHow::Access::kRead    ? "rb"
                     : how.access == OpenHow::Access::kWrite ? (how.append ? "ab" : "wb")
                                                             : (how.append ? "a+b" : "r+b");
  std::FILE* stream = ::fdopen(opened.fd.get(), mode);
  // Once fdopen succeeds, the stream closes the descriptor at fclose, so UniqueFd gives it up. If
  // fdopen fails, UniqueFd keeps it.
  if (stream) opened.fd.Release();
  return stream;
}

// The open is read-only with create and no truncate. A missing file is made empty with mode; an
// existing file's bytes are left as they are. Only the resulting code is kept.
std::error_code PrepareDatabaseFile(const std::filesystem::path& path, mode_t mode) {
  OpenHow how;
  how.create = true;
  how.mode = mode;
  return OpenFile(path, how).code();
}

std::optional<std::string> ReadRegularFile(const std::filesystem::path& path, size_t max_bytes, std::error_code* why) {
  // The default OpenHow reads only and never creates.
  OpenedFile file = OpenFile(path, {});
  if (!file.ok()) {
    *why = file.code();
    return std::nullopt;
  }
  std::string bytes;
  char buffer[65536];
  // One byte past the limit is enough to know the file is too long.
  while (bytes.size() <= max_bytes) {
    // want is bounded by both the buffer and the room left up to max_bytes + 1, so the result
    // never passes that length.
    const size_t want = std::min(sizeof(buffer), max_bytes + 1 - bytes.size());
    const ssize_t n = ::read(file.fd.get(), buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = std::error_code(errno, std::generic_category());
      return std::nullopt;
    }
    // A read of zero bytes is end of file.
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

UniqueFd OpenFolderBelow(const std::filesystem::path& base, const std::vector<std::string>& levels, bool create,
                         std::error_code* why) {
  // The base is opened without O_NOFOLLOW, so links inside it are followed. O_PATH gives a
  // descriptor that serves only as the anchor for the *at calls.
  UniqueFd held(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!held.valid()) {
    *why = std::error_code(errno, std::generic_category());
    return held;
  }
  for (const std::string& level : levels) {
    // Empty and "." levels are skipped, so a list like {"a", "", "b"} reaches a/b.
    if (level.empty() || level == ".") continue;
    // A ".." or a slash would leave the one-level step, so such a level refuses the whole walk.
    if (level == ".." || level.find('/') != std::string::npos) {
      *why = std::make_error_code(std::errc::invalid_argument);
      return UniqueFd();
    }
    // O_NOFOLLOW with O_PATH | O_DIRECTORY: a link at the level is ENOTDIR.
    const int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(held.get(), level.c_str(), flags);
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST covers a folder made by another process between the failed open and mkdirat; in
      // either case the open is retried once.
      if (::mkdirat(held.get(), level.c_str(), 0777) == 0 || errno == EEXIST) {
        next = ::openat(held.get(), level.c_str(), flags);
      }
    }
    if (next < 0) {
      const int err = errno;
      struct stat st {};
      // A link at the level is reported with the link's file-kind code rather than the raw
      // ENOTDIR.
      if (::fstatat(held.get(), level.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        *why = NotRegularFile(Found::kLink);
      } else {
        *why = std::error_code(err, std::generic_category());
      }
      return UniqueFd();
    }
    // The opened level becomes the anchor for the next element. An empty levels list returns the
    // base descriptor itself.
    held.Reset(next);
  }
  return held;
}

}  // namespace platform
