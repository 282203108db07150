/*
 * Wraps a raw descriptor in a move-only File that closes it on destruction and on move-assignment,
 * with positional reads and writes that retry on EINTR. The free functions write whole files
 * durably: they write a temporary sibling, fsync it, rename it over the target and fsync the
 * folder. WriteFileAtomically and WriteFileAtomicallyVia differ only in the temporary name and in
 * whether that file must be new.
 */
#include "platform/file_io.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/safe_open.h"

namespace platform {

File::~File() { Close(); }

// The moved-from File gets -1, so its destructor closes nothing.
File::File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  // Without this guard, a self-move would close the descriptor it is about to keep.
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

namespace {

int OpenFlags(File::Mode mode) {
  switch (mode) {
    case File::Mode::kRead: return O_RDONLY;
    case File::Mode::kReadWrite: return O_RDWR;
    case File::Mode::kReadWriteCreate: return O_RDWR | O_CREAT;
  }
  // Reached only for a Mode value outside the enumerators, which opens read-only.
  return O_RDONLY;
}

}  // namespace

bool File::Open(const std::filesystem::path& host_path, Mode mode) {
  return OpenAt(AT_FDCWD, host_path.string(), mode);
}

bool File::OpenAt(int dir_fd, const std::string& name, Mode mode) {
  Close();
  Found found = Found::kUnknown;
  // The Found report from OpenRegularFd is discarded; success is judged only by whether fd_ is
  // valid.
  fd_ = OpenRegularFd(dir_fd, name.c_str(), OpenFlags(mode), 0644, &found);
  return fd_ >= 0;
}

void File::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

int64_t File::WriteAt(int64_t offset, const void* data, int64_t n) {
  // A closed file or a count of zero or less writes nothing and returns 0, the same as a first
  // write that fails.
  if (fd_ < 0 || offset < 0 || n <= 0) return 0;
  const char* p = static_cast<const char*>(data);
  int64_t done = 0;
  while (done < n) {
    ssize_t w = ::pwrite(fd_, p + done, static_cast<size_t>(n - done), offset + done);
    if (w < 0 && errno == EINTR) continue;
    // A zero-byte write counts as an error so the loop cannot spin. The count so far is returned,
    // e.g. 4096 for n = 8192 when the second pwrite fails.
    if (w <= 0) break;
    done += w;
  }
  return done;
}

File File::Duplicate() const {
  File copy;
  if (fd_ >= 0) copy.fd_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  return copy;
}

int64_t File::ReadAt(int64_t offset, void* data, int64_t n) const {
  if (fd_ < 0 || offset < 0) return -1;
  for (;;) {
    // A single pread with no loop, so a short read is returned as it is.
    ssize_t r = ::pread(fd_, data, static_cast<size_t>(n), offset);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

int64_t File::Size() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
  return st.st_size;
}

bool File::Resize(int64_t size) { return fd_ >= 0 && size >= 0 && ::ftruncate(fd_, size) == 0; }

bool File::Sync() { return fd_ >= 0 && ::fdatasync(fd_) == 0; }

namespace {

void SyncFolder(const std::filesystem::path& folder) {
  // An empty parent, as for a bare file name, means the current folder. Errors are ignored because
  // the rename has already happened.
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

namespace {

bool WriteAside(const std::filesystem::path& host_path, const std::filesystem::path& tmp, bool exclusive,
                std::string_view bytes) {
  OpenHow how = OpenHow::Rewrite();
  how.exclusive = exclusive;
  OpenedFile opened = OpenFile(tmp, how);
  if (!opened.ok()) {
    // Keeps OpenFile's error number, or sets EINVAL when it gave none, so a caller reading errno
    // always finds a reason.
    errno = opened.error != 0 ? opened.error : EINVAL;
    return false;
  }
  const int fd = opened.fd.Release();
  size_t done = 0;
  bool ok = true;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A write that returns 0 sets no errno, so EIO is set to give the failure a reason.
      if (w == 0) errno = EIO;
      ok = false;
      break;
    }
    done += static_cast<size_t>(w);
  }
  // Syncs before the rename, otherwise a crash could leave the new name pointing at data that is
  // not yet on disk.
  if (ok) ok = ::fsync(fd) == 0;
  // close may change errno, so the error from write or fsync is saved and put back.
  int saved = errno;
  ::close(fd);
  errno = saved;
  // On any failure the temporary file is removed, and errno from the failing step survives the
  // unlink.
  if (!ok || ::rename(tmp.c_str(), host_path.c_str()) != 0) {
    saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    return false;
  }
  SyncFolder(host_path.parent_path());
  return true;
}

}  // namespace

bool WriteFileAtomically(const std::filesystem::path& host_path, std::string_view bytes) {
  std::filesystem::path tmp = host_path;
  tmp += ".tmp";
  return WriteAside(host_path, tmp, false, bytes);
}

bool WriteFileAtomicallyVia(const std::filesystem::path& host_path, std::string_view tmp_suffix,
                            std::string_view bytes) {
  std::filesystem::path tmp = host_path;
  tmp += tmp_suffix;
  // Exclusive, so two writers using the same suffix cannot share one temporary file; the second
  // one fails.
  return WriteAside(host_path, tmp, true, bytes);
}

bool ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return false;
  SyncFolder(to.parent_path());
  return true;
}

uint64_t AllocatedBytes(const std::filesystem::path& host_path) {
  struct stat st {};
  if (::lstat(host_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  // st_blocks counts 512-byte units whatever the file system's block size, so 8 blocks give 4096
  // bytes.
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

bool IsReadWritable(const std::filesystem::path& host_path) {
  // stat follows a link here, unlike the lstat in AllocatedBytes.
  struct stat st {};
  return ::stat(host_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(host_path.c_str(), R_OK | W_OK) == 0;
}

int LastSystemError() { return errno; }

}  // namespace platform
