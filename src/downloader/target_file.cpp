/*
 * Serialises access to one download file behind a recursive mutex: Open and Close bracket the
 * handle, and Write and Read use explicit offsets. A failed write or sync leaves its errno in
 * last_error_, which can be read without the lock.
 */
#include "downloader/target_file.h"

#include "platform/winpath.h"

namespace ranger {

bool TargetFile::Open() {
  std::lock_guard lock(mutex_);
  if (file_.IsOpen()) return false;
  auto host = platform::winpath::ToHost(path_);
  // A path with no host form fails just as a failed open does.
  if (!host || !file_.Open(*host, platform::File::Mode::kReadWrite)) return false;
  position_ = 0;
  return true;
}

void TargetFile::Close() {
  std::lock_guard lock(mutex_);
  file_.Close();
}

bool TargetFile::IsOpen() const { return file_.IsOpen(); }

bool TargetFile::Rename(const std::string& new_path) {
  std::lock_guard lock(mutex_);
  file_.Close();
  auto from = platform::winpath::ToHost(path_);
  auto to = platform::winpath::ToHost(new_path);
  // The handle stays closed whatever the result.
  return from && to && platform::ReplaceFile(*from, *to);
}

int64_t TargetFile::Write(int64_t offset, const void* data, int64_t count) {
  std::lock_guard lock(mutex_);
  if (!file_.IsOpen() || data == nullptr || count <= 0 || offset < 0) return 0;
  int64_t written = file_.WriteAt(offset, data, count);
  // A short write keeps its errno; 60 of 100 bytes written at offset 0 leave position_ at 60.
  if (written < count) last_error_ = platform::LastSystemError();
  position_ = offset + written;
  // The observer sees only bytes that landed.
  if (observer_ && written > 0) observer_(offset, data, written);
  return written;
}

void TargetFile::set_write_observer(WriteObserver observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

int64_t TargetFile::Read(int64_t offset, void* data, int64_t count) {
  std::lock_guard lock(mutex_);
  if (!file_.IsOpen()) return -1;
  return file_.ReadAt(offset, data, count);
}

platform::File TargetFile::DuplicateForReading() {
  std::lock_guard lock(mutex_);
  return file_.Duplicate();
}

bool TargetFile::Sync() {
  std::lock_guard lock(mutex_);
  if (file_.Sync()) return true;
  last_error_ = platform::LastSystemError();
  return false;
}

int64_t TargetFile::Size() {
  std::lock_guard lock(mutex_);
  return file_.Size();
}

}  // namespace ranger
