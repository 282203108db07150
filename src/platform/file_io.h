// Positional file I/O with durability, for writers that fill a file at
// several offsets at once and must know their bytes reached the disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

class File {
 public:
  enum class Mode { kRead, kReadWrite, kReadWriteCreate };

  File() = default;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;

  // Opens a regular file at a host path (platform/safe_open.h: never
  // through a link at its last element, never held by a FIFO).
  // kReadWriteCreate creates a missing file (mode 0644) and keeps an
  // existing one's bytes. Returns false (errno kept) on failure.
  bool Open(const std::filesystem::path& host_path, Mode mode);
  // Opens `name` in the folder open as `dir_fd` the same way.
  bool OpenAt(int dir_fd, const std::string& name, Mode mode);
  bool IsOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Close();
  // Another handle of the same open file (closed on exec); not open when
  // this one is not or the system refuses.
  File Duplicate() const;

  // Writes all n bytes at offset (retrying short writes); returns the count
  // written, less than n only on an error.
  int64_t WriteAt(int64_t offset, const void* data, int64_t n);
  // Reads up to n bytes at offset; returns the count read (0 at end), -1 on error.
  int64_t ReadAt(int64_t offset, void* data, int64_t n) const;
  // Current size in bytes, -1 on error.
  int64_t Size() const;
  // Cuts or extends the file to size bytes (new bytes read as zero).
  bool Resize(int64_t size);
  // Makes the written data durable (fdatasync).
  bool Sync();

 private:
  int fd_ = -1;
};

// Writes bytes to "<path>.tmp", syncs it, renames it over path and syncs the
// folder, so path holds either its old or its new content, never a mix.
// The temporary file is opened as platform/safe_open.h opens (no link
// followed, no FIFO waited on). False with errno set on failure.
bool WriteFileAtomically(const std::filesystem::path& host_path, std::string_view bytes);
// The same through "<path><tmp_suffix>", a name of the writer's own that
// must not exist yet (made exclusively), for a file that several processes
// may write at once.
bool WriteFileAtomicallyVia(const std::filesystem::path& host_path, std::string_view tmp_suffix,
                            std::string_view bytes);

// Renames from over to (same file system), replacing a file at to, then syncs
// the destination folder.
bool ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Bytes the file takes on its disk (a sparse file only what was written);
// 0 when it does not exist, cannot be read or is not a regular file (a
// link is not followed).
uint64_t AllocatedBytes(const std::filesystem::path& host_path);

// True when the host file exists and this process may read and write it.
bool IsReadWritable(const std::filesystem::path& host_path);

// The calling thread's last system error number (errno).
int LastSystemError();

}  // namespace platform
