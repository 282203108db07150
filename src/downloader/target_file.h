// The one writer of a download's temporary file: serialises writes from all
// slices and remembers where the next write lands.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/file_io.h"

namespace ranger {

class TargetFile {
 public:
  explicit TargetFile(std::string path) : path_(std::move(path)) {}
  TargetFile(const TargetFile&) = delete;
  TargetFile& operator=(const TargetFile&) = delete;

  // Opens an existing file for reading and writing at position 0; false when
  // already open or the open fails.
  bool Open();
  void Close();
  bool IsOpen() const;
  // Closes, then moves the file over new_path (replacing it). The writer
  // keeps its old path.
  bool Rename(const std::string& new_path);
  // Writes count bytes at offset; returns the count written (0 when closed,
  // count <= 0 or offset < 0).
  int64_t Write(int64_t offset, const void* data, int64_t count);
  // Reads up to count bytes at offset; 0 at the end, -1 on error or closed.
  int64_t Read(int64_t offset, void* data, int64_t count);
  // A reading handle of the open file of its own, so that reads need not
  // wait for the writer's lock; not open when the file is not.
  platform::File DuplicateForReading();
  // Makes everything written so far durable.
  bool Sync();
  // errno of the last write or sync that failed (ENOSPC on a full disk);
  // 0 when none did.
  int last_error() const { return last_error_.load(); }
  // Size of the open file, -1 when closed.
  int64_t Size();

  // Called after every write with (offset, bytes, count written), under the
  // writer's lock.
  using WriteObserver = std::function<void(int64_t, const void*, int64_t)>;
  void set_write_observer(WriteObserver observer);

  const std::string& path() const { return path_; }
  // Held by callers that need the file unchanged across several calls.
  std::recursive_mutex& mutex() { return mutex_; }

 private:
  int64_t position_ = 0;
  std::string path_;
  platform::File file_;
  WriteObserver observer_;
  std::atomic<int> last_error_{0};
  std::recursive_mutex mutex_;
};

}  // namespace ranger
